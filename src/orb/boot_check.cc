// SPDX-License-Identifier: MIT
/* The boot check of upload --check. */

#include "boot_check.h"
#include "exit_codes.h"

namespace orbcli
{

// Watches the serial output of boards for a line that matches one expression. compile() has to
// succeed before follow() starts a follower for each board; received() then cuts the data into
// lines and records a match in the board's Watch, which passed() and failure() look up by board
// id.
BootCheck::BootCheck(Session &session) : session_(session) {}

BootCheck::~BootCheck() = default;

int BootCheck::compile(const std::string &pattern)
{
    std::string why;
    if (!regex_.compile(pattern, &why)) {
        session_.output().usage_error("--check: expected a regular expression in RE2 syntax: " +
                                      why);
        return EXIT_USAGE;
    }
    return 0;
}

void BootCheck::follow(const std::vector<BoardPtr> &boards)
{
    for (const auto &board : boards)
        follow(board.get());
}

void BootCheck::follow(orb_board *board)
{
    auto watch = std::make_unique<Watch>();
    // The callback needs the address of the Watch before the map owns it. The Watch lives on the
    // heap, so moving the unique_ptr leaves that address valid.
    Watch *raw = watch.get();
    SerialFollower::Settings settings;
    settings.after_bootloader = true;
    watch->follower = std::make_unique<SerialFollower>(
        session_, board, settings, [this, raw](std::string_view data) { received(*raw, data); },
        nullptr);
    // For an id seen before, this destroys the old Watch with its follower, so the match and the
    // line count start afresh.
    watches_[orb_board_get_id(board)] = std::move(watch);
    raw->follower->start();
}

void BootCheck::received(Watch &watch, std::string_view data)
{
    if (watch.matched)
        return;
    watch.lines.feed(data, [&](std::string_view line, SerialLines::Clock::time_point) {
        // One chunk can hold several lines. If "ready" is sought in "boot", "ready", "idle", the
        // second line matches and the third is neither counted nor searched.
        if (watch.matched)
            return;
        watch.lines_seen++;
        std::string text(line);
        // Without the line ending, an expression anchored with $ can match: "ready\r\n" is
        // searched as "ready".
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (!regex_.search(text))
            return;
        watch.matched = true;
        if (session_.options().shows(ORB_LOG_INFO))
            session_.output().log(ORB_LOG_INFO, 0, watch.follower->tag(),
                                  "Boot check passed: \"" + text + "\"");
    });
}

BootCheck::Watch *BootCheck::find(orb_board *board)
{
    auto it = watches_.find(orb_board_get_id(board));
    return it == watches_.end() ? nullptr : it->second.get();
}

bool BootCheck::passed(orb_board *board)
{
    Watch *watch = find(board);
    return watch && watch->matched;
}

std::string BootCheck::failure(orb_board *board)
{
    Watch *watch = find(board);
    // A board that was never followed reads the same as one that printed no line.
    std::string seen = !watch || !watch->lines_seen ? "no serial output"
                       : watch->lines_seen == 1     ? "1 line"
                                                    : std::to_string(watch->lines_seen) + " lines";
    return "Boot check failed: no line matching '" + regex_.pattern() + "' after the reset (" +
           seen + " seen)";
}

int BootCheck::exit_code() const
{
    return EXIT_BOOT_CHECK;
}

} // namespace orbcli
