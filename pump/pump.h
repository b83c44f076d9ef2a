// The receive pump: a time-critical thread that, while this process writes
// the ring, drains the device's serial channel into it on every 10 ms tick
// of a multimedia timer.
#pragma once

#include <windows.h>

namespace quarn {

// At load, before the thread: this load's run of the pump, with its
// TickEvent and StopEvent.
void CreatePumpEvents();
// Creates the pump thread suspended, raises it to time-critical priority and
// resumes it. Null when it could not be created.
HANDLE StartPumpThread();

// The first half of every stop: the timer is killed before the stop is set,
// so the pump serves at most one more tick.
void SignalPumpStop();
// Whether the caller holds the loader's lock: an unload does, WM_QUIT's
// stop does not.
enum class LoaderLock { kFree, kHeld };
// Waits up to limitMs for the pump to end: its PumpDoneEvent set or its
// thread gone, whichever comes first. An error box that the pump shows is
// dismissed meanwhile. Under the loader's lock the wait ends early when the
// pump is held in its timer's set-up, which waits for that lock. True when
// the pump has ended.
bool WaitForPumpEnd(HANDLE thread, DWORD limitMs, LoaderLock loader);
// For a pump thread that has not begun to run: makes sure it never runs any
// of this library's code. True when it was stopped that way.
bool CancelPumpBeforeItBegins();
// Once the pump has ended (or was created without a thread): frees what its
// thread began in.
void FreePumpStart();

// For a pump that a stop could not wait out: its run stays with it, open,
// and is no longer this load's.
void LeavePumpRunning();
// Closes the runs of left pumps that have ended since. True when no left
// pump runs any more: nothing of this library is then in use by one.
bool CloseEndedLeftPumps();

// Closing at unload, once this load's pump has ended: its events and what its
// thread began in.
void ClosePumpEvents();

}  // namespace quarn
