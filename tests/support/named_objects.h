// The library's named kernel objects as another program meets them, and
// named objects of the tests' own. The names come from common/constants.h.
#pragma once

#include "common/constants.h"
#include "common/unique_resource.h"

#include <windows.h>

#include <string>

namespace quarntest {

// The access lock seen from outside the library, through its name.
class LockEvent {
public:
    // Creates the event free if no process has it yet, as the library does.
    LockEvent() : event_(CreateEventA(nullptr, FALSE, TRUE, quarn::kAccessLockName)) {}
    explicit operator bool() const { return static_cast<bool>(event_); }
    HANDLE Get() const { return event_.Get(); }

    bool Take(DWORD timeoutMs = 0) const { return WaitForSingleObject(event_.Get(), timeoutMs) == WAIT_OBJECT_0; }
    void Release() const { SetEvent(event_.Get()); }
    // Looks without changing the state: a free lock is taken and freed again.
    bool IsHeld() const
    {
        if (!Take())
            return true;
        Release();
        return false;
    }

private:
    quarn::UniqueHandle event_;
};

// A named auto-reset event that a child opens by name to signal the test.
class NamedEvent {
public:
    explicit NamedEvent(const char* role);
    const std::string& Name() const { return name_; }
    HANDLE Get() const { return event_.Get(); }
    bool Wait(DWORD timeoutMs) const { return WaitForSingleObject(event_.Get(), timeoutMs) == WAIT_OBJECT_0; }
    void Set() const { SetEvent(event_.Get()); }

private:
    std::string name_;
    quarn::UniqueHandle event_;
};

}  // namespace quarntest
