// quarn_reference_pump: what the library's receive pump does, without the
// library, so that the benchmarks can tell the pump's latency and throughput
// from what the platform allows.
//
// A periodic waitable timer of one pump period (high resolution where the
// platform has it, else a plain one with the system timer at 1 ms), waited on
// together with a stop event by a thread at time-critical priority. Each tick
// drains: the access lock taken once, code-14 requests each with its own
// open, request and close until a header-only reply (or one period has
// passed with bytes stored, as the library's drain does while the device
// keeps receiving), the bytes stored into the ring, the lock set free, then
// the position published with one release store.
//
// The ring has the library's layout under a name of its own
// (kReferenceRingName). The pump runs until the named stop event is set; the
// named ready event is set once its timer runs. Its thread's host ids, its
// drains and the gaps between its ticks are kept in kReferenceInfoName.
#include "bench/bench_common.h"

#include <mmsystem.h>

#include <cstdio>
#include <cstring>

using namespace quarnbench;

namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x2
#endif

struct Pump {
    RingReader ring;
    quarn::UniqueHandle lock;
    quarn::UniqueHandle timer;
    quarn::UniqueHandle stop;
    long position = 0;
    bool raisedTimerResolution = false;
    ReferenceInfo* info = nullptr;
};

quarn::UniqueHandle MakePeriodicTimer(bool& raisedResolution)
{
    quarn::UniqueHandle timer(
        CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS));
    raisedResolution = false;
    if (!timer) {
        timer.Reset(CreateWaitableTimerA(nullptr, FALSE, nullptr));
        raisedResolution = timeBeginPeriod(1) == TIMERR_NOERROR;
    }
    if (!timer)
        return timer;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(quarn::PumpTimerPeriod) * 10000;  // 100 ns units, relative
    if (!SetWaitableTimer(timer.Get(), &due, quarn::PumpTimerPeriod, nullptr, nullptr, FALSE))
        timer.Reset();
    return timer;
}

// One drain: returns false when the lock could not be had.
bool Drain(Pump& pump)
{
    if (WaitForSingleObject(pump.lock.Get(), quarn::AccessLockTimeout) != WAIT_OBJECT_0)
        return false;
    const LONGLONG deadline = TicksAfterMs(quarn::PumpTimerPeriod);
    long stored = 0;
    for (;;) {
        if (stored > 0 && Ticks() >= deadline)
            break;
        // Room for the bytes up to the ring's end and the header, at most a
        // full reply, so that no reply straddles the ring's end.
        const DWORD room = static_cast<DWORD>(std::min<long>(quarn::RingSize - pump.position + quarn::kSerialHeaderLength, quarn::kReplyCap));
        BYTE reply[quarn::kReplyCap];
        const long got = RawRequest(quarn::FuncRS232Read, 0, 0, reply, room);
        if (got <= static_cast<long>(quarn::kSerialHeaderLength))
            break;
        const long data = std::min<long>(got - quarn::kSerialHeaderLength, quarn::RingSize - pump.position);
        std::memcpy(pump.ring.MutableData() + pump.position, reply + quarn::kSerialHeaderLength, data);
        pump.position = (pump.position + data) % quarn::RingSize;
        stored += data;
    }
    SetEvent(pump.lock.Get());
    pump.ring.SetPosition(pump.position);
    return true;
}

DWORD WINAPI PumpThread(LPVOID argument)
{
    auto& pump = *static_cast<Pump*>(argument);
    const HostIds self = CurrentHostIds();
    pump.info->hostPid = self.pid;
    pump.info->hostTid = self.tid;
    // The stop comes first: a drain that lasts a period leaves the timer
    // signalled, and the lowest signalled object wins the wait.
    const HANDLE waits[] = {pump.stop.Get(), pump.timer.Get()};
    LONGLONG lastTick = 0;
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        const LONGLONG tick = Ticks();
        if (lastTick != 0) {
            const int bin = static_cast<int>(Milliseconds(lastTick, tick) / kTickGapBinMs);
            InterlockedIncrement(&pump.info->tickGaps[std::min(bin, kTickGapBins - 1)]);
        }
        lastTick = tick;
        if (!Drain(pump))
            break;
        InterlockedIncrement(&pump.info->drains);
    }
    return 0;
}

}  // namespace

int main()
{
    Pump pump;
    pump.ring = RingReader::Create(kReferenceRingName);
    pump.lock = OpenAccessLock();
    pump.stop.Reset(CreateEventA(nullptr, TRUE, FALSE, kReferenceStopName));
    quarn::UniqueHandle ready(CreateEventA(nullptr, TRUE, FALSE, kReferenceReadyName));
    quarn::UniqueHandle infoSection(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(ReferenceInfo), kReferenceInfoName));
    quarn::UniqueView<void> infoView(
        infoSection ? MapViewOfFile(infoSection.Get(), FILE_MAP_WRITE, 0, 0, sizeof(ReferenceInfo)) : nullptr);
    pump.info = static_cast<ReferenceInfo*>(infoView.Get());
    if (!pump.ring || !pump.lock || !pump.stop || !ready || !pump.info) {
        std::fprintf(stderr, "quarn_reference_pump: cannot create its objects (error %lu)\n", GetLastError());
        return 1;
    }
    pump.position = std::clamp(pump.ring.Position(), 0L, quarn::RingSize - 1);
    pump.timer = MakePeriodicTimer(pump.raisedTimerResolution);
    if (!pump.timer) {
        std::fprintf(stderr, "quarn_reference_pump: no timer (error %lu)\n", GetLastError());
        return 1;
    }

    quarn::UniqueHandle thread(CreateThread(nullptr, 0, PumpThread, &pump, CREATE_SUSPENDED, nullptr));
    if (!thread)
        return 1;
    SetThreadPriority(thread.Get(), THREAD_PRIORITY_TIME_CRITICAL);
    *pump.info = {};
    ResumeThread(thread.Get());
    // Ready once the pump thread has begun (its ids are known).
    while (*static_cast<volatile long*>(&pump.info->hostTid) == 0 && WaitForSingleObject(thread.Get(), 1) == WAIT_TIMEOUT) {
    }
    SetEvent(ready.Get());

    WaitForSingleObject(thread.Get(), INFINITE);
    CancelWaitableTimer(pump.timer.Get());
    if (pump.raisedTimerResolution)
        timeEndPeriod(1);
    return 0;
}
