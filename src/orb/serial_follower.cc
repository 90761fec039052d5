// SPDX-License-Identifier: MIT
/* Following a board's serial interface through reboots, uploads and replugging. */

#include <poll.h>

#include <libkel/common.h>
#include <libkel/device.h>
#include <libkel/serial.h>

#include "serial_follower.h"

namespace orbcli
{

namespace
{

/* Reads per wake-up, so that one chatty board cannot hold the loop. */
const int MAX_READS = 8;

/* Masks the failures of a board that is going away (a node gone, a read that fails, an
 * interface no longer there): they are expected, and the board's next change says what
 * happened. Other failures, a missing access right first, are still reported. */
class QuietGone
{
public:
    QuietGone()
    {
        orb_error_mask(ORB_ERROR_IO);
        orb_error_mask(ORB_ERROR_NOT_FOUND);
        orb_error_mask(ORB_ERROR_MODE);
    }
    ~QuietGone()
    {
        for (int i = 0; i < 3; i++)
            orb_error_unmask();
    }
    QuietGone(const QuietGone &) = delete;
    QuietGone &operator=(const QuietGone &) = delete;
};

bool has_capability(orb_board *board, int capability)
{
    return orb_board_get_capabilities(board) & (1 << capability);
}

/* Whether the descriptor reports a hang-up or an error (a read then gives nothing, for
 * ever: the board has gone). */
bool hung_up(const orb_descriptor_set &set)
{
    for (unsigned int i = 0; i < set.count; i++) {
        struct pollfd pfd = {set.desc[i], POLLIN, 0};
        if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return true;
    }
    return false;
}

} // namespace

SerialFollower::SerialFollower(Session &session, orb_board *board, bool after_bootloader,
                               DataFn on_data, LinkFn on_link)
    : session_(session), board_(share_board(board)), id_(orb_board_get_id(board)),
      tag_(orb_board_get_tag(board)), waiting_for_bootloader_(after_bootloader),
      on_data_(std::move(on_data)), on_link_(std::move(on_link))
{
}

void SerialFollower::start()
{
    if (listener_ >= 0)
        return;
    listener_ = session_.add_listener([this](orb_board *b, orb_monitor_event) { board_event(b); });
    update();
}

SerialFollower::~SerialFollower()
{
    if (listener_ >= 0)
        session_.remove_listener(listener_);
    if (iface_) {
        session_.unwatch(watch_);
        orb_board_interface_close(iface_);
    }
}

void SerialFollower::board_event(orb_board *board)
{
    if (board != board_.get()) {
        if (id_ != orb_board_get_id(board))
            return;
        /* The same board, found again after the library had dropped it. */
        disconnect();
        board_ = share_board(board);
    }
    update();
}

void SerialFollower::update()
{
    orb_board *board = board_.get();
    if (waiting_for_bootloader_) {
        if (!has_capability(board, ORB_BOARD_CAPABILITY_UPLOAD))
            return;
        waiting_for_bootloader_ = false;
    }
    if (!has_capability(board, ORB_BOARD_CAPABILITY_SERIAL)) {
        disconnect();
        return;
    }
    if (iface_) {
        /* Still the interface we hold? A board back on a new node has a new one. */
        orb_board_interface *now = nullptr;
        int r;
        {
            QuietGone quiet;
            r = orb_board_open_interface(board, ORB_BOARD_CAPABILITY_SERIAL, &now);
        }
        if (r > 0)
            orb_board_interface_close(now);
        if (r > 0 && now == iface_)
            return;
        disconnect();
    }
    connect();
}

void SerialFollower::connect()
{
    QuietGone quiet;
    orb_board_interface *iface = nullptr;
    /* An interface that is going away as we open it fails quietly: the board's next
     * change brings the one to open. */
    int r = orb_board_open_interface(board_.get(), ORB_BOARD_CAPABILITY_SERIAL, &iface);
    if (r <= 0)
        return;

    kel_device *dev = orb_board_interface_get_device(iface);
    if (dev && kel_device_get_type(dev) == KEL_DEVICE_SERIAL) {
        /* Any rate but the reboot request's; USB serial ignores it otherwise. */
        kel_serial_config config = {};
        config.baudrate = 115200;
        kel_error_mask(KEL_ERROR_IO);
        kel_error_mask(KEL_ERROR_SYSTEM);
        kel_serial_set_config(orb_board_interface_get_handle(iface), &config);
        kel_error_unmask();
        kel_error_unmask();
    }

    orb_descriptor_set set = {};
    orb_board_interface_get_descriptors(iface, &set, 1);
    iface_ = iface;
    watch_ = session_.watch(set, [this] { read_ready(); });
    if (on_link_)
        on_link_(orb_board_interface_get_path(iface));
}

void SerialFollower::disconnect()
{
    if (!iface_)
        return;
    session_.unwatch(watch_);
    orb_board_interface_close(iface_);
    iface_ = nullptr;
    watch_ = -1;
    if (on_link_)
        on_link_({});
}

void SerialFollower::read_ready()
{
    char buf[4096];
    for (int i = 0; i < MAX_READS && iface_; i++) {
        ssize_t r;
        {
            QuietGone quiet;
            r = orb_board_serial_read(board_.get(), buf, sizeof(buf), 0);
        }
        if (r < 0) {
            disconnect();
            return;
        }
        if (r == 0) {
            orb_descriptor_set set = {};
            orb_board_interface_get_descriptors(iface_, &set, 1);
            if (i == 0 && hung_up(set))
                disconnect();
            return;
        }
        on_data_(std::string_view(buf, (size_t)r));
    }
}

bool SerialFollower::write(std::string_view data)
{
    if (!iface_)
        return false;
    while (!data.empty()) {
        ssize_t r;
        {
            QuietGone quiet;
            r = orb_board_serial_write(board_.get(), data.data(), data.size());
        }
        if (r <= 0)
            return false;
        data.remove_prefix((size_t)r);
    }
    return true;
}

} // namespace orbcli
