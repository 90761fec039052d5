// SPDX-License-Identifier: MIT
/*
 * JSON Lines on standard output: one object per line, each with "v" (the format version,
 * bumped when a field is renamed or removed), "type" and "time" (RFC 3339, UTC, with
 * milliseconds). Each line is handed to the writer whole, so that a reader sees each event
 * as soon as it can read, and progress lines are the ones dropped when it cannot keep up.
 */

#include <time.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "output.h"

namespace orbcli
{

namespace
{

// Turns output calls into JSON objects and passes each to the writer as one finished line. An
// event method starts from head(), which supplies the fields common to all lines, adds its own
// fields and ends in emit(), which serialises the object. The object type keeps insertion order,
// so the order of the assignments is the order of the keys on the line. The class has no fields of
// its own: a line depends only on the arguments of its call and the clock.
constexpr int FORMAT_VERSION = 1;

// Reads the clock once and takes both seconds and milliseconds from that reading, so the two parts
// belong to the same instant: 1500 ms after the epoch gives "1970-01-01T00:00:01.500Z".
std::string rfc3339_now()
{
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    time_t seconds = (time_t)(ms.count() / 1000);
    struct tm utc;
    // The reentrant form fills the caller's struct, not a static one shared between threads.
    gmtime_r(&seconds, &utc);
    char buf[40];
    // strftime returns the length without the terminator (19 for a four-digit year), which is
    // where the milliseconds are appended.
    size_t len = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &utc);
    // The zero padding matters: 7 ms must read ".007", since ".7" would mean 700 ms.
    snprintf(buf + len, sizeof(buf) - len, ".%03dZ", (int)(ms.count() % 1000));
    return buf;
}

const char *level_name(orb_log_level level)
{
    switch (level) {
    case ORB_LOG_ERROR:
        return "error";
    case ORB_LOG_WARNING:
        return "warning";
    case ORB_LOG_INFO:
        return "info";
    case ORB_LOG_DEBUG:
        // Debug leaves the switch and shares the final return with any value that is not an
        // enumerator, so the result is never null.
        break;
    }
    return "debug";
}

/* Board ids are ASCII; serial data and file names may hold any byte. */
nlohmann::ordered_json text(std::string_view s)
{
    // The bytes are copied, so the view need only last for the call. Invalid UTF-8 is accepted
    // here and dealt with in emit().
    return nlohmann::ordered_json(std::string(s));
}

// A key that applies to the event but has no value is written as null. A key that does not apply,
// such as "files" outside an upload, is left out.
class JsonOutput : public Output
{
public:
    void board(const BoardInfo &info, const char *event) override
    {
        nlohmann::ordered_json j = head("board");
        // A null event means a plain listing, whose lines have no "event" key.
        if (event)
            j["event"] = event;
        j["id"] = info.id;
        j["tag"] = info.tag;
        j["model"] = info.model;
        j["status"] = info.status;
        j["location"] = info.location;
        j["serial_number"] = info.serial_number;
        j["description"] = info.description;
        j["capabilities"] = info.capabilities;
        // A default-constructed value would be null; array() makes a board without interfaces
        // print [].
        nlohmann::ordered_json interfaces = nlohmann::ordered_json::array();
        for (const auto &iface : info.interfaces)
            interfaces.push_back(
                {{"name", iface.name}, {"path", iface.path}, {"capabilities", iface.capabilities}});
        j["interfaces"] = interfaces;
        emit(j);
    }

    void log(orb_log_level level, int err, std::string_view board, std::string_view msg) override
    {
        nlohmann::ordered_json j = head("log");
        j["level"] = level_name(level);
        // A message that concerns no single board has null here, which is what the
        // default-constructed value prints.
        j["board"] = board.empty() ? nlohmann::ordered_json() : text(board);
        j["message"] = text(msg);
        // Only negative codes are errors. Callers pass 0 for a plain message, and the key is then
        // absent.
        if (err < 0)
            j["error"] = error_code_name(err);
        emit(j);
    }

    void selection_error(const SelectionError &error) override
    {
        // Sent as a "log" line of level error, with the same keys as log(), so that a reader of
        // log lines needs no special case. "boards" is the one addition.
        nlohmann::ordered_json j = head("log");
        j["level"] = "error";
        j["board"] = nullptr;
        j["message"] = error.message;
        j["error"] = error.error;
        nlohmann::ordered_json boards = nlohmann::ordered_json::array();
        for (const auto &board : error.boards)
            boards.push_back({{"id", board.id},
                              {"tag", board.tag},
                              {"model", board.model},
                              {"status", board.status},
                              {"location", board.location}});
        j["boards"] = boards;
        emit(j);
    }

    void task_begin(const TaskBegin &begin) override
    {
        nlohmann::ordered_json j = head("task_begin");
        j["board"] = begin.board;
        j["task"] = begin.task;
        j["name"] = begin.name;
        if (begin.task == "upload")
            j["files"] = begin.files;
        emit(j);
    }

    void state(std::string_view board, std::string_view state, std::string_view phase) override
    {
        // An empty state has nothing to report and writes no line.
        if (state.empty())
            return;
        nlohmann::ordered_json j = head("state");
        j["board"] = text(board);
        j["state"] = text(state);
        j["phase"] = text(phase);
        emit(j);
    }

    void progress(std::string_view board, uint64_t done, uint64_t total) override
    {
        nlohmann::ordered_json j = head("progress");
        j["board"] = text(board);
        j["done"] = done;
        j["total"] = total;
        // This is the one call that marks its line as PROGRESS; the others take the NORMAL default
        // of emit().
        emit(j, OutputWriter::PROGRESS);
    }

    void task_end(const TaskEnd &end) override
    {
        nlohmann::ordered_json j = head("task_end");
        j["board"] = end.board;
        j["task"] = end.task;
        j["result"] = end.result;
        j["error"] =
            end.error.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(end.error);
        j["message"] = end.message;
        j["duration"] = end.duration;
        j["serial"] =
            end.serial.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(end.serial);
        // For an upload the key is there even without a firmware name, as null; for other tasks it
        // is absent.
        if (end.task == "upload")
            j["firmware"] = end.firmware.empty() ? nlohmann::ordered_json()
                                                 : nlohmann::ordered_json(end.firmware);
        j["board_status"] = end.status;
        /* The old name of board_status, kept for one version. */
        j["status"] = end.status;
        j["exit_code"] = end.exit_code;
        j["attempts"] = end.attempts;
        emit(j);
    }

    void summary(const Summary &summary) override
    {
        nlohmann::ordered_json j = head("summary");
        j["command"] = summary.command;
        j["boards"] = summary.boards;
        j["succeeded"] = summary.succeeded;
        j["failed"] = summary.failed;
        j["interrupted"] = summary.interrupted;
        j["failed_boards"] = summary.failed_boards;
        j["exit_code"] = summary.exit_code;
        emit(j);
    }

    void check(const Check &check) override
    {
        nlohmann::ordered_json j = head("check");
        j["check"] = check.check;
        j["ok"] = check.ok;
        j["message"] = check.message;
        j["fix"] = check.fix.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(check.fix);
        emit(j);
    }

    void station_result(const TaskEnd &end) override
    {
        /* A board with a task has its task_end; a skipped one gets one too, with the
         * result "skipped", as its text line does. */
        if (end.result == "skipped")
            task_end(end);
    }

    // Each call gives one line with the data as received, so a "data" value may hold several text
    // lines or part of one.
    void serial(std::string_view board, std::string_view data) override
    {
        nlohmann::ordered_json j = head("serial");
        j["board"] = text(board);
        j["data"] = text(data);
        emit(j);
    }

    void serial_wait(std::string_view board, std::string_view reason,
                     std::string_view message) override
    {
        nlohmann::ordered_json j = head("serial_wait");
        j["board"] = text(board);
        j["reason"] = text(reason);
        j["message"] = text(message);
        emit(j);
    }

    void help(std::string_view command, std::string_view help_text) override
    {
        nlohmann::ordered_json j = head("help");
        // An empty command stands for the help of the program itself and gives null.
        j["command"] = command.empty() ? nlohmann::ordered_json() : text(command);
        j["text"] = text(help_text);
        emit(j);
    }

private:
    static nlohmann::ordered_json head(const char *type)
    {
        // A braced list whose elements are all pairs starting with a string becomes an object, not
        // an array. Keys added later follow these three.
        return {{"v", FORMAT_VERSION}, {"type", type}, {"time", rfc3339_now()}};
    }

    void emit(const nlohmann::ordered_json &j, OutputWriter::Kind kind = OutputWriter::NORMAL)
    {
        /* Replace rather than throw on bytes that are not UTF-8 (serial data, file names). */
        std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        // Added before the write so that the object and its terminator travel together.
        line += '\n';
        writer().write(OutputWriter::STDOUT, line, kind);
    }
};

} // namespace

std::unique_ptr<Output> make_json_output()
{
    return std::make_unique<JsonOutput>();
}

} // namespace orbcli
