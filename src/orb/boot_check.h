// SPDX-License-Identifier: MIT
/*
 * upload --check REGEX: the boot check. After its reset, each board must print a line
 * that matches REGEX (see regex_match.h; searched in each line) within
 * --timeout; the board's upload succeeds only then. Lines are read from the board's
 * serial interface from its first appearance after its bootloader, so that nothing the
 * old program printed counts.
 */

#ifndef ORB_BOOT_CHECK_H
#define ORB_BOOT_CHECK_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "regex_match.h"
#include "serial_follower.h"
#include "serial_lines.h"
#include "task_runner.h"

namespace orbcli
{

class BootCheck : public BoardCheck
{
public:
    explicit BootCheck(Session &session);
    ~BootCheck() override;
    BootCheck(const BootCheck &) = delete;
    BootCheck &operator=(const BootCheck &) = delete;

    /* Compiles the expression; 0 or EXIT_USAGE (reported). */
    int compile(const std::string &pattern);
    /* Starts watching the boards' output (again, for a board seen before). */
    void follow(const std::vector<BoardPtr> &boards);
    void follow(orb_board *board);

    bool passed(orb_board *board) override;
    std::string failure(orb_board *board) override;
    int exit_code() const override;

private:
    struct Watch {
        std::unique_ptr<SerialFollower> follower;
        SerialLines lines;
        bool matched = false;
        unsigned int lines_seen = 0;
    };

    Session &session_;
    RegexMatcher regex_;
    std::map<std::string, std::unique_ptr<Watch>> watches_;

    void received(Watch &watch, std::string_view data);
    Watch *find(orb_board *board);
};

} // namespace orbcli

#endif
