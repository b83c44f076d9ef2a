// Draining the device's serial receive channel under one hold of the lock.
#pragma once

#include "pump/stop_signal.h"

#include <windows.h>

namespace quarn {

// Stores received bytes at destination, in arrival order, until the device
// has no more, count bytes are stored, or (while the device keeps receiving)
// a timer period has passed and the device's backlog is carried away.
// count goes in as the most to store and comes out as the number stored.
// Returns 0, or 1 when the lock was not obtained (count is then 0) or a
// request failed (count then tells the bytes that earlier requests of this
// drain stored).
//
// stop ends the lock wait, and the drain after the request under way, since
// a device that keeps receiving would otherwise keep the drain going up to
// the ring's end. stored, when given, is told about every timer period of a
// long drain how many bytes are stored so far, so that readers see them
// while the drain goes on.
int SerialBlockRead(BYTE* destination, LONG& count, const StopSignal& stop, void (*stored)(LONG count) = nullptr);

}  // namespace quarn
