// SPDX-License-Identifier: MIT
/* The boot check of upload --check. */

#include "boot_check.h"
#include "exit_codes.h"

namespace orbcli
{

BootCheck::BootCheck(Session &session) : session_(session) {}

BootCheck::~BootCheck()
{
    watches_.clear();
    if (compiled_)
        regfree(&regex_);
}

int BootCheck::compile(const std::string &pattern)
{
    int r = regcomp(&regex_, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (r != 0) {
        char why[256];
        regerror(r, &regex_, why, sizeof(why));
        session_.error("Invalid --check expression '" + pattern + "': " + why);
        return EXIT_USAGE;
    }
    compiled_ = true;
    pattern_ = pattern;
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
    Watch *raw = watch.get();
    watch->follower = std::make_unique<SerialFollower>(
        session_, board, true, [this, raw](std::string_view data) { received(*raw, data); },
        nullptr);
    watches_[orb_board_get_id(board)] = std::move(watch);
    raw->follower->start();
}

void BootCheck::received(Watch &watch, std::string_view data)
{
    if (watch.matched)
        return;
    watch.lines.feed(data, [&](std::string_view line, SerialLines::Clock::time_point) {
        if (watch.matched)
            return;
        watch.lines_seen++;
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (regexec(&regex_, text.c_str(), 0, nullptr, 0) != 0)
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
    std::string seen = !watch || !watch->lines_seen ? "no serial output"
                       : watch->lines_seen == 1     ? "1 line"
                                                    : std::to_string(watch->lines_seen) + " lines";
    return "Boot check failed: no line matching '" + pattern_ + "' after the reset (" + seen +
           " seen)";
}

int BootCheck::exit_code() const
{
    return EXIT_BOOT_CHECK;
}

} // namespace orbcli
