// The pump's tick: a periodic waitable timer that the pump thread creates,
// waits on and cancels itself.
#pragma once

#include "common/unique_resource.h"
#include "pump/timer_resolution.h"

#include <windows.h>

#include <atomic>

namespace quarn {

// Signalled every PumpTimerPeriod from its creation on. It resets as a wait
// is satisfied, so ticks that come while the pump drains leave at most one
// pending. Made and used on the pump thread alone: no helper thread of the
// platform is involved, and nothing here needs the loader's lock, except
// the fallback's load of winmm where there is no high-resolution timer
// (inLoader tells an unload when the thread is in the loader).
class PumpTick {
public:
    explicit PumpTick(std::atomic<bool>& inLoader);
    ~PumpTick();
    PumpTick(const PumpTick&) = delete;
    PumpTick& operator=(const PumpTick&) = delete;

    // False when no timer could be made or started: no tick ever comes.
    explicit operator bool() const { return static_cast<bool>(timer_); }
    HANDLE Handle() const { return timer_.Get(); }

    // The library that the fallback loaded (null without one), given up for
    // the thread's end to free; it stays loaded while this tick lives.
    HMODULE ReleaseTimerLibrary() { return resolution_.ReleaseLibrary(); }

private:
    RaisedTimerResolution resolution_;
    UniqueWaitableTimer timer_;
};

}  // namespace quarn
