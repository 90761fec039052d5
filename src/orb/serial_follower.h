// SPDX-License-Identifier: MIT
/*
 * Following one board's serial output (its Serial or Seremu interface) by the board's
 * identity: the interface is opened whenever the board shows one and read on the
 * session's thread; when the board reboots, is flashed or is plugged elsewhere, the
 * follower waits and opens the interface it comes back with, on whatever device node.
 * A board that the library drops and finds again is a new record with the same id: the
 * follower takes it up too.
 */

#ifndef ORB_SERIAL_FOLLOWER_H
#define ORB_SERIAL_FOLLOWER_H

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
    /* The interface was opened (path of its device node) or lost (empty path). */
    using LinkFn = std::function<void(const std::string &path)>;

    /*
     * A follower of board. With after_bootloader, nothing is opened before the board has
     * shown its bootloader, so that only the output of the program started after an
     * upload is seen.
     */
    SerialFollower(Session &session, orb_board *board, bool after_bootloader, DataFn on_data,
                   LinkFn on_link);
    /* Follows the board from now on: the callbacks may run from here on. */
    void start();
    ~SerialFollower();
    SerialFollower(const SerialFollower &) = delete;
    SerialFollower &operator=(const SerialFollower &) = delete;

    const std::string &id() const { return id_; }
    const std::string &tag() const { return tag_; }
    bool connected() const { return iface_ != nullptr; }

    /* Sends data to the board; false when it is not connected or the write fails. */
    bool write(std::string_view data);

private:
    Session &session_;
    BoardPtr board_;
    std::string id_;
    std::string tag_;
    bool waiting_for_bootloader_;
    DataFn on_data_;
    LinkFn on_link_;
    int listener_ = -1;
    int watch_ = -1;
    orb_board_interface *iface_ = nullptr;

    void board_event(orb_board *board);
    void update();
    void connect();
    void disconnect();
    void read_ready();
};

} // namespace orbcli

#endif
