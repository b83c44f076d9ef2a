// The panel's one way into quarn.dll: every export is called here, on a
// worker thread, never on the window's thread. Each call is timed while it
// runs (so the window can show a call that waits on the device lock) and
// each failure is kept with its cause for the status strip.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qp {

// The library's lock wait (its contract): a call that took this long
// waited for the lock until the library freed it by force.
constexpr ULONGLONG kLockTimeoutMs = 20000;

// What one worker thread is calling now. Written by its thread, read by
// the window's timer.
class CallSlot {
public:
    void Begin(const wchar_t* name)
    {
        name_.store(name, std::memory_order_relaxed);
        since_.store(GetTickCount64(), std::memory_order_release);
    }
    ULONGLONG End()
    {
        const ULONGLONG took = GetTickCount64() - since_.load(std::memory_order_relaxed);
        since_.store(0, std::memory_order_release);
        return took;
    }
    // How long the call under way has run (0: none), and its name.
    ULONGLONG Running(const wchar_t** name) const
    {
        const ULONGLONG since = since_.load(std::memory_order_acquire);
        *name = name_.load(std::memory_order_relaxed);
        return since == 0 ? 0 : GetTickCount64() - since;
    }

private:
    std::atomic<ULONGLONG> since_{0};
    std::atomic<const wchar_t*> name_{nullptr};
};

struct CallResult {
    int result = 0;
    DWORD lastError = 0;  // the thread's last error after the call: the library's cause of a failure
    ULONGLONG tookMs = 0;
};

// The last failure, for the status strip.
class FailureLog {
public:
    void Record(const std::wstring& what, const CallResult& call);
    void RecordText(const std::wstring& what, const std::wstring& cause);
    // "HH:MM:SS what: cause", or empty; the count of failures so far.
    std::wstring Last(unsigned long* count) const;

private:
    mutable std::mutex lock_;
    std::wstring last_;
    unsigned long count_ = 0;
};

// Why a call failed, in words, from the thread's last error that the
// library leaves after a failure (quarn.h lists them), or from the time the
// call took where it leaves none.
std::wstring CauseOf(const CallResult& call);
// The same in a few words, for a line beside the values it leaves unknown.
std::wstring BriefCauseOf(const CallResult& call);

// The text of a Win32 error code.
std::wstring ErrorText(DWORD error);

// The exports, each timed in slot. Every pointer argument is the caller's.
CallResult CallPorts(CallSlot& slot, std::uint8_t (&ports)[3], std::uint8_t* mask);
CallResult CallEepromRead(CallSlot& slot, unsigned address, std::uint8_t* value);
CallResult CallEepromWrite(CallSlot& slot, unsigned address, std::uint8_t value);
CallResult CallTestDriver(CallSlot& slot);

}  // namespace qp
