// The platform fact: a waitable timer ticks at the system's timer resolution
// (15.6 ms by default on Windows), not at the period asked for, unless it is
// a high-resolution timer (CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, Windows 10
// version 1803 and later; older versions refuse the flag) or the process has
// raised the resolution. So the pump asks for a high-resolution timer first
// and, where there is none, raises the resolution to 1 ms for as long as its
// tick lives (pump/timer_resolution.h).
#include "pump/pump_tick.h"

#include "common/constants.h"

namespace quarn {
namespace {

inline constexpr DWORD kCreateWaitableTimerHighResolution = 0x2;
// SetWaitableTimer's due time is in 100 ns units, negative for "from now".
inline constexpr LONGLONG kHundredNanosecondsPerMs = 10000;

UniqueWaitableTimer MakeHighResolutionTimer()
{
    return UniqueWaitableTimer(
        CreateWaitableTimerExW(nullptr, nullptr, kCreateWaitableTimerHighResolution, TIMER_ALL_ACCESS));
}

}  // namespace

PumpTick::PumpTick(std::atomic<bool>& inLoader) : timer_(MakeHighResolutionTimer())
{
    if (!timer_) {
        resolution_.Raise(inLoader);
        timer_.Reset(CreateWaitableTimerW(nullptr, FALSE, nullptr));  // a synchronization timer: auto-reset
    }
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(PumpTimerPeriod) * kHundredNanosecondsPerMs;
    if (timer_ && !SetWaitableTimer(timer_.Get(), &due, PumpTimerPeriod, nullptr, nullptr, FALSE))
        timer_.Reset();
}

PumpTick::~PumpTick()
{
    // The timer goes before the resolution that it ticked at is lowered.
    timer_.Reset();
    resolution_.Lower();
}

}  // namespace quarn
