#include "quarn/lifecycle.h"

#include "common/constants.h"
#include "common/process_slot.h"
#include "common/unique_resource.h"
#include "device/access_lock.h"
#include "pump/pump.h"
#include "pump/ring.h"

#include <windows.h>

#include <atomic>

namespace quarn {
namespace {

// The process-wide slots of the lifecycle.
ProcessSlot<UniqueHook> QuitHookHandle;
ProcessSlot<UniqueHandle> PumpThreadHandle;
// Set by whichever of QuitHook and LibraryDetach stops the pump; the other
// then leaves the pump alone.
std::atomic<bool> PumpStopClaimed{false};
// Set when a stop found the pump still running after its waits: what it
// uses must then stay open and mapped.
std::atomic<bool> PumpMayStillRun{false};
// QuitHook calls under way, which an unload on another thread waits out.
std::atomic<int> QuitHookCalls{0};

// Stops the pump and closes its thread handle, waiting up to limitMs for a
// pump that has begun. One that has not begun is kept from ever running this
// library's code: under an unload it could not begin before the loader lets
// go, so waiting for it would only use up the limit.
void StopPumpThread(DWORD limitMs, LoaderLock loader)
{
    SignalPumpStop();
    if (!*PumpThreadHandle) {
        FreePumpStart();
        return;
    }
    const HANDLE thread = PumpThreadHandle->Get();
    bool ended = CancelPumpBeforeItBegins();
    if (!ended && WaitForPumpEnd(thread, limitMs, loader)) {
        ended = true;
        WaitForSingleObject(thread, kPumpThreadAfterDone);  // lets it leave this library's code
        FreePumpStart();
    }
    PumpMayStillRun = !ended;
    PumpThreadHandle->Reset();
}

LRESULT CALLBACK QuitHook(int code, WPARAM wParam, LPARAM lParam)
{
    ++QuitHookCalls;
    const LRESULT result = CallNextHookEx(QuitHookHandle->Get(), code, wParam, lParam);
    // The message alone counts: a WM_QUIT that is only peeked at (PM_NOREMOVE)
    // stops the pump as well.
    if (reinterpret_cast<const MSG*>(lParam)->message == WM_QUIT) {
        if (!PumpStopClaimed.exchange(true))
            StopPumpThread(kQuitHookWait, LoaderLock::kFree);
        else if (!PumpMayStillRun)
            SignalPumpStop();  // a later WM_QUIT only sets the stop again
    }
    --QuitHookCalls;
    return result;
}

// A QuitHook running on the loading thread while another thread unloads may
// be stopping the pump; its own waits are bounded.
bool WaitOutQuitHook()
{
    const ULONGLONG deadline = GetTickCount64() + kQuitHookWait + kPumpDoneWait;
    while (QuitHookCalls.load() > 0) {
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(kPumpWaitSlice);
    }
    return true;
}

// Keeps this library's code mapped for a pump that may still run it.
void PinLibrary()
{
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&PinLibrary), &self);
}

// Everything the pump used and attach created, once no pump uses it.
void CloseWhatThePumpUsed()
{
    FreePumpStart();
    ClosePumpEvents();
    CloseAccessLock();
    RingDetach();
}

// An unload that found the pump still running left it all it uses, and this
// library pinned; the loader attaches the same image again at a later load.
// Once that pump has ended, what it was left is closed and the load starts
// afresh. While it still runs, the load starts nothing: a second pump would
// write the ring beside it, and new objects in the slots would pull the old
// ones from under it. The exports then use the access lock it was left.
bool TakeBackWhatAnUnloadLeft()
{
    if (!PumpMayStillRun)
        return true;
    if (QuitHookCalls.load() > 0 || !PumpHasEnded())
        return false;
    PumpMayStillRun = false;
    CloseWhatThePumpUsed();
    return true;
}

}  // namespace

// The multimedia timer's own thread lives in winmm and outlasts the last
// timer; winmm therefore stays loaded for the life of the process rather
// than go with this library, from under that thread.
void KeepTimerLibrary()
{
    HMODULE winmm = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "winmm.dll", &winmm);
}

void LibraryAttach()
{
    // Nothing here is examined: a failed creation leaves its slot empty and
    // the rest goes on; the exports report their own failures.
    KeepTimerLibrary();
    if (!TakeBackWhatAnUnloadLeft())
        return;
    PumpStopClaimed = false;
    RingAttach();
    CreateAccessLock();
    QuitHookHandle->Reset(SetWindowsHookExA(WH_GETMESSAGE, QuitHook, nullptr, GetCurrentThreadId()));
    CreatePumpEvents();
    PumpThreadHandle->Reset(StartPumpThread());
}

void LibraryDetach()
{
    QuitHookHandle->Reset();
    if (!WaitOutQuitHook())
        PumpMayStillRun = true;
    else if (!PumpStopClaimed.exchange(true))
        StopPumpThread(kPumpDoneWait, LoaderLock::kHeld);

    if (PumpMayStillRun) {
        // Closing or unmapping anything now would pull it from under the
        // pump: leave it all, and this library's code, to the end of the
        // process.
        PinLibrary();
        return;
    }
    CloseWhatThePumpUsed();
}

}  // namespace quarn
