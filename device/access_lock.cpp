#include "device/access_lock.h"

#include "common/constants.h"
#include "common/process_slot.h"
#include "common/unique_resource.h"

#include <atomic>
#include <cstring>

namespace quarn {
namespace {

// The process-wide slots of the lock.
ProcessSlot<UniqueHandle> AccessLock;
// True while a thread of this process shows the error box.
std::atomic<bool> ErrorBoxShowing{false};
// The thread of this process that took the lock and has not yet released
// it; 0 when none. Set right after a take and cleared right before the
// release, so that an unload or the end of the process can tell a lock that
// one of its threads will never release.
std::atomic<DWORD> AccessLockHolder{0};

}  // namespace

void CreateAccessLock()
{
    // Auto-reset, initially free. When another process created the event
    // already, this opens it and its state stays as it is.
    AccessLock->Reset(CreateEventA(nullptr, FALSE, TRUE, kAccessLockName));
}

void CloseAccessLock()
{
    AccessLock->Reset();
}

namespace {

bool ThreadHasEnded(DWORD threadId)
{
    UniqueHandle thread(OpenThread(SYNCHRONIZE, FALSE, threadId));
    return !thread || WaitForSingleObject(thread.Get(), 0) == WAIT_OBJECT_0;
}

}  // namespace

void ReleaseAccessLockOfEndedHolder(bool processEnding)
{
    DWORD holder = AccessLockHolder.load();
    if (holder == 0 || holder == GetCurrentThreadId() || !(processEnding || ThreadHasEnded(holder)))
        return;
    if (AccessLockHolder.compare_exchange_strong(holder, 0))
        SetEvent(AccessLock->Get());
}

namespace {

// The outcome of a wait for the lock: taken, or not (after a time-out the
// lock is freed by force and the user told, in ReportConcurrencyError).
bool TakenOrTimeOutReported(DWORD waitResult)
{
    switch (waitResult) {
    case WAIT_OBJECT_0:
        AccessLockHolder.store(GetCurrentThreadId());
        return true;
    case WAIT_TIMEOUT:
        ReportConcurrencyError();
        return false;
    default:
        // A stop, or no usable lock (it could not be created at load): fail
        // rather than go on without mutual exclusion.
        return false;
    }
}

// Only the class is compared: reading another thread's window text sends it
// a message, which a thread held by the loader would never answer. The
// thread whose boxes are dismissed shows no other dialog.
BOOL CALLBACK DismissIfErrorBox(HWND window, LPARAM)
{
    char name[16] = {};
    if (GetClassNameA(window, name, sizeof(name)) && std::strcmp(name, "#32770") == 0)
        PostMessageA(window, WM_COMMAND, IDOK, 0);
    return TRUE;
}

}  // namespace

bool AcquireAccessLock()
{
    return TakenOrTimeOutReported(WaitForSingleObject(AccessLock->Get(), AccessLockTimeout));
}

bool AcquireAccessLockUnlessStopped(HANDLE stop)
{
    const HANDLE waits[] = {AccessLock->Get(), stop};
    return TakenOrTimeOutReported(WaitForMultipleObjects(2, waits, FALSE, AccessLockTimeout));
}

void ReleaseAccessLock()
{
    // Cleared only when this thread's take is the one marked: after a
    // forced release another thread may have taken it since.
    DWORD self = GetCurrentThreadId();
    AccessLockHolder.compare_exchange_strong(self, 0);
    SetEvent(AccessLock->Get());
}

void ReportConcurrencyError()
{
    SetEvent(AccessLock->Get());  // free again, whoever held it

    // Test and set in one step: of threads that time out together, one shows
    // the box and the others return at once.
    if (ErrorBoxShowing.exchange(true))
        return;
    MessageBoxA(nullptr, kErrorBoxText, kErrorBoxCaption, kErrorBoxStyle);
    ErrorBoxShowing = false;
}

void DismissErrorBoxOf(DWORD threadId)
{
    if (ErrorBoxShowing)
        EnumThreadWindows(threadId, DismissIfErrorBox, 0);
}

}  // namespace quarn
