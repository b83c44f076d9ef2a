// One export's transaction with the device: take the access lock, send one
// request, let the caller copy what it needs from the reply while the lock
// is still held, release the lock.
#pragma once

#include "device/access_lock.h"
#include "device/device_link.h"

namespace quarn {

// True when the request was answered; take(reply, replyLength) has then run
// under the lock. False on a lock time-out or a failed request.
template <typename Take>
bool LockedRequest(std::uint8_t code, std::uint16_t first, std::uint16_t second, LONG wanted, Take&& take)
{
    AccessLockScope lock;
    if (!lock)
        return false;
    ReplyBuffer reply;
    LONG replyLength = wanted;
    if (!DeviceRequest(code, first, second, reply, replyLength))
        return false;
    take(reply, replyLength);
    return true;
}

}  // namespace quarn
