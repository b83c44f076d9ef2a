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

bool Acquired(DWORD waitResult)
{
    switch (waitResult) {
    case WAIT_OBJECT_0:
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
    return Acquired(WaitForSingleObject(AccessLock->Get(), AccessLockTimeout));
}

bool AcquireAccessLockUnlessStopped(void* stop)
{
    const HANDLE waits[] = {AccessLock->Get(), stop};
    return Acquired(WaitForMultipleObjects(2, waits, FALSE, AccessLockTimeout));
}

void ReleaseAccessLock()
{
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

void DismissErrorBoxOf(unsigned long threadId)
{
    if (ErrorBoxShowing)
        EnumThreadWindows(threadId, DismissIfErrorBox, 0);
}

}  // namespace quarn
