/*
 * Runs the library's exports through one timing wrapper and turns what is left behind by a failure
 * into words. The wrapper marks the caller's slot as busy, makes the call, and keeps its result,
 * last error and duration together in a CallResult. The cause functions judge from the last error
 * and the duration alone and never look at the result, so they make sense only after the caller
 * has found a failure. The log keeps just the newest failure and a running count, under a mutex so
 * that one thread can record while another reads.
 */
#include "tools/panel/device_calls.h"

#include "quarn.h"

#include <cwchar>

namespace qp {

namespace {

// Runs one export in slot. The last error is cleared before, so that what
// is found after a failure was left by this call.
template <typename Export>
CallResult Timed(CallSlot& slot, const wchar_t* name, Export call)
{
    // The last error is read straight after the call, before the slot is closed, so that nothing
    // run in between can replace it. It is kept after a success too.
    CallResult out;
    slot.Begin(name);
    SetLastError(ERROR_SUCCESS);
    out.result = call();
    out.lastError = GetLastError();
    out.tookMs = slot.End();
    return out;
}

}  // namespace

std::wstring ErrorText(DWORD error)
{
    // With ALLOCATE_BUFFER the system allocates the text and stores its address here, hence the
    // cast and the LocalFree below. IGNORE_INSERTS is needed because no arguments are passed for
    // messages that hold placeholders such as %1.
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring out = L"error " + std::to_wstring(error);
    if (length > 0 && text != nullptr) {
        std::wstring message(text, length);
        // System messages end in a full stop and a line break. Cutting them gives "error 5 (Access
        // is denied)", which callers can put inside a sentence of their own.
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                                    message.back() == L'.'))
            message.pop_back();
        out += L" (" + message + L")";
    }
    if (text != nullptr)
        LocalFree(text);
    return out;
}

// The library names the cause in the thread's last error (quarn.h); a
// call that took the lock's whole wait timed out on it, also with a library
// that leaves no error (a little slack covers the timer's grain).
bool TimedOutOnTheLock(const CallResult& call)
{
    // With no error left, 19750 ms counts as a timeout (19750 + 250 = 20000) and 19749 ms does
    // not. Any other error code rules a timeout out, however long the call took.
    return call.lastError == ERROR_TIMEOUT || (call.lastError == ERROR_SUCCESS && call.tookMs + 250 >= kLockTimeoutMs);
}

std::wstring CauseOf(const CallResult& call)
{
    // Tested before the switch, because a timeout that left no error would otherwise be reported
    // as having no reason.
    if (TimedOutOnTheLock(call))
        return L"the device lock was not free for 20 s; the library freed it by force and showed its error box";
    switch (call.lastError) {
    case ERROR_SUCCESS: return L"the library gave no reason";
    case ERROR_FILE_NOT_FOUND: return L"the device's driver cannot be reached (error 2: unplugged, or no driver)";
    case ERROR_INVALID_DATA: return L"the device answered every attempt with no bytes (error 13)";
    default: return L"the device failed the request: " + ErrorText(call.lastError);
    }
}

std::wstring BriefCauseOf(const CallResult& call)
{
    if (TimedOutOnTheLock(call))
        return L"lock not free for 20 s";
    switch (call.lastError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED: return L"no driver (unplugged?)";
    case ERROR_INVALID_DATA: return L"no reply bytes";
    default: return L"error " + std::to_wstring(call.lastError);
    }
}

void FailureLog::Record(const std::wstring& what, const CallResult& call) { RecordText(what, CauseOf(call)); }

void FailureLog::RecordText(const std::wstring& what, const std::wstring& cause)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t stamp[16];
    std::swprintf(stamp, 16, L"%02u:%02u:%02u ", now.wHour, now.wMinute, now.wSecond);
    // The text and the count change under one lock, so that Last hands out a pair that belongs
    // together.
    std::lock_guard guard(lock_);
    last_ = stamp + what + L": " + cause;
    ++count_;
}

std::wstring FailureLog::Last(unsigned long* count) const
{
    std::lock_guard guard(lock_);
    *count = count_;
    return last_;
}

CallResult CallPorts(CallSlot& slot, std::uint8_t (&ports)[3], std::uint8_t* mask)
{
    // Capturing by reference works here because Timed runs the lambda before it returns.
    return Timed(slot, L"DoGetInDataPorts", [&] { return DoGetInDataPorts(&ports[0], &ports[1], &ports[2], mask); });
}

CallResult CallEepromRead(CallSlot& slot, unsigned address, std::uint8_t* value)
{
    // The export takes 16 bits, so the address must be below 0x10000; a larger one would wrap to a
    // low address.
    return Timed(slot, L"DoEEPROMRead",
                 [&] { return DoEEPROMRead(static_cast<unsigned short>(address), value); });
}

CallResult CallEepromWrite(CallSlot& slot, unsigned address, std::uint8_t value)
{
    return Timed(slot, L"DoEEPROMWrite",
                 [&] { return DoEEPROMWrite(static_cast<unsigned short>(address), value); });
}

CallResult CallTestDriver(CallSlot& slot)
{
    return Timed(slot, L"TestDriver", [] { return TestDriver(); });
}

}  // namespace qp
