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

// Set by a call of the hook while it stops the pump: an unload on another
// thread lets that stop finish before it acts on the pump itself.
std::atomic<bool> QuitStopUnderWay{false};

enum class HookCalls {
    kNone,             // no call of the hook is under way
    kWillReturnHere,   // a call is further up some stack and will still return into the library
    kStillStopping,    // a call is still stopping the pump
};

// Lets the hook's calls under way leave the library, or at least finish
// whatever they do with the pump. Only the loading thread runs the hook: when
// that is this thread, its calls are further up this very stack (the host
// unloads from inside its own hook chain). A call on the loading thread that
// is not stopping the pump is only waiting for the hooks after it (a host's
// hook may take any time, or its thread may have been ended there): it is
// not waited for, and it only passes the message back once it returns.
HookCalls LetQuitHookCallsLeave()
{
    Unloading = true;
    if (QuitHookCallsUnderWay() == 0)
        return HookCalls::kNone;
    if (GetCurrentThreadId() == LoadingThread)
        return HookCalls::kWillReturnHere;
    const ULONGLONG stopDeadline = GetTickCount64() + kQuitHookLeaveWait;
    while (QuitStopUnderWay.load()) {
        if (GetTickCount64() >= stopDeadline)
            return HookCalls::kStillStopping;
        Sleep(1);
    }
    const ULONGLONG leaveDeadline = GetTickCount64() + kQuitHookReturnWait;
    while (QuitHookCallsUnderWay() > 0) {
        if (GetTickCount64() >= leaveDeadline)
            return HookCalls::kWillReturnHere;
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
    if (reinterpret_cast<const MSG*>(lParam)->message != WM_QUIT)
        return result;
    // Set before Unloading is looked at, as an unload sets Unloading before it
    // looks at this: one of the two sees the other.
    QuitStopUnderWay = true;
    if (!Unloading.load())
        StopPump(kQuitHookWait);
    QuitStopUnderWay = false;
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
    case HookCalls::kWillReturnHere:
        KeepLibraryMapped();  // the call returns into it
        break;
    case HookCalls::kStillStopping:
        // The pump is still being stopped: everything stays as it is.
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
