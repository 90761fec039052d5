// SPDX-License-Identifier: MIT
/* Line cutting of serial output. */

#include "serial_lines.h"

namespace orbcli
{

// Cuts bytes into lines across calls: feed() holds back a carriage return until the next byte
// settles it, and flush() hands out what is left.
void SerialLines::feed(std::string_view data, const LineFn &fn)
{
    for (char c : data) {
        if (pending_.empty() && !pending_cr_)
            start_ = Clock::now();
        if (pending_cr_) {
            pending_cr_ = false;
            // A lone "\r" stays as text: "a\rb\n" passes unchanged, while "a\r\n" becomes "a\n".
            if (c != '\n')
                pending_ += '\r';
        }
        if (c == '\r') {
            pending_cr_ = true;
            continue;
        }
        pending_ += c;
        if (c == '\n' || pending_.size() >= MAX_LINE) {
            fn(pending_, start_);
            pending_.clear();
        }
    }
}

void SerialLines::flush(const LineFn &fn)
{
    // No byte follows to settle a held "\r", so it is text.
    if (pending_cr_)
        pending_ += '\r';
    pending_cr_ = false;
    if (pending_.empty())
        return;
    fn(pending_, start_);
    pending_.clear();
}

} // namespace orbcli
