#include "pump/pump.h"

#include "common/constants.h"
#include "common/unique_resource.h"
#include "device/access_lock.h"
#include "pump/ring.h"
#include "pump/serial_block_read.h"

#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

namespace quarn {
namespace {

// Whether the pump thread has begun: decided once, by the thread itself or
// by an unload that comes before it.
enum PumpStage : LONG { kNotBegun, kRunning, kCancelled };

struct PumpRun;

// The pump thread does not start in this library's code. A thread created
// while the library loads cannot begin before the loader lets go of its lock;
// an unload that comes first would unmap the code it is about to begin in.
// So it begins in a few instructions of its own, outside the image, which
// decide the stage: on kNotBegun they go on into PumpThreadStart, on
// kCancelled they end the thread without touching the library.
struct PumpStart {
    volatile LONG stage;
    LPTHREAD_START_ROUTINE pump;
    PumpRun* run;
    unsigned char code[25];
};
static_assert(offsetof(PumpStart, stage) == 0 && offsetof(PumpStart, pump) == 4);

constexpr unsigned char kPumpStartCode[25] = {
    0x8B, 0x4C, 0x24, 0x04,        // mov ecx, [esp+4]      ; the PumpStart
    0x31, 0xC0,                    // xor eax, eax          ; kNotBegun
    0xBA, 0x01, 0x00, 0x00, 0x00,  // mov edx, kRunning
    0xF0, 0x0F, 0xB1, 0x11,        // lock cmpxchg [ecx], edx
    0x75, 0x03,                    // jnz cancelled
    0xFF, 0x61, 0x04,              // jmp [ecx+4]           ; PumpThreadStart, same frame
    0x31, 0xC0,                    // cancelled: xor eax, eax
    0xC2, 0x04, 0x00,              // ret 4
};

// What one load's pump thread shares with the stops of that load. Each load
// has its own: a pump that an unload had to leave running goes on with its
// own, while a later load of the library in this process starts another.
struct PumpRun {
    UniqueHandle TickEvent;
    // Manual reset: once set, every later wait of the pump sees it, the lock
    // wait inside a drain included.
    UniqueHandle StopEvent;
    // Created by the pump thread when it begins, set as its last action.
    std::atomic<HANDLE> PumpDoneEvent{nullptr};
    // The periodic timer's id; 0 when none runs. Killed by whoever clears it.
    std::atomic<UINT> PumpTimer{0};
    // The timer that keeps the timer service's thread up until PumpTimer
    // runs; 0 once it is killed. Killed by whoever clears it.
    std::atomic<UINT> KeeperTimer{0};
    // Set with StopEvent, for the drain to look at between its requests.
    std::atomic<bool> StopRequested{false};
    // Set while the pump starts its timer. The timer service may need the
    // loader's lock for that (it does when it must first start its own
    // thread), so under an unload a pump held there cannot go on before the
    // unload returns.
    std::atomic<bool> StartingTimer{false};
    // Freed once the pump has ended; left to the process when the thread may
    // still come to run its code.
    PumpStart* start = nullptr;
    // The next run that was left running.
    PumpRun* nextLeft = nullptr;
};

// This load's run. Only the stops of this load use it; its pump thread has
// its own pointer.
PumpRun* Current = nullptr;
// Runs whose pump an unload had to leave running, until they have ended.
PumpRun* LeftRunning = nullptr;

void KillTimer(std::atomic<UINT>& slot)
{
    if (const UINT timer = slot.exchange(0))
        timeKillEvent(timer);
}

void KillPumpTimers(PumpRun& run)
{
    KillTimer(run.PumpTimer);
    KillTimer(run.KeeperTimer);
}

// The timer service starts its own thread with its first timer and ends it
// with its last, and it takes the loader's lock to start it. A pump that
// started the first timer could thus be held by an unload that waits for it
// (and then has to leave it running). So attach, which holds that lock
// already, starts a long one-shot timer before the pump, and the pump kills
// it once its own timer runs. Should it expire first (a follower waiting
// long), it sets TickEvent once: one early drain at the take-over.
void KeepTimerServiceUp(PumpRun& run)
{
    run.KeeperTimer = timeSetEvent(kTimerKeeperDelay, kPumpTimerResolution,
                                   reinterpret_cast<LPTIMECALLBACK>(run.TickEvent.Get()), 0,
                                   TIME_ONESHOT | TIME_CALLBACK_EVENT_SET);
}

// Stores the bytes of drains into the ring until the drain that ends short of
// the ring's end; at the end the next drain follows at once, at offset 0.
// False when the pump must end.
bool DrainToRingEnd(PumpRun& run)
{
    for (;;) {
        LONG count = RingRoomToEnd();
        const int failed = SerialBlockRead(RingWriteAddress(), count, run.StopEvent.Get(), run.StopRequested);
        // Bytes that left the device are published even when a later request
        // of the same drain failed.
        const bool atEnd = (failed == 0 || count > 0) && RingCommit(count);
        if (failed)
            return WaitForSingleObject(run.StopEvent.Get(), kFailedDrainPause) == WAIT_TIMEOUT;
        if (!atEnd)
            return true;
    }
}

void PumpTicks(PumpRun& run)
{
    run.StartingTimer = true;
    run.PumpTimer = timeSetEvent(PumpTimerPeriod, kPumpTimerResolution,
                                 reinterpret_cast<LPTIMECALLBACK>(run.TickEvent.Get()), 0,
                                 TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
    run.StartingTimer = false;
    KillTimer(run.KeeperTimer);
    // A pending tick is served before a pending stop; a failed wait ends the
    // pump rather than spin at time-critical priority.
    const HANDLE ticks[] = {run.TickEvent.Get(), run.StopEvent.Get()};
    while (WaitForMultipleObjects(2, ticks, FALSE, INFINITE) == WAIT_OBJECT_0 && DrainToRingEnd(run)) {
    }
}

void PumpThread(PumpRun& run)
{
    run.PumpDoneEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!RingMapped()) {
        // Nowhere to store: no drains, and no claim on the ring that would
        // keep a process that has a view from writing it.
        WaitForSingleObject(run.StopEvent.Get(), INFINITE);
    } else if (TakeRingOwnership(run.StopEvent.Get())) {
        PumpTicks(run);
        ReleaseRingOwnership();
    }
    KillPumpTimers(run);  // in case one was started after a stopper looked
    SetEvent(run.PumpDoneEvent.load());
}

DWORD WINAPI PumpThreadStart(LPVOID start)
{
    PumpThread(*static_cast<PumpStart*>(start)->run);
    return 0;
}

PumpStart* MakePumpStart(PumpRun* run)
{
    // Executable and writable: the stage beside the code is written by both
    // the thread and an unload.
    auto* start = static_cast<PumpStart*>(
        VirtualAlloc(nullptr, sizeof(PumpStart), MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    if (start == nullptr)
        return nullptr;
    start->stage = kNotBegun;
    start->pump = PumpThreadStart;
    start->run = run;
    std::memcpy(start->code, kPumpStartCode, sizeof(kPumpStartCode));
    FlushInstructionCache(GetCurrentProcess(), start, sizeof(PumpStart));
    return start;
}

void FreeStart(PumpRun& run)
{
    if (run.start != nullptr)
        VirtualFree(std::exchange(run.start, nullptr), 0, MEM_RELEASE);
}

bool HasEnded(PumpRun& run)
{
    const HANDLE done = run.PumpDoneEvent.load();
    return done != nullptr && WaitForSingleObject(done, 0) == WAIT_OBJECT_0;
}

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
    KillPumpTimers(*run);  // none may set TickEvent once it is closed
    FreeStart(*run);
    UniqueHandle(run->PumpDoneEvent.exchange(nullptr)).Reset();
    run->TickEvent.Reset();
    run->StopEvent.Reset();
    run->~PumpRun();
    HeapFree(GetProcessHeap(), 0, run);
}

}  // namespace

void CreatePumpEvents()
{
    Current = NewRun();
    if (Current == nullptr)
        return;
    Current->TickEvent.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    Current->StopEvent.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
}

HANDLE StartPumpThread()
{
    if (Current == nullptr || (Current->start = MakePumpStart(Current)) == nullptr)
        return nullptr;
    KeepTimerServiceUp(*Current);
    HANDLE thread = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(Current->start->code),
                                 Current->start, CREATE_SUSPENDED, nullptr);
    // Raised while suspended, so it runs at time-critical priority from its
    // first instruction.
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    ResumeThread(thread);
    return thread;
}

void SignalPumpStop()
{
    if (Current == nullptr)
        return;
    KillPumpTimers(*Current);
    Current->StopRequested = true;
    SetEvent(Current->StopEvent.Get());
}

bool WaitForPumpEnd(HANDLE thread, DWORD limitMs, LoaderLock loader)
{
    const ULONGLONG deadline = GetTickCount64() + limitMs;
    bool startingTimer = false;
    for (;;) {
        // The done event may appear while waiting: the pump creates it first.
        HANDLE waits[2] = {thread, Current != nullptr ? Current->PumpDoneEvent.load() : nullptr};
        const DWORD count = waits[1] != nullptr ? 2 : 1;
        const ULONGLONG now = GetTickCount64();
        const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(deadline > now ? deadline - now : 0,
                                                                   kPumpWaitSlice));
        const DWORD result = WaitForMultipleObjects(count, waits, FALSE, slice);
        if (result < WAIT_OBJECT_0 + count)
            return true;
        if (result != WAIT_TIMEOUT || GetTickCount64() >= deadline)
            return false;
        // Still in its timer's set-up a whole slice later, under the loader's
        // lock: the pump waits for this very caller, and the rest of the
        // limit would pass for nothing.
        const bool wasStartingTimer = startingTimer;
        startingTimer = Current != nullptr && Current->StartingTimer.load();
        if (loader == LoaderLock::kHeld && wasStartingTimer && startingTimer)
            return false;
        // A box would hold the pump until a user comes.
        DismissErrorBoxOf(GetThreadId(thread));
    }
}

bool CancelPumpBeforeItBegins()
{
    // The thread then ends as soon as it begins, without this library; its
    // start is left to the process.
    if (Current == nullptr || Current->start == nullptr ||
        InterlockedCompareExchange(&Current->start->stage, kCancelled, kNotBegun) != kNotBegun)
        return false;
    Current->start = nullptr;
    return true;
}

void FreePumpStart()
{
    if (Current != nullptr)
        FreeStart(*Current);
}

void LeavePumpRunning()
{
    if (Current == nullptr)
        return;
    Current->nextLeft = LeftRunning;
    LeftRunning = std::exchange(Current, nullptr);
}

bool CloseEndedLeftPumps()
{
    for (PumpRun** link = &LeftRunning; *link != nullptr;) {
        PumpRun* run = *link;
        if (HasEnded(*run)) {
            *link = run->nextLeft;
            CloseRun(run);
        } else {
            link = &run->nextLeft;
        }
    }
    return LeftRunning == nullptr;
}

void ClosePumpEvents()
{
    if (Current != nullptr)
        CloseRun(std::exchange(Current, nullptr));
}

}  // namespace quarn
