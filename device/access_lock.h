// The access lock: one named auto-reset event that serialises device
// requests across every thread of every process that loads the library.
// Signalled means free. The event has no owner, so anyone may set it: a
// caller that cannot take it within AccessLockTimeout frees it by force and
// tells the user in an error box.
//
// Beside the event, the library's holders name themselves in the holder
// record (holder_record.h). A waiter looks at the record between slices of
// its wait and takes the lock over from a holder whose thread no longer runs
// (killed with its process, or ended by TerminateThread), so that such a
// lock costs a few tens of milliseconds instead of the time-out and the box.
#pragma once

#include <windows.h>

namespace quarn {

// Creates the event, free, or opens the existing one without changing its
// state, and maps the holder record. Run once at load.
void CreateAccessLock();
// Run once at unload.
void CloseAccessLock();
// At unload or at the end of the process: a lock that the record says a
// thread of this process holds, and that thread is gone (ended, or ended
// with the process), is freed here for the other processes, without their
// having to find it. processEnding: every other thread of the process has
// ended already.
void ReleaseAccessLockOfEndedHolder(bool processEnding);

// Waits for the lock: true when this thread holds it, and then ticket is
// this hold's ticket in the holder record (0 when it could not be named
// there). False after a time-out (the lock has then been freed by force,
// unless the record shows that it changed hands during the wait or another
// waiter's time-out freed it first, and the error box shown, unless this
// process already shows one), when the
// wait failed outright, or when stop (if given) was set; the caller then
// sends nothing and does not release. The wait for a stop ends without the
// error box: the receive pump must not outlive an unload in it.
bool AcquireAccessLock(HANDLE stop, LONG& ticket);
// Releases a hold taken with that ticket. A hold whose record was cleared
// meanwhile (a waiter's time-out freed the lock by force) leaves the event
// alone: the lock is no longer this thread's to free.
void ReleaseAccessLock(LONG ticket);

// The forced release and the error box of a time-out.
void ReportConcurrencyError();
// The box alone: a time-out during which the lock changed hands (it is not
// stuck, and its holder now is not the one waited for) frees nothing.
void ShowConcurrencyErrorBox();

// The driver probe's release: frees the lock when it is held by a holder
// that no longer runs, or when no holder is named (an older library's
// holder), looked at twice a moment apart; a free lock stays free, and a
// live holder keeps it. Never waits for the lock.
void FreeAccessLockOfGoneHolder();

// Closes an error box that the given thread shows, as if the user had
// pressed OK. Used to stop the receive pump, which may be showing one.
void DismissErrorBoxOf(DWORD threadId);

// Holds the lock for a scope: released at the end of the scope if it was taken.
class AccessLockScope {
public:
    explicit AccessLockScope(HANDLE stop = nullptr) : held_(AcquireAccessLock(stop, ticket_)) {}
    ~AccessLockScope()
    {
        if (held_)
            ReleaseAccessLock(ticket_);
    }
    AccessLockScope(const AccessLockScope&) = delete;
    AccessLockScope& operator=(const AccessLockScope&) = delete;

    explicit operator bool() const { return held_; }

private:
    LONG ticket_ = 0;
    bool held_;
};

}  // namespace quarn
