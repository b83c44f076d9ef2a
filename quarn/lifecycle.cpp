// What runs when the library is loaded and unloaded, and the hook that stops
// the receive pump when the loading thread retrieves WM_QUIT.
//
// Whether an unload leaves the library mapped is decided here and nowhere
// else, from what may still run this library's code once the unload returns:
//
// | the hook's stop at WM_QUIT          | this load's pump                    | the unload                                   |
// |-------------------------------------|-------------------------------------|----------------------------------------------|
// | not under way (or no hook)          | ended, or never begun in the view   | closes everything; the image goes            |
// | not under way (or no hook)          | still running, or to begin in image | keeps the lock, the ring and the image       |
// | still under way after the bound     | stopped as above, either way        | keeps the pump's run, lock, ring and image   |
//
// A hook call for any other message, or one that the platform began before
// the unload disarmed the hook, runs only the code of the stub view
// (common/stub_view.h), which stays for the process: it never keeps the
// image. The pump is told to stop and waited for in every row: no unload
// leaves a pump that nothing stops. Keeping the image is a pin taken inside
// the process-detach notification: Wine's loader looks at the module's count
// again after the notification and keeps the image; Windows' loader is not
// documented to, and one that does not unmaps it all the same (README,
// "Loading and unloading").
#include "quarn/lifecycle.h"

#include "common/constants.h"
#include "common/platform_stubs.h"
#include "common/process_slot.h"
#include "common/stub_view.h"
#include "common/unique_resource.h"
#include "lock/access_lock.h"
#include "pump/pump.h"
#include "pump/ring.h"

#include <windows.h>

namespace quarn {
namespace {

// The process-wide slots of the lifecycle.
constinit ProcessSlot<UniqueHook> QuitHookHandle;
// The hook's state in the stub view; null without a view (no hook then).
constinit QuitHookState* Hook = nullptr;
// Set once an unload has pinned the image. Never cleared: a pinned image
// stays for the life of the process, and its later loads see it.
constinit bool ImagePinned = false;
// An unload left this load's run to a stop of the hook that was still under
// way; a later load closes the run once that stop has left.
constinit bool RunLeftToTheHook = false;

// The last resort, for code of this library that may still run after the
// unload: the library stays mapped for as long as the process lives.
void KeepLibraryMapped()
{
    ImagePinned = true;
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&KeepLibraryMapped), &self);
}

// WM_QUIT on the loading thread, called by the hook's entry in the view
// while the hook is armed and the call is counted: stops the pump, briefly.
// The exports keep working without it; a pump that does not end within the
// wait is waited for again by the unload.
void WINAPI QuitStop()
{
    TellPumpToStop(kQuitHookWait);
}

void InstallQuitHook()
{
    Hook = InStubView(&QuarnQuitHookState);
    if (Hook == nullptr)
        return;  // no hook where its entry would have to lie in the image
    InterlockedExchange(&Hook->Armed, 0);
    Hook->ThreadIdRoutine = &GetCurrentThreadId;
    Hook->LoadingThread = GetCurrentThreadId();
    Hook->CallNextHookExRoutine = &CallNextHookEx;
    Hook->Stop = &QuitStop;
    const auto entry = reinterpret_cast<HOOKPROC>(InStubView(reinterpret_cast<void*>(&QuarnQuitHookEntry)));
    QuitHookHandle->Reset(SetWindowsHookExA(WH_GETMESSAGE, entry, nullptr, Hook->LoadingThread));
    Hook->Next = QuitHookHandle->Get();
}

// Removes the hook and lets a stop that runs in it leave the image. A call
// that counts itself after the disarm sees it and runs nothing of the
// image; one counted before is waited for: it only stops the pump
// (bounded by kQuitHookWait). False when it is still under way after
// kQuitHookLeaveWait: the loading thread is held there (suspended).
bool DisarmQuitHook()
{
    QuitHookHandle->Reset();
    if (Hook == nullptr)
        return true;
    InterlockedExchange(&Hook->Armed, 0);  // before the count is read
    const ULONGLONG deadline = GetTickCount64() + kQuitHookLeaveWait;
    while (InterlockedCompareExchange(&Hook->Calls, 0, 0) > 0) {
        // This unload inside that very stop cannot be: the stop runs no
        // host code.
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(1);
    }
    return true;
}

}  // namespace

void LibraryAttach()
{
    // Nothing here is examined: a failed creation leaves its slot empty and
    // the rest goes on; the exports report their own failures.
    if (RunLeftToTheHook && Hook != nullptr && InterlockedCompareExchange(&Hook->Calls, 0, 0) == 0) {
        RunLeftToTheHook = false;
        ClosePump();
    }
    // A pump that an unload had to leave running keeps the ring and the lock
    // it uses, and this library's image, which the loader then attaches
    // again at a later load: they stay as they are while such a pump runs,
    // and this load's pump waits for the ring as any follower does.
    if (!RunLeftToTheHook && CloseEndedRuns()) {
        RingAttach();
        CreateAccessLock();
    }
    // On a pinned image the loader never calls the detach of this load: a
    // pump started now would outlive every unload. The exports work
    // without one.
    if (ImagePinned)
        return;
    AttachStubView();
    InstallQuitHook();
    StartPump();
    if (Hook != nullptr)
        InterlockedExchange(&Hook->Armed, 1);
}

void LibraryDetach(bool processEnding)
{
    if (processEnding) {
        // Every other thread of the process has ended, the pump among them,
        // and the process's end closes what is open: nothing to wait for. A
        // lock that one of them held is freed for the other processes, which
        // may have no waiter now to find its abandoned owner mutex.
        FreeAccessLockAtProcessEnd();
        return;
    }

    const bool hookLeft = DisarmQuitHook();
    // Waits again for a pump that WM_QUIT's short stop did not see end.
    StopPump(kPumpDoneWait);
    if (!hookLeft) {
        // The loading thread is still inside the hook's stop, which uses
        // this load's run: it stays, and with it the lock, the ring and the
        // image. The pump has been stopped all the same.
        RunLeftToTheHook = true;
        KeepLibraryMapped();
        return;
    }
    ClosePump();

    // A pump that was left running still runs this library's code, and uses
    // the lock and the ring: all of them stay.
    if (!CloseEndedRuns()) {
        KeepLibraryMapped();
        return;
    }
    CloseAccessLock();
    RingDetach();
}

}  // namespace quarn
