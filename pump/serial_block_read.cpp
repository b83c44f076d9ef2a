#include "pump/serial_block_read.h"

#include "common/constants.h"
#include "device/access_lock.h"
#include "device/device_link.h"

#include <algorithm>
#include <cstring>

namespace quarn {
namespace {

LONGLONG Now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// When a drain that has not yet met its end must end all the same.
LONGLONG DrainDeadline()
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return Now() + frequency.QuadPart * kDrainTimeLimit / 1000;
}

}  // namespace

int SerialBlockRead(BYTE* destination, LONG& count, const StopSignal& stop)
{
    if (count <= 0) {
        count = 0;
        return 0;
    }
    // One hold of the lock for the whole drain: no export call of any
    // process gets a request in between.
    if (!AcquireAccessLockUnlessStopped(stop.Handle())) {
        count = 0;
        return 1;
    }

    // A device that keeps receiving has a fresh byte for nearly every
    // request and never answers with the header alone: such a drain ends
    // after a timer period, so that readers see the position about every
    // tick and other callers get the lock between drains.
    const LONGLONG deadline = DrainDeadline();
    int result = 0;
    LONG stored = 0;
    while (stored < count && !stop.IsSet()) {
        if (stored > 0 && Now() >= deadline)
            break;
        // The request carries no length: the room offered says how much is
        // wanted, the header byte included.
        // Cleared, so that a driver that reports bytes it did not write
        // publishes zeros rather than this thread's stack.
        ReplyBuffer reply{};
        LONG replyLength = std::min(count - stored + kSerialHeaderLength, kSerialReplyLengthMost);
        if (!DeviceRequest(FuncRS232Read, 0, 0, reply, replyLength)) {
            result = 1;  // what was stored before stays counted: it has left the device
            break;
        }
        if (replyLength <= kSerialHeaderLength)
            break;  // the header alone: nothing more waiting
        const LONG received = std::min(replyLength - kSerialHeaderLength, count - stored);
        std::memcpy(destination + stored, reply.data() + kSerialHeaderLength, received);
        stored += received;
    }
    ReleaseAccessLock();
    count = stored;
    return result;
}

}  // namespace quarn
