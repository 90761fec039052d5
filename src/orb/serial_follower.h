// SPDX-License-Identifier: MIT
/*
 * The board library's serial follower (liborb/serial_follower.h) served by the session's
 * loop: its descriptor is watched, and its events become calls of the two functions given,
 * on the session's thread.
 */

#ifndef ORB_CLI_SERIAL_FOLLOWER_H
#define ORB_CLI_SERIAL_FOLLOWER_H

#include <functional>
#include <string>
#include <string_view>

#include "board_info.h"
#include "session.h"

namespace orbcli
{

class SerialFollower
{
public:
    /* Bytes the board sent, as they arrive. */
    using DataFn = std::function<void(std::string_view data)>;
    /* The interface was opened or lost; path is its device node. */
    using LinkFn = std::function<void(bool connected, const std::string &path)>;

    struct Settings {
        /* Open nothing before the board has shown its bootloader, so that only the output
         * of the program started after an upload is seen. */
        bool after_bootloader = false;
        /* Line rate of generic serial devices; 0 for the library's default. */
        unsigned int rate = 0;
        orb_serial_line_ending line_ending = ORB_SERIAL_LINE_ENDING_LF;
    };

    SerialFollower(Session &session, orb_board *board, const Settings &settings, DataFn on_data,
                   LinkFn on_link);
    /* Follows the board from now on: the callbacks may run from here on. False when the
     * library refused (reported). */
    bool start();
    ~SerialFollower();
    SerialFollower(const SerialFollower &) = delete;
    SerialFollower &operator=(const SerialFollower &) = delete;

    const std::string &id() const { return id_; }
    const std::string &tag() const { return tag_; }
    bool connected() const;

    /* Sends data to the board; false when it is not connected or the write fails. */
    bool write(std::string_view data);

private:
    Session &session_;
    BoardPtr board_;
    Settings settings_;
    std::string id_;
    std::string tag_;
    DataFn on_data_;
    LinkFn on_link_;
    orb_serial_follower *follower_ = nullptr;
    int watch_ = -1;

    static int event(orb_serial_follower *follower, const orb_serial_event *event, void *udata);
};

} // namespace orbcli

#endif
