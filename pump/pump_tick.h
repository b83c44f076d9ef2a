// The pump's tick: a periodic waitable timer that the pump thread creates,
// waits on and cancels itself.
#pragma once

#include "common/unique_resource.h"

#include <windows.h>

namespace quarn {

// Signalled every PumpTimerPeriod from its creation on. It resets as a wait
// is satisfied, so ticks that come while the pump drains leave at most one
// pending. Made and used on the pump thread alone: no helper thread of the
// platform is involved, and nothing here needs the loader's lock.
class PumpTick {
public:
    PumpTick();
    ~PumpTick();
    PumpTick(const PumpTick&) = delete;
    PumpTick& operator=(const PumpTick&) = delete;

    // False when no timer could be made or started: no tick ever comes.
    explicit operator bool() const { return static_cast<bool>(timer_); }
    HANDLE Handle() const { return timer_.Get(); }

private:
    UniqueWaitableTimer timer_;
    bool raisedResolution_ = false;
};

}  // namespace quarn
