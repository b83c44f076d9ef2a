#include "pump/serial_block_read.h"

#include "common/constants.h"
#include "lock/access_lock.h"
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

// Whether the device holds more after a reply. It answers with all it holds,
// up to the room offered: a full reply leaves a backlog, and a reply that
// does not fill the room leaves nothing, so the bytes that arrive after it
// wait for the next tick. But bytes keep arriving while a request runs: a
// reply after the hold's first was gathered in about one request's time,
// and when it is more than half full the stream fills about a reply a
// request, so that much is waiting again already. (The hold's first reply
// gathers since the last tick: it ends the drain whenever it is short.)
bool MoreWaiting(LONG replyLength, LONG offered, bool firstReply)
{
    const LONG carried = replyLength - kSerialHeaderLength;
    const LONG room = offered - kSerialHeaderLength;
    return replyLength >= offered || (!firstReply && 2 * carried > room);
}

}  // namespace

bool SerialBlockRead(BYTE* destination, LONG& count, const StopSignal& stop, bool& backlog, void (*stored)(LONG count))
{
    backlog = false;
    if (count <= 0) {
        count = 0;
        return true;
    }
    // One hold of the lock for the drain: no export call of any process gets
    // a request in between.
    AccessLockScope lock(&stop);
    if (!lock) {
        count = 0;
        return false;
    }

    const LONGLONG sliceEnd = Now() + TicksOf(kDrainSlice);
    bool succeeded = true;
    LONG total = 0;
    while (total < count && !stop.IsSet()) {
        // The request carries no length: the room offered says how much is
        // wanted, the header byte included. The reply is cleared, so that a
        // driver that reports bytes it did not write stores zeros rather
        // than this thread's stack.
        ReplyBuffer reply{};
        const LONG room = std::min(count - total + kSerialHeaderLength, kSerialReplyLengthMost);
        const LONG offered = std::min(room, kReplyCap);
        LONG replyLength = room;
        if (!DeviceRequest(FuncRS232Read, 0, 0, reply, replyLength, lock, &stop)) {
            succeeded = false;  // what was stored before stays counted: it has left the device
            break;
        }
        if (replyLength <= kSerialHeaderLength)
            break;  // the header alone: nothing was waiting
        const LONG received = std::min(replyLength - kSerialHeaderLength, count - total);
        const bool firstReply = total == 0;
        std::memcpy(destination + total, reply.data() + kSerialHeaderLength, received);
        total += received;
        if (stored != nullptr)
            stored(total);
        // A drain goes on while the device holds more, for a slice at the
        // most.
        if (!MoreWaiting(replyLength, offered, firstReply))
            break;
        if (Now() >= sliceEnd) {
            backlog = total < count;
            break;
        }
    }
    count = total;
    return succeeded;
}

}  // namespace quarn
