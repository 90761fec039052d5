/*
 * Virtual boards described in the environment: ORBKIT_VIRTUAL_BOARDS selects the virtual
 * bus for the whole process and lists the boards to plug on it; ORBKIT_VIRTUAL_FLASH_DIR
 * (read by the bootloaders, virtual_teensy.cc) receives their flash contents.
 *
 * Syntax: entries separated by ';', each "<model>[,key=value]...", keys "shape"
 * (serial, seremu, rawhid, bootloader), "serial" (decimal) and "location" (usb-B-P...).
 * Blank entries are skipped; anything else that does not parse is an error naming the
 * entry, and then no board at all is created.
 */

#include "virtual_bus.h"
#include "virtual_teensy.h"

#include <libkel/common.h>

#include <stdlib.h>

#include <charconv>
#include <mutex>
#include <set>

namespace kel_virtual
{

namespace
{

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    for (;;) {
        size_t pos = text.find(sep);
        parts.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos)
            return parts;
        text.remove_prefix(pos + 1);
    }
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

struct Entry {
    std::string text;
    TeensyOptions options;
    bool has_serial = false;
    bool has_location = false;
};

int entry_error(const std::string &entry, const std::string &why)
{
    return kel_error(KEL_ERROR_PARSE, "Invalid virtual board '%s': %s", entry.c_str(), why.c_str());
}

int parse_entry(std::string_view text, Entry *entry)
{
    entry->text = std::string(text);
    auto fields = split(text, ',');
    std::string_view model = trim(fields[0]);
    entry->options.model = find_teensy_model(model);
    if (!entry->options.model)
        return entry_error(entry->text, "unknown model '" + std::string(model) + "'");

    std::set<std::string> seen;
    for (size_t i = 1; i < fields.size(); i++) {
        std::string_view field = trim(fields[i]);
        size_t eq = field.find('=');
        if (eq == std::string_view::npos)
            return entry_error(entry->text,
                               "setting '" + std::string(field) + "' is not of the form key=value");
        std::string key = lower(trim(field.substr(0, eq)));
        std::string_view value = trim(field.substr(eq + 1));
        if (!seen.insert(key).second)
            return entry_error(entry->text, "setting '" + key + "' given twice");

        if (key == "shape") {
            auto shape = parse_teensy_shape(lower(value));
            if (!shape)
                return entry_error(entry->text, "unknown shape '" + std::string(value) +
                                                    "' (serial, seremu, rawhid or bootloader)");
            entry->options.shape = *shape;
        } else if (key == "serial") {
            uint64_t number = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
                number == 0 || number > 0xFFFFFFFFu)
                return entry_error(entry->text, "serial number '" + std::string(value) +
                                                    "' is not a decimal number from 1 to "
                                                    "4294967295");
            entry->options.serial = static_cast<uint32_t>(number);
            entry->has_serial = true;
        } else if (key == "location") {
            std::string why;
            if (!encode_location(value, &why))
                return entry_error(entry->text,
                                   "location '" + std::string(value) + "' cannot be used: " + why);
            entry->options.location = std::string(value);
            entry->has_location = true;
        } else {
            return entry_error(entry->text,
                               "unknown setting '" + key + "' (shape, serial or location)");
        }
    }
    return 0;
}

} // namespace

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
    for (size_t i = 0; i < entries.size(); i++) {
        auto &entry = entries[i];
        if (!entry.has_location) {
            unsigned n = static_cast<unsigned>(i);
            std::string loc =
                "usb-" + std::to_string(1 + n / 15) + "-" + std::to_string(n % 15 + 1);
            if (!locations.insert(loc).second)
                return entry_error(entry.text,
                                   "its default location '" + loc + "' is used by another board");
            entry.options.location = loc;
        }
        if (!entry.has_serial) {
            do {
                next_serial += 10;
            } while (serials.count(next_serial));
            entry.options.serial = next_serial;
            serials.insert(next_serial);
        }
    }

    std::vector<std::shared_ptr<VirtualTeensy>> boards;
    for (auto &entry : entries) {
        std::string why;
        auto board = VirtualTeensy::create(entry.options, &why);
        if (!board)
            return entry_error(entry.text, why);
        boards.push_back(std::move(board));
    }
    for (size_t i = 0; i < boards.size(); i++) {
        if (!boards[i]->plug()) {
            for (auto &board : boards)
                board->unplug();
            return kel_error(KEL_ERROR_SYSTEM, "Cannot plug virtual board '%s'",
                             entries[i].text.c_str());
        }
    }
    *rboards = std::move(boards);
    return 0;
}

namespace
{

struct EnvState {
    std::mutex mutex;
    bool parsed = false;
    int error = 0;
    std::string message;
    std::vector<std::shared_ptr<VirtualTeensy>> boards;

    static EnvState &get()
    {
        static EnvState *state = new EnvState();
        return *state;
    }
};

} // namespace

std::vector<std::shared_ptr<VirtualTeensy>> environment_boards()
{
    auto &state = EnvState::get();
    std::lock_guard lock(state.mutex);
    return state.boards;
}

} // namespace kel_virtual

int kel_virtual::enable_from_environment()
{
    if (Bus::get().enabled())
        return 1;

    auto &state = EnvState::get();
    std::lock_guard lock(state.mutex);
    if (!state.parsed) {
        const char *list = getenv("ORBKIT_VIRTUAL_BOARDS");
        if (!list)
            return 0;
        state.parsed = true;
        int r = parse_virtual_boards(list, &state.boards);
        if (r < 0) {
            state.error = r;
            state.message = kel_error_last_message();
            return r;
        }
        Bus::get().enable();
        return 1;
    }
    if (state.error < 0) {
        // Reported once already; leave the text as this caller's last error, unlogged.
        kel_error_mask(state.error);
        kel_error(state.error, "%s", state.message.c_str());
        kel_error_unmask();
        return state.error;
    }
    return 1;
}
