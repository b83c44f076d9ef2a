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
DWORD LoadingThread = 0;
// The loading thread, to tell a call of the hook that is still under way
// from one whose thread has ended inside it.
ProcessSlot<UniqueHandle> LoadingThreadHandle;
// Set by an unload before it waits for the hook's calls: a call that finds
// it set only passes the message on.
std::atomic<bool> Unloading{false};
// Set once an unload has pinned the image. They are never cleared: a pinned
// image stays for the life of the process, and its later loads see them.
bool ImagePinned = false;
// ... and left everything as it was, for a call of the hook still inside
// the library's code: this load's pump, the ring and the lock stay in use.
bool LeftAsItWas = false;

// The last resort, for a pump or a call of the hook that must still run
// this library's code after the unload: the library stays mapped for as
// long as the process lives. Taken inside the process-detach notification,
// it holds on loaders that look at the module's count again after the
// notification, as Wine's does; Windows' loader is not documented to, and
// one that does not unmaps the image all the same.
void KeepLibraryMapped()
{
    ImagePinned = true;
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&KeepLibraryMapped), &self);
}

bool LoadingThreadEnded()
{
    return *LoadingThreadHandle && WaitForSingleObject(LoadingThreadHandle->Get(), 0) == WAIT_OBJECT_0;
}

// Lets a call of the hook that is under way leave the library's code. Such
// a call runs only the hook's body on the loading thread (its stop of the
// pump is bounded by kQuitHookWait) and then leaves for good, before the
// later hooks run: it is waited for. True once no call is inside the
// library, or its thread has ended there; false when the loading thread is
// held inside the hook (suspended) past the wait, or when this unload runs
// inside that very call, which runs no host code and so cannot unload.
bool LetQuitHookCallsLeave()
{
    Unloading = true;
    const ULONGLONG deadline = GetTickCount64() + kQuitHookLeaveWait;
    while (QuitHookCallsUnderWay() > 0) {
        if (LoadingThreadEnded())
            return true;
        if (GetCurrentThreadId() == LoadingThread || GetTickCount64() >= deadline)
            return false;
        Sleep(1);
    }
    return true;
}

}  // namespace

}  // namespace quarn

using namespace quarn;

// Stops the pump at WM_QUIT, briefly; the entry then passes every message
// on. The message alone counts: a WM_QUIT that is only peeked at
// (PM_NOREMOVE) stops the pump as well. The exports keep working without
// it. A pump that does not end within the wait is waited for again by the
// unload.
extern "C" void WINAPI QuitHookBody(LPARAM lParam)
{
    if (reinterpret_cast<const MSG*>(lParam)->message != WM_QUIT)
        return;
    // Looked at after the entry has counted this call, as an unload sets it
    // before it looks at the count: one of the two sees the other.
    if (!Unloading.load())
        StopPump(kQuitHookWait);
}

namespace quarn {

void LibraryAttach()
{
    if (LeftAsItWas)
        return;  // the exports use the lock as it was left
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
    // On a pinned image the loader never calls the detach of this load: a
    // pump started now would outlive every unload. The exports work
    // without one.
    if (ImagePinned)
        return;
    Unloading = false;
    LoadingThread = GetCurrentThreadId();
    LoadingThreadHandle->Reset(OpenThread(SYNCHRONIZE, FALSE, LoadingThread));
    QuitHookHandle->Reset(SetWindowsHookExA(WH_GETMESSAGE, QuitHookEntry, nullptr, LoadingThread));
    SetQuitHookNext(QuitHookHandle->Get());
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
    if (!LetQuitHookCallsLeave()) {
        // The loading thread is still inside the hook's code: everything
        // stays as it is.
        LeftAsItWas = true;
        KeepLibraryMapped();
        return;
    }
    LoadingThreadHandle->Reset();

    // Waits again for a pump that WM_QUIT's short stop did not see end.
    StopPump(kPumpDoneWait);
    ClosePump();
    ReleaseAccessLockOfEndedHolder(false);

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
