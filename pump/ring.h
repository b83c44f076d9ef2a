// The shared receive ring: a named section holding the received serial bytes
// and the write position, and the named mutex that elects its one writer.
//
// Section layout: ring bytes at offsets 0 to RingSize - 1, stored in arrival
// order and continuing at 0 after the last; the write position (the offset
// of the next byte to store) at RingWritePosOffset. A reader that sees a
// position sees every ring byte before it.
#pragma once

#include <windows.h>

#include <utility>

namespace quarn {

// At load: creates or opens the owner mutex and the section, and maps a view
// of the whole section. Writes nothing into it.
void RingAttach();
// At unload, once the pump has ended.
void RingDetach();

// The right to write the ring, held by one pump thread: while it lives, that
// thread holds the owner mutex (when there is one). Ending it hands the
// ring on: the next pump to wait for the mutex takes it over.
class RingOwnership {
public:
    RingOwnership() = default;
    RingOwnership(RingOwnership&& other) noexcept : state_(std::exchange(other.state_, State::kNone)) {}
    RingOwnership& operator=(RingOwnership&&) = delete;
    ~RingOwnership();

    // True when the holder may write the ring.
    explicit operator bool() const { return state_ != State::kNone; }

private:
    friend RingOwnership TakeRingOwnership(HANDLE stop);
    enum class State { kNone, kMutexHeld, kWithoutMutex };
    explicit RingOwnership(State state) : state_(state) {}
    State state_ = State::kNone;
};

// Waits until this thread may write the ring (or stop is set) and then
// continues at the shared write position. Empty on a stop or a failed wait.
// A process that has no owner mutex at all counts as the writer at once.
RingOwnership TakeRingOwnership(HANDLE stop);

// True when there is a view to store into.
bool RingMapped();
// Where the next received byte goes, and how much room is left before the
// ring's end.
BYTE* RingWriteAddress();
LONG RingRoomToEnd();
// Counts stored bytes as written and publishes the new position; true when
// they reached the ring's end (the position is then 0).
bool RingCommit(LONG stored);
// Publishes, in the middle of a drain, the bytes stored so far from the
// write position on (fewer than the room to the ring's end); the drain's
// RingCommit counts them.
void RingPublishStored(LONG stored);

}  // namespace quarn
