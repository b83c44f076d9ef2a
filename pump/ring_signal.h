// The signal of the ring's publications: an eventcount beside the ring, so
// that readers in any process wait for bytes instead of polling. A reader
// counts itself among the waiters and looks at the write position once more
// before it waits on the semaphore; the pump, after each publication that
// moved the position, takes the count to 0, moves the sequence number and
// releases the semaphore that many times. A reader counted after the take
// sees the new position at its look; one counted before is released.
#pragma once

namespace quarn {

// At load, beside the ring: creates or opens the section and the semaphore.
// Without them (or with a section of another layout) the pump does not
// signal, and its readers poll.
void RingSignalAttach();
// At unload, with the ring.
void RingSignalDetach();

// After a publication that moved the write position: wakes every reader
// counted as waiting. When nobody waits: one exchange and one increment.
void SignalPublication();

}  // namespace quarn
