// Draining the device's serial receive channel under one hold of the lock.
#pragma once

#include "common/stop_signal.h"

#include <windows.h>

namespace quarn {

// Stores received bytes at destination, in arrival order, under one hold of
// the lock, until a reply does not fill the room it offered (the device had
// no more at that moment; after the hold's first reply, until one is not
// more than half full, since a stream that fast fills the room again
// within a request), count bytes are stored, or a backlog has been
// carried for a slice (kDrainSlice) and the lock is due to the callers that
// wait. count goes in as the most to store and comes out as the number
// stored. backlog comes out true when the drain ended on its slice with the
// device still holding bytes: the caller drains again at once, behind the
// callers already waiting for the lock. Returns true, or false when the lock
// was not obtained (count is then 0) or a request failed (count then tells
// the bytes that earlier requests of this drain stored).
//
// stop ends the lock wait, and the drain after the request under way.
// stored, when given, is told after every reply that stored bytes how many
// are stored so far, so that readers see them at once and an owner that is
// killed loses at most the reply in flight.
bool SerialBlockRead(BYTE* destination, LONG& count, const StopSignal& stop, bool& backlog,
                    void (*stored)(LONG count) = nullptr);

}  // namespace quarn
