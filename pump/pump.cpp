#include "pump/pump.h"

#include "common/constants.h"
#include "common/platform_stubs.h"
#include "common/stop_signal.h"
#include "common/unique_resource.h"
#include "lock/access_lock.h"
#include "pump/pump_tick.h"
#include "pump/ring.h"
#include "pump/serial_block_read.h"
#include "pump/thread_start.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

namespace quarn {
namespace {

// What one load's pump thread shares with the stops of that load.
struct PumpRun {
    // The thread begins in Start and ends by setting PumpDoneEvent.
    ThreadStart Start;
    UniqueHandle Thread;
    DWORD ThreadId = 0;
    StopSignal StopEvent;
    // Created by the pump thread as it begins and set as its very last act.
    // Manual reset: every look at it after that sees it.
    std::atomic<HANDLE> PumpDoneEvent{nullptr};
    // True while the thread is in the loader (the tick's fallback loads
    // winmm), where an unload, which holds the loader's lock, holds it up.
    std::atomic<bool> InLoader{false};
    // What the stops of this load have found out; only they use these, one
    // stop at a time.
    bool StopTold = false;          // a stop has told the thread to stop
    bool CancelledInImage = false;  // ... by keeping it from beginning, in the image
    bool Ended = false;             // nothing of the thread runs in this library any more
    // The next run that was left running.
    PumpRun* NextLeft = nullptr;

    ~PumpRun() { UniqueHandle(PumpDoneEvent.exchange(nullptr)).Reset(); }
};

// This load's run. Only the stops of this load use it; its pump thread has
// its own pointer.
constinit PumpRun* Current = nullptr;
// Runs whose pump a stop had to leave running, until they have ended.
constinit PumpRun* LeftRunning = nullptr;

// ---- The pump thread -----------------------------------------------------------

// Stores the bytes of drains into the ring until a drain ends with the
// device empty short of the ring's end. A drain that stopped at the ring's
// end, or on its slice with a backlog left, is followed at once by the next
// (at offset 0, or behind the callers that wait for the lock). False when
// the pump must end.
bool DrainTick(PumpRun& run)
{
    for (;;) {
        LONG count = RingRoomToEnd();
        bool backlog = false;
        const bool drained = SerialBlockRead(RingWriteAddress(), count, run.StopEvent, backlog, RingPublishStored);
        // Bytes that left the device are published even when a later request
        // of the same drain failed.
        bool atEnd = false;
        if (drained || count > 0)
            atEnd = RingCommit(count);
        if (!drained)
            return WaitForSingleObject(run.StopEvent.Handle(), kFailedDrainPause) == WAIT_TIMEOUT;
        if (run.StopEvent.IsSet())
            return false;
        if (!atEnd && !backlog)
            return true;
    }
}

// Returns the library that the tick loaded, for the thread's end to free.
HMODULE PumpTicks(PumpRun& run)
{
    PumpTick tick(run.InLoader);
    if (!tick) {
        // No tick will ever come: idle until the stop.
        WaitForSingleObject(run.StopEvent.Handle(), INFINITE);
        return tick.ReleaseTimerLibrary();
    }
    // A pending tick comes before a pending stop in the wait, so the stop is
    // also looked at after each tick. A failed wait ends the pump rather
    // than spin at time-critical priority.
    const HANDLE waits[] = {tick.Handle(), run.StopEvent.Handle()};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 && !run.StopEvent.IsSet() &&
           DrainTick(run)) {
    }
    return tick.ReleaseTimerLibrary();
}

// What the thread's end does: set the done event, then free the library
// that the tick loaded (null when none).
struct PumpEnd {
    HANDLE Done;
    HMODULE TimerLibrary;
};

// Runs the pump until it is stopped.
PumpEnd PumpThread(PumpRun& run)
{
    const HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    run.PumpDoneEvent = done;
    HMODULE timerLibrary = nullptr;
    if (!RingMapped()) {
        // Nowhere to store: no drains, and no claim on the ring that would
        // keep a process that has a view from writing it.
        WaitForSingleObject(run.StopEvent.Handle(), INFINITE);
    } else if (const RingOwnership ownership = TakeRingOwnership(run.StopEvent.Handle())) {
        timerLibrary = PumpTicks(run);
    }  // the ring is handed on here, before the end is signalled
    return {done, timerLibrary};
}

// The thread's entry in this library. It never returns: its end is signalled
// from outside the library, so that an unload may follow at once.
DWORD WINAPI PumpThreadEntry(LPVOID parameter)
{
    const PumpEnd end = PumpThread(*static_cast<PumpRun*>(parameter));
    QuarnSetEventAndExitThread(end.Done, end.TimerLibrary);
}

// ---- Runs ---------------------------------------------------------------------------

// From the process heap, not through operator new: that would bring the C++
// run-time's own start-up objects into this library, and their handles.
PumpRun* NewRun()
{
    void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(PumpRun));
    return memory != nullptr ? new (memory) PumpRun : nullptr;
}

// Once its pump has ended, or when it never had one.
void CloseRun(PumpRun* run)
{
    run->~PumpRun();
    HeapFree(GetProcessHeap(), 0, run);
}

// Its done event set, or its thread gone (a thread that was cancelled
// before it began in the image never sets the event).
bool HasEnded(PumpRun& run, DWORD timeoutMs = 0)
{
    const HANDLE waits[] = {run.Thread.Get(), run.PumpDoneEvent.load()};
    const DWORD count = waits[1] != nullptr ? 2 : 1;
    return WaitForMultipleObjects(count, waits, FALSE, timeoutMs) < WAIT_OBJECT_0 + count;
}

void LeaveRunning(PumpRun* run)
{
    run->NextLeft = LeftRunning;
    LeftRunning = run;
}

// Whether a stop waits while holding the loader's lock (the unload's) or
// not (WM_QUIT's).
enum class LoaderLock { kHeld, kNotHeld };

// Waits in slices up to limitMs. A request that the driver holds is
// cancelled at every slice, since a request can begin after the last
// cancel; an error box would hold the pump until a user comes. A pump in
// the loader cannot go on before an unload that holds the loader's lock
// returns: the unload does not wait for it.
bool WaitForPumpEnd(PumpRun& run, DWORD limitMs, LoaderLock loaderLock)
{
    const ULONGLONG deadline = GetTickCount64() + limitMs;
    for (;;) {
        if (loaderLock == LoaderLock::kHeld && run.InLoader)
            return HasEnded(run);
        const ULONGLONG now = GetTickCount64();
        const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(deadline > now ? deadline - now : 0,
                                                                   kPumpWaitSlice));
        if (HasEnded(run, slice))
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        CancelSynchronousIo(run.Thread.Get());
        DismissErrorBoxOf(run.ThreadId);
    }
}

}  // namespace

void StartPump()
{
    PumpRun* run = NewRun();
    if (run == nullptr)
        return;
    Current = run;
    // A pump that no stop could reach would have to be left at every unload.
    if (!run->StopEvent.Handle() || !(run->Start = ThreadStart::Make(PumpThreadEntry, run)))
        return;
    run->Thread.Reset(CreateThread(nullptr, 0, run->Start.Routine(), run->Start.Parameter(), CREATE_SUSPENDED,
                                   &run->ThreadId));
    // Raised while suspended, so it runs at time-critical priority from its
    // first instruction.
    SetThreadPriority(run->Thread.Get(), THREAD_PRIORITY_TIME_CRITICAL);
    ResumeThread(run->Thread.Get());
}

void StopPump(DWORD limitMs)
{
    PumpRun* run = Current;
    if (run == nullptr || !run->Thread || run->Ended)
        return;

    if (!run->StopTold) {
        run->StopTold = true;
        // Decided before the stop is set, so that a thread that has begun is
        // still running when this looks at its start.
        const bool beginsOutsideImage = run->Start.OutsideImage();
        if (run->Start.CancelBeforeBegun()) {
            // Outside the image it ends without this library as soon as it
            // begins; in the image it still begins there, to end at once.
            run->Ended = beginsOutsideImage;
            run->CancelledInImage = !beginsOutsideImage;
        } else {
            run->StopEvent.Set();
        }
    }
    if (!run->Ended) {
        // A thread cancelled in the image needs the loader to begin and to
        // end, which an unload holds: it is only looked at, never waited for.
        run->Ended = run->CancelledInImage ? HasEnded(*run) : WaitForPumpEnd(*run, limitMs, LoaderLock::kHeld);
    }
}

void TellPumpToStop(DWORD limitMs)
{
    PumpRun* run = Current;
    if (run == nullptr || !run->Thread)
        return;
    // A thread that has not begun yet begins soon (this runs outside the
    // loader's notifications) and finds the stop set.
    run->StopEvent.Set();
    WaitForPumpEnd(*run, limitMs, LoaderLock::kNotHeld);
}

void ClosePump()
{
    PumpRun* run = std::exchange(Current, nullptr);
    if (run == nullptr)
        return;
    if (run->Ended || !run->Thread)
        CloseRun(run);
    else
        LeaveRunning(run);
}

bool CloseEndedRuns()
{
    for (PumpRun** link = &LeftRunning; *link != nullptr;) {
        PumpRun* run = *link;
        if (HasEnded(*run)) {
            *link = run->NextLeft;
            CloseRun(run);
        } else {
            link = &run->NextLeft;
        }
    }
    return LeftRunning == nullptr;
}

}  // namespace quarn
