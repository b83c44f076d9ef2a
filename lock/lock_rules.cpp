#include "lock/lock_rules.h"

#include <iterator>

namespace quarn {
namespace {

// A row matches a sight when every field is one the row allows. The first
// row that matches decides.
template <typename E>
constexpr unsigned Bit(E e)
{
    return 1u << static_cast<unsigned>(e);
}
template <typename E, typename... More>
constexpr unsigned Bit(E e, More... more)
{
    return Bit(e) | Bit(more...);
}
constexpr unsigned kAll = ~0u;
enum Flag : unsigned { kNo = 1, kYes = 2, kEither = 3 };
constexpr bool Allows(Flag f, bool value)
{
    return (f & (value ? kYes : kNo)) != 0;
}

using A = Asker;
using M = MutexSeen;
using H = HolderSeen;
using K = LockMark;
using D = LockAction;

struct Rule {
    unsigned askers;
    Flag moved;
    unsigned marks;
    unsigned mutexes;
    unsigned holders;
    Flag recent;
    Flag second;
    Flag stoodStill;
    Flag heldThrough;
    LockAction action;
    const char* reason;
};

constexpr unsigned kLookers = Bit(A::kSlice, A::kProbe);
constexpr unsigned kHolderMarks = Bit(K::kNamed, K::kReleasing);

// asker                  moved  mark                      mutex                 holder        recent  second  still   held    action
constexpr Rule kRules[] = {
    // ---- A wait-all granted the event with the waited generation's mutex.
    {Bit(A::kGrantee),      kNo,     kAll, kAll, kAll, kEither, kEither, kEither, kEither, D::kName,
     "it holds the event and the generation's mutex, so nobody else of ours holds the lock: a mark left in the word is "
     "a releaser's that has let go of the mutex, or a holder's that ended owning it (the mutex came abandoned)"},
    {Bit(A::kGrantee),      kYes,    Bit(K::kNamed), kAll, kAll, kEither, kEither, kEither, kEither, D::kFail,
     "someone is named in the moved generation while this thread holds the event too: only an outside set (an older "
     "library's probe) lets two threads have the event; the named one goes on, this one neither names nor sets"},
    {Bit(A::kGrantee),      kYes,    kAll, kAll, kAll, kEither, kEither, kEither, kEither, D::kNameInCurrentGeneration,
     "the generation moved during its wait (a dead holder's mutex was freed, or a frozen holder's lock by the "
     "time-out) and it was granted the set that was meant for the moved generation's holder: it keeps the event and "
     "becomes that holder; giving the set back could race a second free into two holders"},
    {Bit(A::kMovedGrantee), kEither, kAll, Bit(M::kTakenNow), kAll, kEither, kEither, kEither, kEither, D::kName,
     "nobody owns a generation's mutex without the event, which this thread holds: the zero wait took it"},
    {Bit(A::kMovedGrantee), kEither, kAll, kAll, kAll, kEither, kEither, kEither, kEither, D::kFail,
     "another thread owns the moved generation's mutex: an outside set let two threads have the event; this one takes "
     "its name back and neither names nor sets"},

    // ---- A slice that ran out, and the probe: the current generation's mutex.
    {kLookers,              kEither, kAll, Bit(M::kAbandoned), kAll, kEither, kEither, kEither, kEither, D::kFree,
     "its owner ended holding the event: after its grant, while named, or in its release before it let go of the "
     "mutex; it can never set the event"},
    {Bit(A::kSlice),        kEither, kAll, Bit(M::kOwnedByThisThread, M::kOwned, M::kUnknown), kAll, kEither, kEither,
     kEither, kEither, D::kWait,
     "a holder of ours that runs, this very thread waiting for its own hold by mistake, or no mutex query on this "
     "system: only the time-out frees it"},
    {Bit(A::kProbe),        kEither, kAll, Bit(M::kOwnedByThisThread, M::kOwned, M::kUnknown), kAll, kEither, kEither,
     kEither, kEither, D::kLeave, "a holder of ours that runs keeps its lock (as does one that cannot be told)"},
    {kLookers,              kEither, kHolderMarks, Bit(M::kFree), Bit(H::kNotLooked), kEither, kEither, kEither,
     kEither, D::kLookAtHolder,
     "named or releasing with its mutex free: a moved grantee between naming itself and taking the mutex, or a "
     "releaser between letting go of the mutex and setting the event; whether it still runs decides"},
    {Bit(A::kSlice),        kEither, kHolderMarks, Bit(M::kFree), Bit(H::kRuns, H::kUnknown), kEither, kEither,
     kEither, kEither, D::kWait, "it runs (or cannot be told): it takes the mutex or sets the event in a moment"},
    {Bit(A::kProbe),        kEither, kHolderMarks, Bit(M::kFree), Bit(H::kRuns, H::kUnknown), kEither, kEither,
     kEither, kEither, D::kLeave,
     "it runs (or cannot be told): freeing it now would set the event a second time after its own set"},
    {kLookers,              kEither, Bit(K::kNamed), Bit(M::kFree), Bit(H::kGone), kEither, kEither, kEither, kEither,
     D::kFree, "named only while it held the event, it ended before it took the mutex: it can never set the event"},
    {Bit(A::kSlice),        kEither, Bit(K::kReleasing), Bit(M::kFree), Bit(H::kGone), kNo, kEither, kEither, kEither,
     D::kWait,
     "an old end inside a release is no sign of who holds the lock now: an older library's holder may have taken the "
     "event that release set; only a probe or the time-out frees it"},
    {kLookers,              kEither, Bit(K::kReleasing), Bit(M::kFree), Bit(H::kGone), kEither, kNo, kEither, kEither,
     D::kLookAgain,
     "ended inside its release, before or after its set: a set event would be taken by a waiter of ours within the "
     "pause, and the word would move on"},
    {kLookers,              kEither, Bit(K::kReleasing), Bit(M::kFree), Bit(H::kGone), kEither, kYes, kEither,
     kEither, D::kFree, "the word stood still over the pause: it ended before its set"},
    {Bit(A::kSlice),        kEither, kAll, Bit(M::kFree), kAll, kEither, kEither, kEither, kEither, D::kWait,
     "nobody of ours named: an older library's holder, or an event set a moment ago; a live older holder cannot be "
     "told from a dead one, so only a probe or the time-out frees it"},
    {Bit(A::kProbe),        kEither, kAll, Bit(M::kFree), kAll, kEither, kNo, kEither, kEither, D::kLookAgain,
     "nobody of ours named: the probe frees an older library's holder's lock when it stands still over the pause"},
    {Bit(A::kProbe),        kEither, kAll, Bit(M::kFree), kAll, kEither, kYes, kEither, kEither, D::kFree,
     "it stood still over the pause: a holder that no longer runs, as far as anyone can tell, and the contract's "
     "probe frees it"},

    // ---- The end of a process: its threads are gone, and nobody may be
    // waiting to find what one of them left.
    {Bit(A::kProcessEnd),   kEither, kAll, Bit(M::kAbandoned), kAll, kEither, kEither, kEither, kEither, D::kFree,
     "a thread of it (or of another ended process) ended holding the event: no waiter may come for a long while"},
    {Bit(A::kProcessEnd),   kEither, kHolderMarks, Bit(M::kFree), Bit(H::kNotLooked), kEither, kEither, kEither,
     kEither, D::kLookAtHolder, "named or releasing with its mutex free: whether its thread has ended decides"},
    {Bit(A::kProcessEnd),   kEither, kHolderMarks, Bit(M::kFree), Bit(H::kGone), kEither, kEither, kEither, kEither,
     D::kFree,
     "its thread ended before it took the mutex, or inside its release: had it set the event, a waiter of ours would "
     "own the mutex by now"},
    {Bit(A::kProcessEnd),   kEither, kAll, kAll, kAll, kEither, kEither, kEither, kEither, D::kLeave,
     "a holder that runs (elsewhere), an older library's, or a free lock: not this process's to free"},

    // ---- The time-out: the looks at the ends of the wait's slices.
    {Bit(A::kTimeOut),      kEither, kAll, kAll, kAll, kEither, kEither, kNo, kEither, D::kBox,
     "the lock changed hands over the last slice: it is not stuck, and its holder now is not the one waited for"},
    {Bit(A::kTimeOut),      kEither, kHolderMarks, kAll, kAll, kEither, kEither, kYes, kNo, D::kBox,
     "a holder of ours took the lock during the wait: it is at work (a request the device holds up), not stuck; "
     "freeing it would let the next waiter send beside it"},
    {Bit(A::kTimeOut),      kEither, Bit(K::kReleasing), kAll, Bit(H::kRuns, H::kUnknown), kEither, kEither, kYes,
     kEither, D::kBox,
     "a releaser that runs (frozen inside its release) sets the event the moment it runs on: freeing its lock now "
     "would let that set free a second holder"},
    {Bit(A::kTimeOut),      kEither, kAll, kAll, kAll, kEither, kEither, kYes, kEither, D::kFreeAndBox,
     "stuck all through the wait (or held by an older library's holder, which cannot be told): the forced release"},
};

bool Matches(const Rule& r, const LockSight& s)
{
    return (r.askers & Bit(s.asker)) && Allows(r.moved, s.generationMoved) && (r.marks & Bit(s.mark)) &&
           (r.mutexes & Bit(s.mutex)) && (r.holders & Bit(s.holder)) && Allows(r.recent, s.markRecent) &&
           Allows(r.second, s.secondLook) && Allows(r.stoodStill, s.stoodStill) &&
           Allows(r.heldThrough, s.heldThroughWait);
}

}  // namespace

std::size_t DecidingLockRule(const LockSight& sight)
{
    std::size_t i = 0;
    while (i < std::size(kRules) && !Matches(kRules[i], sight))
        ++i;
    return i;
}

LockAction DecideLock(const LockSight& sight)
{
    const std::size_t rule = DecidingLockRule(sight);
    // Every sight meets a rule (the table test shows it); a sight that did
    // not would wait, the one action that can never make two holders.
    if (rule == std::size(kRules))
        return sight.asker == Asker::kProbe ? LockAction::kLeave : LockAction::kWait;
    return kRules[rule].action;
}

std::size_t LockRuleCount()
{
    return std::size(kRules);
}

const char* LockRuleReason(std::size_t rule)
{
    return rule < std::size(kRules) ? kRules[rule].reason : "no rule";
}

}  // namespace quarn
