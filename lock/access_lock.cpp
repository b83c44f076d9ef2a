#include "lock/access_lock.h"

#include "common/constants.h"
#include "common/last_error.h"
#include "common/lock_record.h"
#include "common/process_slot.h"
#include "common/unique_resource.h"
#include "lock/lock_rules.h"
#include "lock/lock_storage.h"
#include "lock/mutant_state.h"
#include "lock/owner_mutex.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace quarn {
namespace {

// The process-wide slots of the lock.
constinit ProcessSlot<UniqueHandle> AccessLock;
// True while a thread of this process shows the error box.
std::atomic<bool> ErrorBoxShowing{false};

HANDLE Event()
{
    return AccessLock->Get();
}

// The one way the lock is freed for a holder that cannot free it itself:
// the word moves from what the freer saw to the next generation (so that
// the takers from now on wait on a mutex that the old holder does not own),
// and only the thread that moved it sets the event. Of threads that decide
// on the same sight, one frees.
void FreeLock(LONG64 seen)
{
    if (ExchangeLockWord(seen, MakeLockWord(GenerationOf(seen) + 1, LockMark::kNobody, TicketOf(seen))))
        SetEvent(Event());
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

bool Granted(DWORD result)
{
    return result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1 || result == WAIT_ABANDONED_0 ||
           result == WAIT_ABANDONED_0 + 1;
}

HolderSeen HolderThreadSeen(LONG64 word)
{
    switch (HolderFate(word)) {
    case ThreadFate::kRuns:
        return HolderSeen::kRuns;
    case ThreadFate::kGone:
        return HolderSeen::kGone;
    default:
        return HolderSeen::kUnknown;
    }
}

// A look at a held lock by a waiter whose slice ran out or by the probe:
// the rules' answer once the holder's thread has been looked at (when a
// rule asks for it).
LockAction LookAt(Asker asker, LONG64 word, bool secondLook)
{
    LockSight sight;
    sight.asker = asker;
    sight.mark = MarkOf(word);
    sight.mutex = QueryMutant(OwnerMutexOf(GenerationOf(word)));
    sight.markRecent = sight.mark == LockMark::kReleasing && ReleasingMarkRecent();
    sight.secondLook = secondLook;
    LockAction action = DecideLock(sight);
    if (action == LockAction::kLookAtHolder) {
        sight.holder = HolderThreadSeen(word);
        action = DecideLock(sight);
    }
    return action;
}

// Names this thread, granted the event and generation's mutex, in the word.
bool NameAfterGrant(ULONG generation, HANDLE mutex, LockHold& hold)
{
    for (;;) {
        const LONG64 word = LoadLockWord();
        LockSight sight;
        sight.asker = Asker::kGrantee;
        sight.mark = MarkOf(word);
        sight.generationMoved = GenerationOf(word) != generation;
        const LockAction action = DecideLock(sight);
        if (action == LockAction::kFail) {
            ReleaseMutex(mutex);
            return FailedWith(ERROR_TIMEOUT);
        }
        const ULONG current = GenerationOf(word);
        // A moved generation's mutex is opened before the name goes in, so
        // that this process keeps it should this thread end named.
        const HANDLE currentMutex = action == LockAction::kName ? mutex : OwnerMutexOf(current);
        const ULONG ticket = NextTicket(TicketOf(word));
        WriteHolderIdentity(ticket);
        const LONG64 named = MakeLockWord(current, LockMark::kNamed, ticket);
        if (!ExchangeLockWord(word, named))
            continue;  // a releaser's last step or a free came between: look again
        if (action == LockAction::kName) {
            hold = LockHold{generation, ticket, mutex};
            return true;
        }
        // Named in the moved generation: its mutex now, with a zero wait.
        const DWORD result = currentMutex != nullptr ? WaitForSingleObject(currentMutex, 0) : WAIT_FAILED;
        LockSight moved;
        moved.asker = Asker::kMovedGrantee;
        moved.mutex = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED ? MutexSeen::kTakenNow : MutexSeen::kOwned;
        ReleaseMutex(mutex);
        if (DecideLock(moved) == LockAction::kName) {
            hold = LockHold{current, ticket, currentMutex};
            return true;
        }
        ExchangeLockWord(named, MakeLockWord(current, LockMark::kNobody, ticket));
        return FailedWith(ERROR_TIMEOUT);
    }
}

// What a waiter saw at the ends of its slices.
class WaitLooks {
public:
    // At a slice's end: what the rules say of the lock as it stands; frees
    // it when they say so.
    void SliceOver()
    {
        const LONG64 word = LoadLockWord();
        previous_ = last_;
        last_ = word;
        if (looks_++ == 0)
            first_ = word;
        const ULONGLONG now = GetTickCount64();
        const bool second = pausedSince_ != 0 && pausedWord_ == word && now - pausedSince_ >= kReleasingLookPause;
        switch (LookAt(Asker::kSlice, word, second)) {
        case LockAction::kFree:
            FreeLock(word);  // the next slice takes the lock, or another waiter does
            pausedSince_ = 0;
            break;
        case LockAction::kLookAgain:
            if (pausedSince_ == 0 || pausedWord_ != word) {
                pausedSince_ = now;
                pausedWord_ = word;
            }
            break;
        default:
            pausedSince_ = 0;
            break;
        }
    }

    // The wait's time-out: the forced release when the rules say so, and
    // the box.
    void TimedOut() const
    {
        LockSight sight;
        sight.asker = Asker::kTimeOut;
        sight.mark = MarkOf(last_);
        sight.stoodStill = looks_ >= 2 && previous_ == last_;
        sight.heldThroughWait = looks_ >= 1 && first_ == last_;
        if (sight.mark == LockMark::kReleasing)
            sight.holder = HolderThreadSeen(last_);
        if (looks_ < 2) {
            ReportConcurrencyError();  // nothing to go by: the forced release as the contract has it
            return;
        }
        if (DecideLock(sight) == LockAction::kFreeAndBox)
            FreeLock(last_);
        ShowConcurrencyErrorBox();
    }

private:
    int looks_ = 0;
    LONG64 first_ = 0;
    LONG64 previous_ = 0;
    LONG64 last_ = 0;
    ULONGLONG pausedSince_ = 0;  // the first of two looks a pause apart, 0 without one
    LONG64 pausedWord_ = 0;
};

// Without a record: the event alone, as an older library takes it.
bool AcquirePlain(const StopSignal* stop)
{
    const ULONGLONG deadline = GetTickCount64() + AccessLockTimeout;
    for (;;) {
        if (stop != nullptr && stop->IsSet())
            return FailedWith(ERROR_OPERATION_ABORTED);
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            ReportConcurrencyError();
            return FailedWith(ERROR_TIMEOUT);
        }
        const DWORD result = WaitForSingleObject(Event(), static_cast<DWORD>(std::min<ULONGLONG>(kLockSlice, deadline - now)));
        if (result == WAIT_OBJECT_0)
            return true;
        if (result != WAIT_TIMEOUT)
            return FailedWith(LastFailure());  // no usable lock: fail rather than go on without mutual exclusion
    }
}

}  // namespace

void CreateAccessLock()
{
    // Auto-reset, initially free. When another process created the event
    // already, this opens it and its state stays as it is.
    AccessLock->Reset(CreateEventA(nullptr, FALSE, TRUE, kAccessLockName));
    OpenLockRecord();
    if (LockRecordAvailable())
        OwnerMutexOf(GenerationOf(LoadLockWord()));  // held from now on: see owner_mutex.cpp
}

void CloseAccessLock()
{
    CloseLockRecord();
    CloseOwnerMutexes();
    AccessLock->Reset();
}

bool AcquireAccessLock(const StopSignal* stop, LockHold& hold)
{
    hold = LockHold{};
    if (!LockRecordAvailable())
        return AcquirePlain(stop);
    const ULONGLONG deadline = GetTickCount64() + AccessLockTimeout;
    WaitLooks looks;
    DWORD slice = kLockFirstSlice;
    for (;;) {
        // The generation is read again at every slice: a freed lock's
        // takers wait on the next generation's mutex.
        const ULONG generation = GenerationOf(LoadLockWord());
        const HANDLE mutex = OwnerMutexOf(generation);
        if (stop != nullptr && stop->IsSet())
            return FailedWith(ERROR_OPERATION_ABORTED);
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            looks.TimedOut();
            return FailedWith(ERROR_TIMEOUT);
        }
        // A generation's mutex that cannot be had (another kind of object
        // under its name): the event alone, which still excludes every other
        // holder; only the signs of a dead holder are lost.
        if (mutex == nullptr)
            return AcquirePlain(stop);
        // The event and the mutex in one wait: the mutex is owned only
        // together with the event, so that its abandonment tells that the
        // event's holder ended. A wait-all cannot hold the stop as well: it
        // is looked at between the slices.
        const HANDLE both[2] = {Event(), mutex};
        const DWORD result =
            WaitForMultipleObjects(2, both, TRUE, static_cast<DWORD>(std::min<ULONGLONG>(slice, deadline - now)));
        if (Granted(result))
            return NameAfterGrant(generation, mutex, hold);
        if (result != WAIT_TIMEOUT)
            return FailedWith(LastFailure());  // no usable lock: fail rather than go on without mutual exclusion
        looks.SliceOver();
        slice = kLockSlice;
    }
}

void ReleaseAccessLock(const LockHold& hold)
{
    if (hold.Mutex == nullptr) {
        SetEvent(Event());  // the event alone, as before
        return;
    }
    // The mark first, then the mutex, then the event: a holder ended before
    // it let go of the mutex abandons it; one ended after leaves the mark
    // and its identity. A hold freed by force meanwhile finds the word moved
    // on and sets nothing.
    const LONG64 named = MakeLockWord(hold.Generation, LockMark::kNamed, hold.Ticket);
    const LONG64 releasing = MakeLockWord(hold.Generation, LockMark::kReleasing, hold.Ticket);
    const bool stillMine = ExchangeLockWord(named, releasing);
    if (stillMine)
        NoteReleasingNow();
    ReleaseMutex(hold.Mutex);
    if (!stillMine)
        return;
    SetEvent(Event());
    // The next holder may have named itself already: then this finds its
    // name and changes nothing.
    ExchangeLockWord(releasing, MakeLockWord(hold.Generation, LockMark::kNobody, hold.Ticket));
}

bool StillHoldsAccessLock(const LockHold& hold)
{
    return hold.Mutex == nullptr || LoadLockWord() == MakeLockWord(hold.Generation, LockMark::kNamed, hold.Ticket);
}

void ReportConcurrencyError()
{
    // Free again, whoever held it: with a record, the word moves on first,
    // so that the holder, if it runs again, neither sends nor sets.
    if (LockRecordAvailable())
        FreeLock(LoadLockWord());
    else
        SetEvent(Event());
    ShowConcurrencyErrorBox();
}

void FreeAccessLockAtProcessEnd()
{
    if (!LockRecordAvailable())
        return;
    const LONG64 word = LoadLockWord();
    if (LookAt(Asker::kProcessEnd, word, false) == LockAction::kFree)
        FreeLock(word);
}

void FreeAccessLockOfGoneHolder()
{
    if (!LockRecordAvailable()) {
        SetEvent(Event());  // no record to tell a live holder: free it, as before
        return;
    }
    // A free lock is taken and given back at once: it stays free. The take
    // is an ordinary one (named, with the mutex), so that a probe ended
    // inside it leaves what any holder leaves.
    {
        const ULONG generation = GenerationOf(LoadLockWord());
        const HANDLE mutex = OwnerMutexOf(generation);
        const HANDLE both[2] = {Event(), mutex};
        LockHold hold;
        if (mutex != nullptr && Granted(WaitForMultipleObjects(2, both, TRUE, 0))) {
            if (NameAfterGrant(generation, mutex, hold))
                ReleaseAccessLock(hold);
            return;
        }
    }
    LONG64 first = LoadLockWord();
    switch (LookAt(Asker::kProbe, first, false)) {
    case LockAction::kFree:
        FreeLock(first);
        return;
    case LockAction::kLookAgain:
        break;
    default:
        return;
    }
    Sleep(kSecondLookPause);
    const LONG64 again = LoadLockWord();
    if (again == first && LookAt(Asker::kProbe, again, true) == LockAction::kFree)
        FreeLock(again);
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
