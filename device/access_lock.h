// The access lock: one named auto-reset event that serialises device
// requests across every thread of every process that loads the library.
// Signalled means free. It has no owner, so anyone may set it: a caller that
// cannot take it within AccessLockTimeout frees it by force and tells the
// user in an error box.
#pragma once

#include <windows.h>

namespace quarn {

// Creates the event, free, or opens the existing one without changing its
// state. Run once at load.
void CreateAccessLock();
// Run once at unload.
void CloseAccessLock();
// At unload or at the end of the process: a thread of this process that
// took the lock and is gone (ended, or ended with the process) can no
// longer release it, so it is released here. processEnding: every other
// thread of the process has ended already.
void ReleaseAccessLockOfEndedHolder(bool processEnding);

// True when the lock was taken. False after a time-out (the lock has then
// been freed by force and the error box shown, unless this process already
// shows one) or when the wait failed outright; the caller then sends nothing
// and does not release.
bool AcquireAccessLock();
// The same, but the wait also ends, with false and without the error box,
// when stop is set: the receive pump must not outlive an unload in it.
bool AcquireAccessLockUnlessStopped(HANDLE stop);
void ReleaseAccessLock();

// The forced release and the error box of a time-out.
void ReportConcurrencyError();

// Closes an error box that the given thread shows, as if the user had
// pressed OK. Used to stop the receive pump, which may be showing one.
void DismissErrorBoxOf(DWORD threadId);

// Holds the lock for a scope: released at the end of the scope if it was taken.
class AccessLockScope {
public:
    AccessLockScope() : held_(AcquireAccessLock()) {}
    ~AccessLockScope()
    {
        if (held_)
            ReleaseAccessLock();
    }
    AccessLockScope(const AccessLockScope&) = delete;
    AccessLockScope& operator=(const AccessLockScope&) = delete;

    explicit operator bool() const { return held_; }

private:
    bool held_;
};

}  // namespace quarn
