// SPDX-License-Identifier: MIT
/*
 * Virtual boards described in the environment: ORBKIT_VIRTUAL_BOARDS selects the virtual
 * bus for the whole process and lists the boards to plug on it; ORBKIT_VIRTUAL_FLASH_DIR
 * (read by the bootloaders, virtual_teensy.cc) receives their flash contents.
 *
 * Syntax: entries separated by ';', each "<model>[,key=value]...". Keys: "shape" (serial,
 * seremu, rawhid, bootloader), "serial" (decimal), "location" (usb-B-P...), "program"
 * (silent, echo, hello, hello:MS), "ignore_reboot" (0 or 1), "refuse" and "vanish_after"
 * (numbers of bootloader write reports), "reenum_ms", "erase_ms" (time the bootloader refuses
 * the first block while it erases), "product" (the USB product string of the running
 * shapes), and the timed moves "attach_after", "detach_after", "replug_after",
 * "button_after", "reset_after" and the repeated "button_every" (milliseconds from the creation of
 * the boards). Blank entries are skipped; anything else that does not parse is an error naming the
 * entry and the setting, and then no board at all is created.
 */

#include "virtual_bus.h"
#include "virtual_teensy.h"

#include <libkel/common.h>

#include <stdlib.h>
#include <sys/auxv.h>

#include <atomic>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <mutex>
#include <set>

namespace kel_virtual
{

namespace
{

// Cuts spaces and tabs from both ends and returns a view into the same characters, so the result
// lives no longer than the caller's text. Text made only of blanks comes back empty.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Returns at least one part, because empty text gives one empty part; parse_entry() relies on this
// when it reads fields[0]. Empty parts are kept: "a;;b" gives "a", "" and "b". The parts are views
// into the text.
std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    for (;;) {
        size_t pos = text.find(sep);
        parts.push_back(text.substr(0, pos));
        // The part just stored ran to the end of the text, since substr() clamps a length of npos.
        if (pos == std::string_view::npos)
            return parts;
        text.remove_prefix(pos + 1);
    }
}

// Folds ASCII letters only, by hand, so the result does not depend on the process's locale.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

using std::chrono::milliseconds;

// One parsed entry of the list. The board's options go to VirtualTeensy::create(); the other
// fields are applied by parse_virtual_boards() to the finished board, or decide which defaults it
// gets.
struct Entry {
    std::string text;
    TeensyOptions options;
    // Tells a serial number the user gave from the value TeensyOptions starts with, so that
    // defaults are handed out only where nothing was named.
    bool has_serial = false;
    bool has_location = false;
    // Zero stands for "not set", which works because the parser accepts no count below 1.
    unsigned refuse = 0;
    std::optional<unsigned> vanish_after;
    std::optional<milliseconds> attach_after, detach_after, replug_after, button_after;
    std::optional<milliseconds> reset_after;
    std::optional<milliseconds> button_every;
};

// Records the error and returns its code, so that a parser can report and leave in one statement.
int entry_error(const std::string &entry, const std::string &why)
{
    return kel_error(KEL_ERROR_PARSE, "Invalid virtual board '%s': %s", entry.c_str(), why.c_str());
}

// Small enough that a parsed count fits an unsigned int without loss.
constexpr uint64_t MAX_COUNT = 1000000;
// One day, 86400000 ms, the largest value accepted for a setting in milliseconds.
constexpr uint64_t MAX_MS = 24 * 3600 * 1000;

/* A whole decimal number from @min to @max, or an explanation. */
std::string parse_number(std::string_view value, uint64_t min, uint64_t max, uint64_t *out)
{
    uint64_t number = 0;
    // from_chars() takes no leading blank or sign for an unsigned type and reports overflow
    // through ec. It stops at the first character that is not a digit, so "12x" is caught only by
    // comparing end with the end of the value.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || number < min ||
        number > max)
        return "not a decimal number from " + std::to_string(min) + " to " + std::to_string(max);
    *out = number;
    return {};
}

// The optional is written only on success, so a setting that failed to parse still counts as
// absent.
std::string parse_ms(std::string_view value, uint64_t min, std::optional<milliseconds> *out)
{
    uint64_t number = 0;
    std::string why = parse_number(value, min, MAX_MS, &number);
    if (why.empty())
        *out = milliseconds(number);
    return why;
}

// Accepts a program name in any letter case, with an interval after a colon for hello only:
// "hello:250" selects HELLO with 250 ms, while plain "hello" keeps the interval already in the
// options.
std::string parse_program(std::string_view value, TeensyOptions *options)
{
    size_t colon = value.find(':');
    std::string name = lower(value.substr(0, colon));
    bool has_interval = colon != std::string_view::npos;
    for (auto program : {TeensyProgram::SILENT, TeensyProgram::ECHO, TeensyProgram::HELLO}) {
        if (name != teensy_program_name(program))
            continue;
        // An interval after another program, as in "echo:5", leaves the loop for the
        // unknown-program message.
        if (program != TeensyProgram::HELLO && has_interval)
            break;
        options->program = program;
        if (!has_interval)
            return {};
        std::string_view interval = value.substr(colon + 1);
        // An empty interval ("hello:") or a zero one is refused here, as the minimum is 1.
        std::optional<milliseconds> ms;
        std::string why = parse_ms(interval, 1, &ms);
        if (!why.empty())
            return "the interval of hello is " + why + " (milliseconds)";
        options->hello_interval = *ms;
        return {};
    }
    return "unknown program (silent, echo, hello or hello:MS)";
}

/* Each setting reads its value into the entry; a non-empty result says what is wrong. */
using SettingParser = std::function<std::string(std::string_view value, Entry *entry)>;

// The table that drives parse_entry(): a new setting needs only a row here, with its key in lower
// case because keys are lowered before the search. It is built once, on first use, and its order
// is the order in which known_settings() lists the keys.
const std::vector<std::pair<std::string, SettingParser>> &setting_parsers()
{
    static const std::vector<std::pair<std::string, SettingParser>> parsers = {
        {"shape",
         [](std::string_view value, Entry *entry) -> std::string {
             auto shape = parse_teensy_shape(lower(value));
             if (!shape)
                 return "unknown shape (serial, seremu, rawhid or bootloader)";
             entry->options.shape = *shape;
             return {};
         }},
        {"serial",
         [](std::string_view value, Entry *entry) {
             // Zero is refused; the upper bound is the largest 32-bit value, so the cast below
             // loses nothing.
             uint64_t number = 0;
             std::string why = parse_number(value, 1, 0xFFFFFFFFu, &number);
             entry->options.serial = static_cast<uint32_t>(number);
             entry->has_serial = why.empty();
             return why;
         }},
        {"location",
         [](std::string_view value, Entry *entry) {
             std::string why;
             // The encoded result is not used: the call only checks the location, and the text is
             // kept as written.
             if (!encode_location(value, &why))
                 return "cannot be used: " + why;
             entry->options.location = std::string(value);
             entry->has_location = true;
             return std::string();
         }},
        {"program", [](std::string_view value,
                       Entry *entry) { return parse_program(value, &entry->options); }},
        {"ignore_reboot",
         [](std::string_view value, Entry *entry) {
             // The range 0 to 1 makes the number a plain flag; "yes" or "true" is an error.
             uint64_t flag = 0;
             std::string why = parse_number(value, 0, 1, &flag);
             entry->options.ignore_reboot = flag;
             return why;
         }},
        {"refuse",
         [](std::string_view value, Entry *entry) {
             uint64_t count = 0;
             std::string why = parse_number(value, 1, MAX_COUNT, &count);
             // After a failed parse count is still 0, the "not set" value.
             entry->refuse = static_cast<unsigned>(count);
             return why;
         }},
        {"vanish_after",
         [](std::string_view value, Entry *entry) {
             uint64_t count = 0;
             std::string why = parse_number(value, 1, MAX_COUNT, &count);
             if (why.empty())
                 entry->vanish_after = static_cast<unsigned>(count);
             return why;
         }},
        {"reenum_ms",
         [](std::string_view value, Entry *entry) {
             // The option is a plain duration, so the value goes through a local optional and the
             // option's default stays when parsing fails.
             std::optional<milliseconds> ms;
             std::string why = parse_ms(value, 0, &ms);
             if (why.empty())
                 entry->options.reenumerate_delay = *ms;
             return why;
         }},
        {"erase_ms",
         [](std::string_view value, Entry *entry) {
             std::optional<milliseconds> ms;
             std::string why = parse_ms(value, 0, &ms);
             if (why.empty())
                 entry->options.first_block_erase = *ms;
             return why;
         }},
        {"attach_after", [](std::string_view value,
                            Entry *entry) { return parse_ms(value, 0, &entry->attach_after); }},
        {"detach_after", [](std::string_view value,
                            Entry *entry) { return parse_ms(value, 0, &entry->detach_after); }},
        {"replug_after", [](std::string_view value,
                            Entry *entry) { return parse_ms(value, 0, &entry->replug_after); }},
        {"button_after", [](std::string_view value,
                            Entry *entry) { return parse_ms(value, 0, &entry->button_after); }},
        {"reset_after", [](std::string_view value,
                           Entry *entry) { return parse_ms(value, 0, &entry->reset_after); }},
        {"button_every", [](std::string_view value,
                            Entry *entry) { return parse_ms(value, 1, &entry->button_every); }},
        {"product",
         [](std::string_view value, Entry *entry) -> std::string {
             if (value.empty())
                 return "empty product string";
             // Copied, because the value is a view into the caller's list. It keeps its letter
             // case, and cannot hold a comma or semicolon, which were split on earlier.
             entry->options.product = std::string(value);
             return {};
         }},
    };
    return parsers;
}

std::string known_settings()
{
    std::string list;
    for (const auto &[key, parser] : setting_parsers())
        list += (list.empty() ? "" : ", ") + key;
    return list;
}

/* The timed moves must come in the order attach, detach, replug. */
int check_timeline(const Entry &entry)
{
    // Compares two moves only when both are given, and demands a strictly later second one:
    // detach_after=500 with replug_after=500 is an error. A nonzero result is an error already
    // recorded.
    auto later = [&](const std::optional<milliseconds> &a, const char *a_key,
                     const std::optional<milliseconds> &b, const char *b_key) {
        if (!a || !b || *b > *a)
            return 0;
        return entry_error(entry.text, std::string("setting '") + b_key + "=" +
                                           std::to_string(b->count()) + "': must be later than " +
                                           a_key + "=" + std::to_string(a->count()));
    };
    if (int r = later(entry.attach_after, "attach_after", entry.detach_after, "detach_after"))
        return r;
    // Needed besides the other two checks for an entry without detach_after, where nothing else
    // would link attach and replug.
    if (int r = later(entry.attach_after, "attach_after", entry.replug_after, "replug_after"))
        return r;
    return later(entry.detach_after, "detach_after", entry.replug_after, "replug_after");
}

// Fills the entry from one trimmed, non-empty text: the model first, then the settings in the
// order given. It stops at the first error, leaving the entry half filled, so the caller must drop
// it.
int parse_entry(std::string_view text, Entry *entry)
{
    // Stored before anything can fail, since the error messages quote it.
    entry->text = std::string(text);
    auto fields = split(text, ',');
    std::string_view model = trim(fields[0]);
    entry->options.model = find_teensy_model(model);
    if (!entry->options.model)
        return entry_error(entry->text, "unknown model '" + std::string(model) + "'");

    // Holds lowered keys, so "Serial=5,serial=6" is refused as a repeat instead of letting the
    // last one win.
    std::set<std::string> seen;
    for (size_t i = 1; i < fields.size(); i++) {
        std::string_view field = trim(fields[i]);
        // Only the first '=' separates, so a value may contain more of them. An empty field, as
        // after a trailing comma, has none and is an error.
        size_t eq = field.find('=');
        if (eq == std::string_view::npos)
            return entry_error(entry->text,
                               "setting '" + std::string(field) + "' is not of the form key=value");
        std::string key = lower(trim(field.substr(0, eq)));
        std::string_view value = trim(field.substr(eq + 1));
        if (!seen.insert(key).second)
            return entry_error(entry->text, "setting '" + key + "' given twice");

        const auto &parsers = setting_parsers();
        auto parser = std::find_if(parsers.begin(), parsers.end(),
                                   [&](const auto &p) { return p.first == key; });
        if (parser == parsers.end())
            return entry_error(entry->text,
                               "unknown setting '" + key + "' (" + known_settings() + ")");
        std::string why = parser->second(value, entry);
        if (!why.empty())
            return entry_error(entry->text,
                               "setting '" + key + "=" + std::string(value) + "': " + why);
    }
    // Checked after the loop because the moves may be written in any order within the entry.
    return check_timeline(*entry);
}

} // namespace

// Works in stages so that a bad list has no effect: parse each entry, settle serial numbers and
// locations, create the boards, plug them, then start the timed moves. The caller's vector is
// assigned only on success; a list of blank entries succeeds with no boards.
int parse_virtual_boards(std::string_view list,
                         std::vector<std::shared_ptr<VirtualTeensy>> *rboards)
{
    std::vector<Entry> entries;
    for (std::string_view text : split(list, ';')) {
        text = trim(text);
        if (text.empty())
            continue;
        Entry entry;
        int r = parse_entry(text, &entry);
        if (r < 0)
            return r;
        entries.push_back(std::move(entry));
    }

    // The values named by the user are collected in a pass of their own, before defaults are
    // given, so that a default meets names from later entries too.
    std::set<uint32_t> serials;
    std::set<std::string> locations;
    for (auto &entry : entries) {
        if (entry.has_serial && !serials.insert(entry.options.serial).second)
            return entry_error(entry.text, "serial number " + std::to_string(entry.options.serial) +
                                               " is used by another board");
        if (entry.has_location && !locations.insert(entry.options.location).second)
            return entry_error(entry.text, "location '" + entry.options.location +
                                               "' is used by another board");
    }
    // Defaults: usb-1-N for the Nth entry (further buses past 15 ports), and distinct
    // serial numbers that no entry names.
    uint32_t next_serial = 1000000;
    // The index counts non-blank entries, including those that name a location, so naming one
    // board's location does not shift the defaults of the others.
    for (size_t i = 0; i < entries.size(); i++) {
        auto &entry = entries[i];
        if (!entry.has_location) {
            unsigned n = static_cast<unsigned>(i);
            // Entry 14 gets usb-1-15 and entry 15 starts the next bus with usb-2-1, counting from
            // 0.
            std::string loc =
                "usb-" + std::to_string(1 + n / 15) + "-" + std::to_string(n % 15 + 1);
            // A clash is an error here, not a reason to try the next port: with a second entry
            // naming usb-1-1, a first entry without a location fails.
            if (!locations.insert(loc).second)
                return entry_error(entry.text,
                                   "its default location '" + loc + "' is used by another board");
            entry.options.location = loc;
        }
        if (!entry.has_serial) {
            do {
                // Raised before it is used, so the first default is 1000010; if an entry names
                // that number, the next tried is 1000020.
                next_serial += 10;
            } while (serials.count(next_serial));
            entry.options.serial = next_serial;
            serials.insert(next_serial);
        }
    }

    // One board is added per entry, in order, so the same index serves both vectors below.
    std::vector<std::shared_ptr<VirtualTeensy>> boards;
    for (auto &entry : entries) {
        std::string why;
        auto board = VirtualTeensy::create(entry.options, &why);
        if (!board)
            return entry_error(entry.text, why);
        if (entry.refuse)
            board->refuse_writes(entry.refuse);
        if (entry.vanish_after)
            board->vanish_after(*entry.vanish_after);
        boards.push_back(std::move(board));
    }
    for (size_t i = 0; i < boards.size(); i++) {
        // A board with attach_after stays off the bus for now; plug_later() brings it in.
        if (entries[i].attach_after)
            continue;
        if (!boards[i]->plug()) {
            // Takes back the boards already plugged, so that a failure leaves none of the list on
            // the bus.
            for (auto &board : boards)
                board->unplug();
            return kel_error(KEL_ERROR_SYSTEM, "Cannot plug virtual board '%s'",
                             entries[i].text.c_str());
        }
    }
    // Counted from here; a board freed before its time never makes the move.
    for (size_t i = 0; i < boards.size(); i++) {
        // The timers start only after the immediate plugs have succeeded, so a failed list leaves
        // no move pending.
        if (entries[i].attach_after)
            boards[i]->plug_later(*entries[i].attach_after);
        if (entries[i].detach_after)
            boards[i]->unplug_later(*entries[i].detach_after);
        if (entries[i].replug_after)
            boards[i]->replug_later(*entries[i].replug_after);
        if (entries[i].button_after)
            boards[i]->press_button_later(*entries[i].button_after);
        if (entries[i].button_every)
            boards[i]->press_button_every(*entries[i].button_every);
        if (entries[i].reset_after)
            boards[i]->reset_later(*entries[i].reset_after);
    }
    *rboards = std::move(boards);
    return 0;
}

namespace
{

// What the process remembers about ORBKIT_VIRTUAL_BOARDS: whether the list was read, how that
// ended, and the boards it made. The mutex guards the other fields.
struct EnvState {
    std::mutex mutex;
    // Set once parsing has returned, for a bad list as well, so the list is not parsed again; an
    // unset variable leaves it false.
    bool parsed = false;
    /* The refusal of the virtual bus in a privileged process was logged. */
    bool refusal_said = false;
    // Zero, or the negative code that later calls of enable_from_environment() return again with
    // the saved message.
    int error = 0;
    char message[KEL_MESSAGE_SIZE] = {};
    // These references keep the boards alive, which their timed moves depend on.
    std::vector<std::shared_ptr<VirtualTeensy>> boards;

    static EnvState &get() { return process_wide<EnvState>(); }
};

} // namespace

// Returns a copy of the list taken under the lock; the boards themselves are shared. It is empty
// until a list has been parsed successfully.
std::vector<std::shared_ptr<VirtualTeensy>> environment_boards()
{
    auto &state = EnvState::get();
    std::lock_guard lock(state.mutex);
    return state.boards;
}

} // namespace kel_virtual

namespace
{

bool system_privilege_check()
{
    // The kernel sets AT_SECURE in the auxiliary vector when a program starts with raised
    // privileges, for example through a set-user-ID bit.
    return getauxval(AT_SECURE) != 0;
}

// Atomic because set_privilege_check() may replace it while another thread asks.
std::atomic<bool (*)()> privilege_check{system_privilege_check};

} // namespace

bool kel_virtual::process_is_privileged()
{
    return privilege_check.load()();
}

void kel_virtual::set_privilege_check(bool (*check)())
{
    // Null puts the system's check back, so the stored pointer can be called without a test.
    privilege_check.store(check ? check : system_privilege_check);
}

const char *kel_virtual::simulator_variable(const char *name)
{
    // Two conditions apply: the replaceable check, and secure_getenv(), which itself returns null
    // under secure execution. A replaced check can therefore hide a variable but not reveal one
    // there.
    return process_is_privileged() ? nullptr : secure_getenv(name);
}

// Returns 1 when the virtual bus is in use, 0 when the environment does not ask for it, and a
// negative error when the list is bad.
int kel_virtual::enable_from_environment()
{
    // A bus that is already on, by whatever route, makes the environment irrelevant, and the list
    // is not read.
    if (Bus::get().enabled())
        return 1;

    auto &state = EnvState::get();
    // Held through the parsing, so threads that arrive together create the boards once; the others
    // wait and then take the remembered result.
    std::lock_guard lock(state.mutex);
    if (!state.parsed) {
        const char *list = simulator_variable("ORBKIT_VIRTUAL_BOARDS");
        if (!list) {
            // Plain getenv() is needed to notice the variable here, because simulator_variable()
            // hides it. The flag keeps the warning to one per process.
            if (process_is_privileged() && getenv("ORBKIT_VIRTUAL_BOARDS") && !state.refusal_said) {
                state.refusal_said = true;
                kel_log(KEL_LOG_WARNING, "Ignoring ORBKIT_VIRTUAL_BOARDS: the virtual bus "
                                         "does not start in a set-user-ID or set-group-ID "
                                         "program");
            }
            return 0;
        }
        // Running out of memory says nothing about the list: the next use reads it again.
        int r = parse_virtual_boards(list, &state.boards);
        state.parsed = true;
        if (r < 0) {
            state.error = r;
            // Copied, and cut to the buffer if longer, so that later calls can report the same
            // text.
            snprintf(state.message, sizeof(state.message), "%s", kel_error_last_message());
            return r;
        }
        // Enabled only after the boards are made, so a bad list never switches the bus on.
        Bus::get().enable();
        return 1;
    }
    if (state.error < 0) {
        // Reported once already; leave the text as this caller's last error, unlogged.
        kel_error_mask(state.error);
        kel_error(state.error, "%s", state.message);
        kel_error_unmask();
        return state.error;
    }
    return 1;
}
