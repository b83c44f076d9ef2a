// The one signal that stops a receive pump.
#pragma once

#include "common/unique_resource.h"

#include <windows.h>

#include <atomic>

namespace quarn {

// Set once and then for good: every later wait of the pump sees it (the lock
// wait inside a drain included, which a consumed auto-reset event would
// miss), and a drain can ask between its requests without a system call.
class StopSignal {
public:
    StopSignal() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

    // Null when the event could not be created: the pump then cannot be
    // stopped by an event, and does not start.
    HANDLE Handle() const { return event_.Get(); }
    bool IsSet() const { return set_.load(std::memory_order_acquire); }
    void Set()
    {
        set_.store(true, std::memory_order_release);
        SetEvent(event_.Get());
    }

private:
    UniqueHandle event_;
    std::atomic<bool> set_{false};
};

}  // namespace quarn
