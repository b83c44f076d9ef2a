// One export's transaction with the device: take the access lock, send one
// request, let the caller copy what it needs from the reply while the lock
// is still held, release the lock.
#pragma once

#include "common/last_error.h"
#include "lock/access_lock.h"
#include "device/device_link.h"

namespace quarn {

// True when the request was answered; take(reply, replyLength) has then run
// under the lock. False on a lock time-out or a failed request, with the
// thread's last error naming the cause (the lock's release does not change
// it).
template <typename Take>
bool LockedRequest(std::uint8_t code, std::uint16_t first, std::uint16_t second, LONG wanted, Take&& take)
{
    DWORD cause = ERROR_SUCCESS;
    {
        AccessLockScope lock;
        if (!lock)
            return false;
        ReplyBuffer reply;
        LONG replyLength = wanted;
        if (DeviceRequest(code, first, second, reply, replyLength, lock))
            take(reply, replyLength);
        else
            cause = LastFailure();
    }
    return Succeeded(cause);
}

}  // namespace quarn
