#include "device/access_lock.h"

#include "common/constants.h"
#include "common/unique_resource.h"

#include <atomic>

namespace quarn {
namespace {

// The process-wide slots of the lock.
UniqueHandle AccessLock;
// True while a thread of this process shows the error box.
std::atomic<bool> ErrorBoxShowing{false};

}  // namespace

void CreateAccessLock()
{
    // Auto-reset, initially free. When another process created the event
    // already, this opens it and its state stays as it is.
    AccessLock.Reset(CreateEventA(nullptr, FALSE, TRUE, kAccessLockName));
}

void CloseAccessLock()
{
    AccessLock.Reset();
}

bool AcquireAccessLock()
{
    switch (WaitForSingleObject(AccessLock.Get(), AccessLockTimeout)) {
    case WAIT_OBJECT_0:
        return true;
    case WAIT_TIMEOUT:
        ReportConcurrencyError();
        return false;
    default:
        // No usable lock (it could not be created at load): fail rather than
        // go on without mutual exclusion.
        return false;
    }
}

void ReleaseAccessLock()
{
    SetEvent(AccessLock.Get());
}

void ReportConcurrencyError()
{
    SetEvent(AccessLock.Get());  // free again, whoever held it

    // Test and set in one step: of threads that time out together, one shows
    // the box and the others return at once.
    if (ErrorBoxShowing.exchange(true))
        return;
    MessageBoxA(nullptr, kErrorBoxText, kErrorBoxCaption, kErrorBoxStyle);
    ErrorBoxShowing = false;
}

}  // namespace quarn
