#include "quarn/lifecycle.h"

#include "common/constants.h"
#include "common/process_slot.h"
#include "common/unique_resource.h"
#include "device/access_lock.h"
#include "pump/pump.h"
#include "pump/ring.h"
#include "quarn/quit_hook_entry.h"

#include <windows.h>

#include <atomic>

namespace quarn {
namespace {

// The process-wide slots of the lifecycle.
ProcessSlot<UniqueHook> QuitHookHandle;
// The hook's own copy of its handle, for CallNextHookEx while an unload on
// another thread removes the hook.
std::atomic<HHOOK> NextHook{nullptr};
DWORD LoadingThread = 0;
// Set by an unload before it waits for the hook's calls: a call that finds
// it set only passes the message on.
std::atomic<bool> Unloading{false};

// The last resort, for a pump or a hook call that must still run this
// library's code after the unload: the library stays mapped for as long as
// the process lives. It holds on loaders that look at the module's count
// again after its detach notification, as Wine's does; a loader that has
// unlinked the module before it calls the detach unmaps it all the same.
void KeepLibraryMapped()
{
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&KeepLibraryMapped), &self);
}

enum class HookCalls { kNone, kOnThisThread, kStillUnderWay };

// Lets the hook's calls under way leave the library. Only the loading thread
// runs the hook: when that is this thread, its calls are further up this
// very stack (the host unloads from inside its own hook chain).
HookCalls LetQuitHookCallsLeave()
{
    Unloading = true;
    if (QuitHookCallsUnderWay() == 0)
        return HookCalls::kNone;
    if (GetCurrentThreadId() == LoadingThread)
        return HookCalls::kOnThisThread;
    const ULONGLONG deadline = GetTickCount64() + kQuitHookLeaveWait;
    while (QuitHookCallsUnderWay() > 0) {
        if (GetTickCount64() >= deadline)
            return HookCalls::kStillUnderWay;
        Sleep(1);
    }
    return HookCalls::kNone;
}

}  // namespace

}  // namespace quarn

using namespace quarn;

// Passes every message on first, then stops the pump at WM_QUIT. The message
// alone counts: a WM_QUIT that is only peeked at (PM_NOREMOVE) stops the pump
// as well. The exports keep working without it.
extern "C" LRESULT CALLBACK QuitHookBody(int code, WPARAM wParam, LPARAM lParam)
{
    const LRESULT result = CallNextHookEx(NextHook.load(), code, wParam, lParam);
    if (Unloading.load() || reinterpret_cast<const MSG*>(lParam)->message != WM_QUIT)
        return result;
    StopPump(kQuitHookWait);
    return result;
}

namespace quarn {

void LibraryAttach()
{
    // Nothing here is examined: a failed creation leaves its slot empty and
    // the rest goes on; the exports report their own failures.
    //
    // A pump that an unload had to leave running keeps the ring and the lock
    // it uses, and this library's image, which the loader then attaches
    // again at a later load: they stay as they are while such a pump runs,
    // and this load's pump waits for the ring as any follower does.
    if (CloseEndedRuns()) {
        RingAttach();
        CreateAccessLock();
    }
    Unloading = false;
    LoadingThread = GetCurrentThreadId();
    PrepareQuitHookEntry();
    QuitHookHandle->Reset(SetWindowsHookExA(WH_GETMESSAGE, QuitHookEntry, nullptr, LoadingThread));
    NextHook = QuitHookHandle->Get();
    StartPump();
}

void LibraryDetach(bool processEnding)
{
    if (processEnding) {
        // Every other thread of the process has ended, the pump among them,
        // and the process's end closes what is open: nothing to wait for. A
        // lock that one of them held is freed for the other processes.
        ReleaseAccessLockOfEndedHolder(true);
        return;
    }

    QuitHookHandle->Reset();
    switch (LetQuitHookCallsLeave()) {
    case HookCalls::kNone:
        break;
    case HookCalls::kOnThisThread:
        KeepLibraryMapped();  // this thread returns into it
        break;
    case HookCalls::kStillUnderWay:
        // It may still be stopping the pump: everything stays as it is.
        KeepLibraryMapped();
        return;
    }

    StopPump(kPumpDoneWait);
    ClosePump();
    ReleaseAccessLockOfEndedHolder(false);

    // A pump that was left running (by this stop or by an earlier one of
    // WM_QUIT) still runs this library's code, and uses the lock and the
    // ring: all of them stay.
    if (!CloseEndedRuns()) {
        KeepLibraryMapped();
        return;
    }
    CloseAccessLock();
    RingDetach();
}

}  // namespace quarn
