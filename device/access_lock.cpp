#include "device/access_lock.h"

#include "common/constants.h"
#include "common/last_error.h"
#include "common/process_slot.h"
#include "common/unique_resource.h"
#include "device/holder_record.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace quarn {
namespace {

// The process-wide slots of the lock.
constinit ProcessSlot<UniqueHandle> AccessLock;
// True while a thread of this process shows the error box.
std::atomic<bool> ErrorBoxShowing{false};

}  // namespace

void CreateAccessLock()
{
    // Auto-reset, initially free. When another process created the event
    // already, this opens it and its state stays as it is.
    AccessLock->Reset(CreateEventA(nullptr, FALSE, TRUE, kAccessLockName));
    OpenHolderRecord();
}

void CloseAccessLock()
{
    CloseHolderRecord();
    AccessLock->Reset();
}

namespace {

// Frees the lock of the holder that record names, unless the record has
// changed since it was read: of the threads that find the same holder gone,
// one frees it.
void FreeFrom(const HolderRecord& holder)
{
    LockStageScope releasing(LockStage::kReleasing);  // between the clear and the set, nobody is named
    if (ClearHolder(holder.Ticket))
        SetEvent(AccessLock->Get());
}

// A lock held while its record names nobody (or a holder still naming
// itself): an older library's holder, or one of ours between its take and
// its record, or inside its release. Those of ours say so in the takers'
// table, however long the platform keeps them from running on. Such a lock
// is freed only when, over a pause long enough for every waiter's slice to
// run out, it still names nobody, no ticket was issued, and every thread of
// ours that is busy was waiting all along (its slices ran out); and by one
// thread alone (the claim moves the ticket counter on).
class NobodyNamedLook {
public:
    // The first look. False when it shows a thread of ours inside its
    // release already (the lock is about to be set), or, when endedReleasing is
    // asked for, no thread of ours that ended inside its release a moment
    // ago.
    bool Begin(const HolderRecord& holder, bool endedReleasing)
    {
        endedReleasing_ = endedReleasing;
        ticket_ = holder.Ticket;
        issued_ = HolderTicketsIssued();
        if (endedReleasing_ && !AnyTakerEndedReleasing())
            return false;
        first_ = TakersLook::Now();
        return !first_.AnyReleasing();
    }

    // The second look, a pause after the first: frees the lock when it has
    // stood still meanwhile. True when it did.
    bool FreeIfStillStuck() const
    {
        const HolderRecord again = ReadHolder();
        if (again.Ticket != ticket_)
            return false;
        const TakersLook second = TakersLook::Now();
        if (!second.OnlyWaitingSince(first_) || (endedReleasing_ && !AnyTakerEndedReleasing()) ||
            !ClaimForcedRelease(issued_))
            return false;
        if (again.Naming())
            ClearHolder(again.Ticket);  // a holder that ended while it named itself
        SetEvent(AccessLock->Get());
        return true;
    }

private:
    bool endedReleasing_ = false;
    LONG ticket_ = 0;
    LONG issued_ = 0;
    TakersLook first_;
};

}  // namespace

void ReleaseAccessLockOfEndedHolder(bool processEnding)
{
    const HolderRecord holder = ReadHolder();
    if (holder.NamesHolder() && !holder.Naming()) {
        if (holder.ProcessId != GetCurrentProcessId() || holder.IsThisThread())
            return;
        UniqueHandle thread;
        if (processEnding || HolderGone(holder, thread))
            FreeFrom(holder);
        return;
    }
    // Nobody named, and the process ends while one of its threads was taking
    // or releasing the lock: it may have been ended after it was granted the
    // event and before it named itself, or after its clear and before its
    // set. The probe's two looks tell whether the lock stands still with no
    // thread of ours at it; only then is it freed, as a probe frees it.
    if (!processEnding || !ThisProcessHadATakerAtWork())
        return;
    NobodyNamedLook look;
    if (!look.Begin(holder, false))
        return;
    Sleep(kSecondLookPause);
    look.FreeIfStillStuck();
}

namespace {

enum class SliceEnd { kTaken, kHolderEnded, kSliceOver, kStopped, kFailed };

// One slice of the wait: for the lock, the stop (if any) and the watched
// holder's thread (if any). The lock comes first, so that a lock set as the
// holder ends is taken as a plain release.
SliceEnd WaitSlice(HANDLE stop, const UniqueHandle& holderThread, DWORD ms)
{
    HANDLE waits[3] = {AccessLock->Get()};
    DWORD count = 1;
    DWORD stopIndex = MAXDWORD;
    DWORD holderIndex = MAXDWORD;
    if (stop != nullptr)
        waits[stopIndex = count++] = stop;
    if (holderThread)
        waits[holderIndex = count++] = holderThread.Get();
    const DWORD result =
        count == 1 ? WaitForSingleObject(waits[0], ms) : WaitForMultipleObjects(count, waits, FALSE, ms);
    if (result == WAIT_OBJECT_0)
        return SliceEnd::kTaken;
    if (result == WAIT_TIMEOUT)
        return SliceEnd::kSliceOver;
    if (stopIndex < count && result == WAIT_OBJECT_0 + stopIndex)
        return SliceEnd::kStopped;
    if (holderIndex < count && result == WAIT_OBJECT_0 + holderIndex)
        return SliceEnd::kHolderEnded;
    // No usable lock (it could not be created at load): fail rather than go
    // on without mutual exclusion.
    return SliceEnd::kFailed;
}

// What a waiter knows of the holder between its slices.
class HolderWatch {
public:
    // Looks at the record again. True when its holder is gone and this
    // thread has taken the lock over from it (ticket is then its own).
    bool TookOverFromGoneHolder(bool threadEnded, LONG& ticket)
    {
        const HolderRecord holder = ReadHolder();
        // This very thread (which waits for its own hold only by mistake):
        // only the time-out frees it.
        if (holder.IsThisThread()) {
            Forget();
            return false;
        }
        if (!holder.NamesHolder() || holder.Naming()) {
            Forget();
            FreeIfLeftByEndedReleaser(holder);
            return false;
        }
        nobodyNamedSince_ = 0;
        bool gone;
        if (holder.Ticket != watched_) {
            watched_ = holder.Ticket;
            gone = HolderGone(holder, thread_);
        } else {
            gone = threadEnded;
        }
        if (!gone)
            return false;
        Forget();
        ticket = TakeOverHolder(holder.Ticket);
        return ticket != 0;
    }

    const UniqueHandle& Thread() const { return thread_; }

private:
    // No holder named (an older library's, one of ours between its take and
    // its record or inside its release, or none), or one being named. A
    // waiter frees such a lock only when a thread of ours ended inside its
    // release (after its clear, before its set) a moment ago and nothing has
    // moved since: the probe's two looks, a pause apart, at the ends of this
    // wait's slices. Any other lock that names nobody may be an older
    // library's live holder's: only a probe or the time-out frees it.
    void FreeIfLeftByEndedReleaser(const HolderRecord& holder)
    {
        const ULONGLONG now = GetTickCount64();
        if (nobodyNamedSince_ == 0) {
            if (nobodyNamed_.Begin(holder, true))
                nobodyNamedSince_ = now;
            return;
        }
        if (now - nobodyNamedSince_ < kSecondLookPause)
            return;
        nobodyNamedSince_ = 0;
        nobodyNamed_.FreeIfStillStuck();  // the next slice takes the lock, or another waiter does
    }

    void Forget()
    {
        watched_ = 0;
        thread_.Reset();
    }

    LONG watched_ = 0;
    UniqueHandle thread_;
    NobodyNamedLook nobodyNamed_;
    ULONGLONG nobodyNamedSince_ = 0;  // the first look's time, 0 without one
};

// What the record said of the lock at the ends of the wait's slices. A wait
// that times out frees the lock by force only when the lock stood still
// over its last slice (the same ticket and ticket count at its last two
// looks: a lock that has just changed hands is not stuck), and only one of
// the waiters that time out together does: each would otherwise free it
// again, under the holder that the one before let in. The ticket counter
// tells both: every take by a holder of this library moves it on, and so
// does the claim of the one forced release, so that a waiter whose last
// look came after that release sees a lock that changed hands.
//
// A holder that the record names, and that the wait found running, is
// freed by force only when it held the lock all through the wait (the same
// ticket and count since the first look): one that took the lock during the
// wait has held it for less than the time-out, and is at work, not stuck (a
// request the device holds up for a second or two). Freeing its lock would
// let the next waiter send beside it. A lock that names nobody (an older
// library's holder) cannot be told apart, and is freed as before.
class HandsSeen {
public:
    // At every slice of the wait that runs out: the record as it stands.
    void Note()
    {
        const HolderRecord holder = ReadHolder();
        previous_ = last_;
        last_ = Look{true, holder.Ticket, HolderTicketsIssued(), holder.NamesHolder() && !holder.Naming()};
        if (!first_.taken)
            first_ = last_;
    }

    // Frees the lock by force (the record's holder cleared first) and shows
    // the box, or, when the lock changed hands over the last slice, the box
    // alone. Without a record, or before two looks, as before: the forced
    // release.
    void TimedOut() const
    {
        if (!previous_.taken || !HolderRecordAvailable()) {
            ReportConcurrencyError();
            return;
        }
        const bool stoodStill = Alike(previous_, last_) && (!last_.named || Alike(first_, last_));
        if (stoodStill && ReadHolder().Ticket == last_.ticket && ClaimForcedRelease(last_.issued)) {
            ClearHolder(last_.ticket);
            SetEvent(AccessLock->Get());
        }
        ShowConcurrencyErrorBox();
    }

private:
    struct Look {
        bool taken = false;
        LONG ticket = 0;
        LONG issued = 0;
        bool named = false;  // a readable record of a holder, which the wait's watch found running
    };
    static bool Alike(const Look& a, const Look& b) { return a.ticket == b.ticket && a.issued == b.issued; }
    Look first_;
    Look previous_;
    Look last_;
};

}  // namespace

bool AcquireAccessLock(HANDLE stop, LONG& ticket)
{
    // Until this thread is named (or has given up), a probe must not take
    // the lock it may have just been granted for an older library's.
    LockStageScope taking(LockStage::kTaking);
    ticket = 0;
    const ULONGLONG deadline = GetTickCount64() + AccessLockTimeout;
    HolderWatch watch;
    HandsSeen hands;
    DWORD slice = kLockFirstSlice;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            hands.TimedOut();
            return FailedWith(ERROR_TIMEOUT);
        }
        bool holderEnded = false;
        switch (WaitSlice(stop, watch.Thread(), static_cast<DWORD>(std::min<ULONGLONG>(slice, deadline - now)))) {
        case SliceEnd::kTaken:
            ticket = RecordHolder();
            return true;
        case SliceEnd::kStopped:
            return FailedWith(ERROR_OPERATION_ABORTED);
        case SliceEnd::kFailed:
            return FailedWith(LastFailure());  // the wait's own cause
        case SliceEnd::kHolderEnded:
            holderEnded = true;
            break;
        case SliceEnd::kSliceOver:
            CountWaitSlice();
            hands.Note();
            break;
        }
        // The lock stays held by its gone holder until this take-over: the
        // event is not set, so no other waiter can have it at the same time.
        if (watch.TookOverFromGoneHolder(holderEnded, ticket))
            return true;
        slice = kLockSlice;
    }
}

void ReleaseAccessLock(LONG ticket)
{
    // Without a record there is no telling: release, as before. With one, a
    // hold that could not be named there (another holder still named, let
    // in beside this one) leaves the setting to that holder.
    LockStageScope releasing(LockStage::kReleasing);  // between the clear and the set, nobody is named
    if (!HolderRecordAvailable() || ClearHolder(ticket))
        SetEvent(AccessLock->Get());
}

void ReportConcurrencyError()
{
    // Free again, whoever held it: the holder named (if any) is cleared
    // first, so that it does not free the lock a second time when it ends
    // its hold, under whoever takes the lock next.
    const HolderRecord holder = ReadHolder();
    if (holder.NamesHolder())
        ClearHolder(holder.Ticket);
    SetEvent(AccessLock->Get());
    ShowConcurrencyErrorBox();
}

void ShowConcurrencyErrorBox()
{
    // Test and set in one step: of threads that time out together, one shows
    // the box and the others return at once.
    if (ErrorBoxShowing.exchange(true))
        return;
    MessageBoxA(nullptr, kErrorBoxText, kErrorBoxCaption, kErrorBoxStyle);
    ErrorBoxShowing = false;
}

void FreeAccessLockOfGoneHolder()
{
    const HANDLE lock = AccessLock->Get();
    // A free lock is taken and given back at once: it stays free. In
    // between it is held with nobody named, so the probe counts as releasing
    // meanwhile, and no other probe frees it under the one it gives back.
    {
        LockStageScope releasing(LockStage::kReleasing);
        if (WaitForSingleObject(lock, 0) == WAIT_OBJECT_0) {
            SetEvent(lock);
            return;
        }
    }
    if (!HolderRecordAvailable()) {
        SetEvent(lock);  // no record to tell a live holder: free it, as before
        return;
    }
    const HolderRecord holder = ReadHolder();
    if (holder.IsThisThread())
        return;
    if (holder.NamesHolder() && !holder.Naming()) {
        UniqueHandle thread;
        if (HolderGone(holder, thread))
            FreeFrom(holder);
        return;
    }
    // Held, and no holder named (or one that was still naming itself).
    NobodyNamedLook look;
    if (!look.Begin(holder, false))
        return;
    Sleep(kSecondLookPause);
    look.FreeIfStillStuck();
}

namespace {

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

void DismissErrorBoxOf(DWORD threadId)
{
    if (ErrorBoxShowing)
        EnumThreadWindows(threadId, DismissIfErrorBox, 0);
}

}  // namespace quarn
