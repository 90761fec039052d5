// SPDX-License-Identifier: MIT
/* The library's serial follower on the session's loop. */

#include "serial_follower.h"

namespace orbcli
{

// Relays one board's serial traffic between liborb and two callbacks. Construction only records
// the board, its identity and the settings; start() creates the library follower and registers its
// descriptors with the session, whose loop then drives event() through the process call. The watch
// and the library both hold this object's address, so it must outlive them, which the destructor
// ensures.
SerialFollower::SerialFollower(Session &session, orb_board *board, const Settings &settings,
                               DataFn on_data, LinkFn on_link)
    : session_(session), board_(share_board(board)), settings_(settings),
      id_(orb_board_get_id(board)), tag_(orb_board_get_tag(board)), on_data_(std::move(on_data)),
      on_link_(std::move(on_link))
{
}

bool SerialFollower::start()
{
    if (follower_)
        return true;
    int flags = settings_.after_bootloader ? ORB_SERIAL_FOLLOWER_AFTER_BOOTLOADER : 0;
    if (orb_serial_follower_new(board_.get(), flags, settings_.rate, &follower_) < 0)
        return false;
    orb_serial_follower_set_line_ending(follower_, settings_.line_ending);
    orb_descriptor_set set = {};
    orb_serial_follower_get_descriptors(follower_, &set, 1);
    watch_ = session_.watch(set, [this] { orb_serial_follower_process(follower_, event, this); });
    return true;
}

SerialFollower::~SerialFollower()
{
    // The watch goes first because its function uses follower_. watch_ is still -1 when start()
    // was never called or failed.
    if (watch_ >= 0)
        session_.unwatch(watch_);
    orb_serial_follower_free(follower_);
}

int SerialFollower::event(orb_serial_follower *, const orb_serial_event *event, void *udata)
{
    auto self = static_cast<SerialFollower *>(udata);
    switch (event->type) {
    case ORB_SERIAL_EVENT_DATA:
        if (self->on_data_)
            self->on_data_(std::string_view(event->data, event->size));
        break;
    case ORB_SERIAL_EVENT_CONNECTED:
    case ORB_SERIAL_EVENT_DISCONNECTED:
        if (self->on_link_)
            self->on_link_(event->type == ORB_SERIAL_EVENT_CONNECTED, event->path);
        break;
    }
    return 0;
}

bool SerialFollower::connected() const
{
    return follower_ && orb_serial_follower_is_connected(follower_);
}

bool SerialFollower::write(std::string_view data)
{
    if (!follower_)
        return false;
    /* A board going away as it is written to fails quietly: its link event tells. */
    orb_error_mask(ORB_ERROR_IO);
    orb_error_mask(ORB_ERROR_NOT_FOUND);
    orb_error_mask(ORB_ERROR_MODE);
    ssize_t r = orb_serial_follower_write(follower_, data.data(), data.size());
    // One unmask for each of the three masks above; the counts must stay equal.
    for (int i = 0; i < 3; i++)
        orb_error_unmask();
    // Any positive count is success, even one below data.size(). Zero passes only for empty data
    // while the interface is open.
    return r > 0 || (r == 0 && data.empty() && connected());
}

} // namespace orbcli
