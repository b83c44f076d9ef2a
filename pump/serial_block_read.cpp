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

LONGLONG TicksOf(LONGLONG ms)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart * ms / 1000;
}

// When a drain that has not met its end stops, and when it tells readers
// what it has stored so far.
class DrainClock {
public:
    DrainClock()
        : start_(Now()), period_(TicksOf(kDrainTimeLimit)), backlogLimit_(TicksOf(kDrainBacklogLimit)),
          nextReport_(start_ + period_)
    {
    }

    // A device that keeps receiving has a fresh byte for nearly every
    // request and never answers with the header alone: such a drain ends
    // after a timer period, at its first reply that does not fill the room
    // offered. A reply that fills it means a backlog at the device, which
    // the drain goes on to carry away (rather than leave it to overflow the
    // device's buffer while other callers have the lock), up to a bound that
    // keeps every other caller's wait short.
    bool ShouldEnd(bool lastReplyFull) const
    {
        const LONGLONG now = Now();
        return now - start_ >= backlogLimit_ || (now - start_ >= period_ && !lastReplyFull);
    }

    // True about once a timer period.
    bool ReportDue()
    {
        if (Now() < nextReport_)
            return false;
        nextReport_ += period_;
        return true;
    }

private:
    const LONGLONG start_;
    const LONGLONG period_;
    const LONGLONG backlogLimit_;
    LONGLONG nextReport_;
};

}  // namespace

int SerialBlockRead(BYTE* destination, LONG& count, const StopSignal& stop, void (*stored)(LONG count))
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

    DrainClock clock;
    int result = 0;
    LONG total = 0;
    bool lastReplyFull = false;
    while (total < count && !stop.IsSet()) {
        if (total > 0 && clock.ShouldEnd(lastReplyFull))
            break;
        // The request carries no length: the room offered says how much is
        // wanted, the header byte included. The reply is cleared, so that a
        // driver that reports bytes it did not write stores zeros rather
        // than this thread's stack.
        ReplyBuffer reply{};
        const LONG room = std::min(count - total + kSerialHeaderLength, kSerialReplyLengthMost);
        LONG replyLength = room;
        if (!DeviceRequest(FuncRS232Read, 0, 0, reply, replyLength)) {
            result = 1;  // what was stored before stays counted: it has left the device
            break;
        }
        if (replyLength <= kSerialHeaderLength)
            break;  // the header alone: nothing more waiting
        const LONG received = std::min(replyLength - kSerialHeaderLength, count - total);
        std::memcpy(destination + total, reply.data() + kSerialHeaderLength, received);
        total += received;
        lastReplyFull = replyLength >= std::min(room, kReplyCap);
        if (stored != nullptr && clock.ReportDue())
            stored(total);
    }
    ReleaseAccessLock();
    count = total;
    return result;
}

}  // namespace quarn
