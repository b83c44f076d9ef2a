// The access lock: one named auto-reset event that serialises device
// requests across every thread of every process that loads the library.
// Signalled means free. The event has no owner, so anyone may set it: a
// caller that cannot take it within AccessLockTimeout frees it by force and
// tells the user in an error box.
//
// Beside the event, the library's takers wait for the current generation's
// owner mutex in the same wait (wait-all), and name themselves in the lock
// word (common/lock_record.h). The mutex lets the platform say when a
// holder ended holding the lock (the mutex is abandoned), at every instant
// of its take and of its release but one (between letting go of the mutex
// and setting the event, where the word's releasing mark and the holder's
// identity tell it). A lock whose holder ended is freed by the next waiter
// or probe that finds it; a holder whose lock was freed by force finds the
// word moved on, sends nothing more and sets nothing.
//
// An older library takes and sets the event alone: its holders exclude
// ours and ours exclude its, and to ours they are holders that name nobody.
#pragma once

#include "common/stop_signal.h"

#include <windows.h>

namespace quarn {

// Creates the event, free, or opens the existing one without changing its
// state, and maps the lock's record. Run once at load.
void CreateAccessLock();
// Run once at unload.
void CloseAccessLock();

// One hold of the lock: the generation and ticket it was named with, and the
// owner mutex it owns. Without a record (generation and ticket 0, no mutex)
// it is the event alone.
struct LockHold {
    ULONG Generation = 0;
    ULONG Ticket = 0;
    HANDLE Mutex = nullptr;
};

// Waits for the lock: true when this thread holds it (hold says how). False
// after a time-out (the lock has then been freed by force, unless it changed
// hands during the wait, and the error box shown, unless this process shows
// one already), when the wait failed outright, when this thread was granted
// the lock but could not name itself, or when stop (if given) was set; the
// caller then sends nothing and does not release. A wait for a stop ends
// without the error box: the receive pump must not outlive an unload in it.
bool AcquireAccessLock(const StopSignal* stop, LockHold& hold);
// Releases a hold. A hold that was freed by force meanwhile lets go of its
// mutex and leaves the event alone: the lock is no longer its to free.
void ReleaseAccessLock(const LockHold& hold);
// Whether the lock word still names this hold: looked at before each
// request, so that a holder freed by force sends at most the one request
// already past its look.
bool StillHoldsAccessLock(const LockHold& hold);

// At the end of the process (every other thread of it has ended): a lock
// that one of its threads held is freed for the other processes, which may
// have no waiter at the moment to find it.
void FreeAccessLockAtProcessEnd();

// The forced release and the error box of a time-out.
void ReportConcurrencyError();

// The driver probe's release: frees the lock when its holder no longer
// runs (its mutex abandoned, or it ended after it let go of the mutex), or
// when it is held with no holder of ours at it (an older library's holder),
// looked at twice a moment apart; a free lock stays free, and a live holder
// of ours keeps it. Never waits for the lock.
void FreeAccessLockOfGoneHolder();

// Closes an error box that the given thread shows, as if the user had
// pressed OK. Used to stop the receive pump, which may be showing one.
void DismissErrorBoxOf(DWORD threadId);

// Holds the lock for a scope: released at the end of the scope if it was taken.
class AccessLockScope {
public:
    explicit AccessLockScope(const StopSignal* stop = nullptr) : held_(AcquireAccessLock(stop, hold_)) {}
    ~AccessLockScope()
    {
        if (held_)
            ReleaseAccessLock(hold_);
    }
    AccessLockScope(const AccessLockScope&) = delete;
    AccessLockScope& operator=(const AccessLockScope&) = delete;

    explicit operator bool() const { return held_; }
    // Before each request: false once the lock has been taken from this
    // holder (or was never had).
    bool StillHeld() const { return held_ && StillHoldsAccessLock(hold_); }

private:
    LockHold hold_;
    bool held_;
};

}  // namespace quarn
