#include "pump/pump.h"

#include "common/constants.h"
#include "common/unique_resource.h"
#include "device/access_lock.h"
#include "pump/ring.h"
#include "pump/serial_block_read.h"

#include <mmsystem.h>

#include <algorithm>
#include <atomic>

namespace quarn {
namespace {

// The process-wide slots of the pump.
UniqueHandle TickEvent;
// Manual reset: once set, every later wait of the pump sees it, the lock
// wait inside a drain included.
UniqueHandle StopEvent;
// Created by the pump thread when it begins, set as its last action.
std::atomic<HANDLE> PumpDoneEvent{nullptr};
// The periodic timer's id; 0 when none runs. Killed by whoever clears it.
std::atomic<UINT> PumpTimer{0};

// Whether the pump thread has begun: decided once, by the thread itself or
// by an unload that comes before it.
enum PumpStage { kNotBegun, kRunning, kCancelled };
std::atomic<int> Stage{kNotBegun};

void KillPumpTimer()
{
    if (const UINT timer = PumpTimer.exchange(0))
        timeKillEvent(timer);
}

// Stores the bytes of drains into the ring until the drain that ends short of
// the ring's end; at the end the next drain follows at once, at offset 0.
// False when the pump must end.
bool DrainToRingEnd()
{
    for (;;) {
        LONG count = RingRoomToEnd();
        const int failed = SerialBlockRead(RingWriteAddress(), count, StopEvent.Get());
        // Bytes that left the device are published even when a later request
        // of the same drain failed.
        const bool atEnd = (failed == 0 || count > 0) && RingCommit(count);
        if (failed)
            return WaitForSingleObject(StopEvent.Get(), kFailedDrainPause) == WAIT_TIMEOUT;
        if (!atEnd)
            return true;
    }
}

void PumpTicks()
{
    PumpTimer = timeSetEvent(PumpTimerPeriod, kPumpTimerResolution,
                             reinterpret_cast<LPTIMECALLBACK>(TickEvent.Get()), 0,
                             TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
    // A pending tick is served before a pending stop; a failed wait ends the
    // pump rather than spin at time-critical priority.
    const HANDLE ticks[] = {TickEvent.Get(), StopEvent.Get()};
    while (WaitForMultipleObjects(2, ticks, FALSE, INFINITE) == WAIT_OBJECT_0 && DrainToRingEnd()) {
    }
    KillPumpTimer();  // in case it was started after a stopper looked
}

void PumpThread()
{
    PumpDoneEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!RingMapped()) {
        // Nowhere to store: no drains, and no claim on the ring that would
        // keep a process that has a view from writing it.
        WaitForSingleObject(StopEvent.Get(), INFINITE);
    } else if (TakeRingOwnership(StopEvent.Get())) {
        PumpTicks();
        ReleaseRingOwnership();
    }
    SetEvent(PumpDoneEvent.load());
}

DWORD WINAPI PumpThreadStart(LPVOID)
{
    int expected = kNotBegun;
    if (Stage.compare_exchange_strong(expected, kRunning))
        PumpThread();
    return 0;
}

}  // namespace

void CreatePumpEvents()
{
    TickEvent.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    StopEvent.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
}

HANDLE StartPumpThread()
{
    // Raised while suspended, so it runs at time-critical priority from its
    // first instruction.
    HANDLE thread = CreateThread(nullptr, 0, PumpThreadStart, nullptr, CREATE_SUSPENDED, nullptr);
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    ResumeThread(thread);
    return thread;
}

void SignalPumpStop()
{
    KillPumpTimer();
    SetEvent(StopEvent.Get());
}

bool WaitForPumpEnd(HANDLE thread, DWORD limitMs)
{
    const ULONGLONG deadline = GetTickCount64() + limitMs;
    for (;;) {
        // The done event may appear while waiting: the pump creates it first.
        HANDLE waits[2] = {thread, PumpDoneEvent.load()};
        const DWORD count = waits[1] != nullptr ? 2 : 1;
        const ULONGLONG now = GetTickCount64();
        const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(deadline > now ? deadline - now : 0,
                                                                   kPumpWaitSlice));
        const DWORD result = WaitForMultipleObjects(count, waits, FALSE, slice);
        if (result < WAIT_OBJECT_0 + count)
            return true;
        if (result != WAIT_TIMEOUT || GetTickCount64() >= deadline)
            return false;
        // A box would hold the pump until a user comes.
        DismissErrorBoxOf(GetThreadId(thread));
    }
}

bool PumpHasBegun()
{
    return PumpDoneEvent.load() != nullptr;
}

bool CancelPumpBeforeItBegins(HANDLE thread)
{
    // A thread created at load cannot begin before the loader lets go of its
    // lock, which an unload holds: past this point it would start in code
    // that is about to be unmapped.
    int expected = kNotBegun;
    if (!Stage.compare_exchange_strong(expected, kCancelled))
        return false;
    TerminateThread(thread, 0);
    WaitForSingleObject(thread, kPumpThreadWait);
    return true;
}

void ClosePumpEvents()
{
    UniqueHandle(PumpDoneEvent.exchange(nullptr)).Reset();
    TickEvent.Reset();
    StopEvent.Reset();
}

void AbandonPumpEvents()
{
    PumpDoneEvent.store(nullptr);
    TickEvent.Release();
    StopEvent.Release();
}

}  // namespace quarn
