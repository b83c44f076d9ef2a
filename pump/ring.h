// The shared receive ring: a named section holding the received serial bytes
// and the write position, and the named mutex that elects its one writer.
//
// Section layout: ring bytes at offsets 0 to RingSize - 1, stored in arrival
// order and continuing at 0 after the last; the write position (the offset
// of the next byte to store) at RingWritePosOffset. A reader that sees a
// position sees every ring byte before it.
#pragma once

#include <windows.h>

namespace quarn {

// At load: creates or opens the owner mutex and the section, and maps a view
// of the whole section. Writes nothing into it.
void RingAttach();
// At unload, once the pump has ended.
void RingDetach();

// Waits until this process may write the ring (or stop is set) and then
// continues at the shared write position. True when this process is now the
// writer; false on a stop or a failed wait. A process that has no owner
// mutex at all counts as the writer at once.
bool TakeRingOwnership(HANDLE stop);
// Hands the ring on: the next process's pump takes it over.
void ReleaseRingOwnership();

// True when there is a view to store into.
bool RingMapped();
// Where the next received byte goes, and how much room is left before the
// ring's end.
BYTE* RingWriteAddress();
LONG RingRoomToEnd();
// Counts stored bytes as written and publishes the new position; true when
// they reached the ring's end (the position is then 0).
bool RingCommit(LONG stored);

}  // namespace quarn
