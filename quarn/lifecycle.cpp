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
// QuitHook calls under way, which an unload on another thread waits out.
std::atomic<int> QuitHookCalls{0};

// Keeps this library's code mapped for a pump that may still run it.
void PinLibrary()
{
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&PinLibrary), &self);
}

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
    if (!ended) {
        // What it uses stays open, and this library's code mapped, for as
        // long as the process lives.
        LeavePumpRunning();
        PinLibrary();
    }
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
        else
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
    // An unload that had to leave its pump running left it the ring and the
    // lock, and kept this library's image for it; the loader attaches that
    // image again at a later load. They then stay as they are while such a
    // pump may still use them; the new pump waits for the ring as any
    // follower does.
    LeavePumpRunning();  // a run that an unload did not get to stop (a QuitHook still was)
    if (CloseEndedLeftPumps()) {
        RingAttach();
        CreateAccessLock();
    }
    PumpStopClaimed = false;
    QuitHookHandle->Reset(SetWindowsHookExA(WH_GETMESSAGE, QuitHook, nullptr, GetCurrentThreadId()));
    CreatePumpEvents();
    PumpThreadHandle->Reset(StartPumpThread());
}

void LibraryDetach()
{
    QuitHookHandle->Reset();
    if (!WaitOutQuitHook()) {
        // It may still be stopping the pump: everything stays as it is.
        PinLibrary();
        return;
    }
    if (!PumpStopClaimed.exchange(true))
        StopPumpThread(kPumpDoneWait, LoaderLock::kHeld);
    ClosePumpEvents();  // unless its pump was left running

    // Closing anything more now would pull it from under a pump that was
    // left running and still runs: the lock and the ring stay with it.
    if (!CloseEndedLeftPumps())
        return;
    CloseAccessLock();
    RingDetach();
}

}  // namespace quarn
