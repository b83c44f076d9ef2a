// The receive pump: a time-critical thread that, while this process writes
// the ring, drains the device's serial channel into it on every 10 ms tick.
//
// Its whole life is here. Each load of the library has its own run of the
// pump (the thread, where the thread begins, its stop signal, its done
// event); a run that a stop could not wait out is left to its pump and
// closed once that pump has ended, while a later load starts a run of its
// own.
#pragma once

#include <windows.h>

namespace quarn {

// At load: this load's run and its thread, created suspended, raised to
// time-critical priority and resumed. Nothing is examined: without a run the
// library works without a pump.
void StartPump();

// Stops this load's pump and waits up to limitMs for it to end: a thread
// that has not begun is kept from ever beginning, a request that the driver
// holds is cancelled, and an error box that the pump shows is dismissed.
// The unload's stop, once a load, under the loader's lock: a pump that is in
// the loader cannot go on before the unload returns, and is not waited for.
// A WM_QUIT's TellPumpToStop may have come before it, or may still be under
// way beside it. What it found out decides ClosePump: nothing else needs it.
void StopPump(DWORD limitMs);

// At WM_QUIT: tells this load's pump to stop and waits up to limitMs for it
// to end, cancelling its request and dismissing its box as StopPump does.
// It writes nothing that the stops keep, so it may overlap an unload's
// StopPump; the run must stay until it has returned.
void TellPumpToStop(DWORD limitMs);

// At unload, after its StopPump: closes this load's run if its pump has
// ended, or leaves the run to a pump that still runs, which then is no
// longer this load's.
void ClosePump();

// Closes the runs left to pumps that have ended since. True when no left
// pump runs any more: nothing of this library is then in use by one.
bool CloseEndedRuns();

}  // namespace quarn
