// The lock's decisions as a table: a row for every rule, and rows for the
// cases in which the lock's earlier rules broke each other. The function
// under test does no I/O; the kill and gap tests (lock_gaps_test.cpp,
// lock_instants_test.cpp) show the same rules against real processes.
#include "lock/lock_rules.h"
#include "tests/support/cases.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using quarn::Asker;
using quarn::HolderSeen;
using quarn::LockAction;
using quarn::LockMark;
using quarn::LockSight;
using quarn::MutexSeen;

struct RuleCase {
    const char* name;
    LockSight sight;
    LockAction expected;
};

QUARN_CASE_PRINTS_ITS_NAME(RuleCase)

LockSight Sight(Asker asker, LockMark mark, MutexSeen mutex, HolderSeen holder = HolderSeen::kNotLooked)
{
    LockSight s;
    s.asker = asker;
    s.mark = mark;
    s.mutex = mutex;
    s.holder = holder;
    return s;
}
LockSight Moved(LockMark mark)
{
    LockSight s = Sight(Asker::kGrantee, mark, MutexSeen::kOwnedByThisThread);
    s.generationMoved = true;
    return s;
}
LockSight Releasing(Asker asker, bool recent, bool second)
{
    LockSight s = Sight(asker, LockMark::kReleasing, MutexSeen::kFree, HolderSeen::kGone);
    s.markRecent = recent;
    s.secondLook = second;
    return s;
}
LockSight Probe(LockMark mark, bool second)
{
    LockSight s = Sight(Asker::kProbe, mark, MutexSeen::kFree, HolderSeen::kGone);
    s.secondLook = second;
    return s;
}
LockSight TimeOut(LockMark mark, bool stoodStill, bool heldThroughWait)
{
    LockSight s = Sight(Asker::kTimeOut, mark, MutexSeen::kUnknown);
    s.stoodStill = stoodStill;
    s.heldThroughWait = heldThroughWait;
    return s;
}

using A = Asker;
using K = LockMark;
using M = MutexSeen;
using H = HolderSeen;
using D = LockAction;

const RuleCase kRuleCases[] = {
    // ---- The grantee: granted the event with the waited generation's mutex.
    {"grantee names itself over a free word", Sight(A::kGrantee, K::kNobody, M::kTakenNow), D::kName},
    {"grantee names itself over a releaser's mark (the releaser set the event)",
     Sight(A::kGrantee, K::kReleasing, M::kTakenNow), D::kName},
    {"grantee names itself over a dead holder's name (its mutex came abandoned)",
     Sight(A::kGrantee, K::kNamed, M::kTakenNow), D::kName},
    {"grantee in a moved generation becomes that generation's holder", Moved(K::kNobody),
     D::kNameInCurrentGeneration},
    {"grantee in a moved generation over a releaser's mark", Moved(K::kReleasing), D::kNameInCurrentGeneration},
    {"grantee in a moved generation where another is named fails", Moved(K::kNamed), D::kFail},
    {"moved grantee whose zero wait took the mutex holds the lock", Sight(A::kMovedGrantee, K::kNamed, M::kTakenNow),
     D::kName},
    {"moved grantee whose zero wait found the mutex owned fails", Sight(A::kMovedGrantee, K::kNamed, M::kOwned),
     D::kFail},

    // ---- A slice that ran out.
    {"slice: abandoned mutex (holder ended after its grant, named, or before letting go of the mutex) is freed",
     Sight(A::kSlice, K::kNamed, M::kAbandoned), D::kFree},
    {"slice: abandoned mutex with nobody named (ended between its grant and its name) is freed",
     Sight(A::kSlice, K::kNobody, M::kAbandoned), D::kFree},
    {"slice: abandoned mutex with a releasing mark (ended before letting go of the mutex) is freed",
     Sight(A::kSlice, K::kReleasing, M::kAbandoned), D::kFree},
    {"slice: a live holder of ours is waited for", Sight(A::kSlice, K::kNamed, M::kOwned), D::kWait},
    {"slice: this thread's own hold is left to the time-out", Sight(A::kSlice, K::kNamed, M::kOwnedByThisThread),
     D::kWait},
    {"slice: without a mutex query only the time-out frees", Sight(A::kSlice, K::kNamed, M::kUnknown), D::kWait},
    {"slice: named with a free mutex asks after the holder", Sight(A::kSlice, K::kNamed, M::kFree), D::kLookAtHolder},
    {"slice: named with a free mutex, holder gone, is freed", Sight(A::kSlice, K::kNamed, M::kFree, H::kGone),
     D::kFree},
    {"slice: named with a free mutex, holder runs, is waited for", Sight(A::kSlice, K::kNamed, M::kFree, H::kRuns),
     D::kWait},
    {"slice: releasing, the releaser cannot be told", Sight(A::kSlice, K::kReleasing, M::kFree, H::kUnknown),
     D::kWait},
    {"slice: releasing asks after the releaser", Sight(A::kSlice, K::kReleasing, M::kFree), D::kLookAtHolder},
    {"slice: a releaser that runs sets the event in a moment", Sight(A::kSlice, K::kReleasing, M::kFree, H::kRuns),
     D::kWait},
    {"slice: a releaser ended long ago is no sign", Releasing(A::kSlice, false, true), D::kWait},
    {"slice: a releaser ended a moment ago is looked at again", Releasing(A::kSlice, true, false), D::kLookAgain},
    {"slice: a releaser ended a moment ago, the word still over the pause, is freed", Releasing(A::kSlice, true, true),
     D::kFree},
    {"slice: nobody named with a free mutex (an older library's holder) is waited for",
     Sight(A::kSlice, K::kNobody, M::kFree), D::kWait},
    {"slice: a handed mark (not made by this library yet) is waited for", Sight(A::kSlice, K::kHanded, M::kFree),
     D::kWait},

    // ---- The probe, which found the lock held.
    {"probe: abandoned mutex is freed", Sight(A::kProbe, K::kNamed, M::kAbandoned), D::kFree},
    {"probe: a live holder of ours keeps its lock", Sight(A::kProbe, K::kNamed, M::kOwned), D::kLeave},
    {"probe: without a mutex query it leaves the lock", Sight(A::kProbe, K::kNobody, M::kUnknown), D::kLeave},
    {"probe: a releaser that runs is left alone", Sight(A::kProbe, K::kReleasing, M::kFree, H::kRuns), D::kLeave},
    {"probe: a releaser ended, first look", Releasing(A::kProbe, false, false), D::kLookAgain},
    {"probe: a releaser ended, the word still over the pause", Releasing(A::kProbe, false, true), D::kFree},
    {"probe: nobody of ours at the lock, first look", Probe(K::kNobody, false), D::kLookAgain},
    {"probe: nobody of ours at the lock, still over the pause (an older library's holder) is freed",
     Probe(K::kNobody, true), D::kFree},
    {"probe: named with a free mutex, holder gone, is freed", Probe(K::kNamed, false), D::kFree},

    // ---- The end of the process.
    {"process end: an abandoned mutex (a thread of it ended holding) is freed",
     Sight(A::kProcessEnd, K::kNamed, M::kAbandoned), D::kFree},
    {"process end: named with a free mutex asks after the holder", Sight(A::kProcessEnd, K::kNamed, M::kFree),
     D::kLookAtHolder},
    {"process end: a releaser of it ended inside its release is freed",
     Sight(A::kProcessEnd, K::kReleasing, M::kFree, H::kGone), D::kFree},
    {"process end: a holder elsewhere that runs keeps its lock", Sight(A::kProcessEnd, K::kNamed, M::kOwned),
     D::kLeave},
    {"process end: nobody named (an older library's holder, or free) is left", Sight(A::kProcessEnd, K::kNobody, M::kFree),
     D::kLeave},

    // ---- The time-out.
    {"time-out: the lock changed hands over the last slice: box alone", TimeOut(K::kNamed, false, false), D::kBox},
    {"time-out: a holder of ours took the lock during the wait: box alone", TimeOut(K::kNamed, true, false), D::kBox},
    {"time-out: a holder of ours that held it all through the wait is freed by force", TimeOut(K::kNamed, true, true),
     D::kFreeAndBox},
    {"time-out: a releaser that runs is not freed (its own set would free a second holder)",
     [] {
         LockSight s = TimeOut(K::kReleasing, true, true);
         s.holder = H::kRuns;
         return s;
     }(),
     D::kBox},
    {"time-out: a releaser that ended is freed by force",
     [] {
         LockSight s = TimeOut(K::kReleasing, true, true);
         s.holder = H::kGone;
         return s;
     }(),
     D::kFreeAndBox},
    {"time-out: nobody named, stood still (an older library's holder) is freed by force",
     TimeOut(K::kNobody, true, false), D::kFreeAndBox},

    // ---- Where the earlier rules broke each other.
    // A waiter freed a live older library's holder's lock beside one of our
    // threads that had ended in its wait: a thread ended in its wait owns no
    // mutex, and nobody of ours named means waiting.
    {"history: a waiter's free beside a plain holder, our waiter ended in its wait",
     Sight(A::kSlice, K::kNobody, M::kFree), D::kWait},
    // A victim's sign was hidden by another holder's take during its wait:
    // the new holder owns the current generation's mutex, whatever the
    // victim left behind in an earlier one.
    {"history: a take by another holder during a victim's wait", Sight(A::kSlice, K::kNamed, M::kOwned), D::kWait},
    // The time-out freed a live holder that had taken the lock during the
    // wait (a request the device held up): two holders at the device.
    {"history: the time-out beside a live holder that took the lock during the wait", TimeOut(K::kNamed, true, false),
     D::kBox},
    // An ended releaser's sign outlived the ticket issued since: the word
    // then names the new holder, which owns its mutex.
    {"history: an ended releaser with a ticket issued since", Sight(A::kSlice, K::kNamed, M::kOwned), D::kWait},
    // A forced-release victim resumed in its grant gap went on as a holder
    // beside the new one: now it names itself in the moved generation only
    // if it takes that generation's mutex, which the new holder owns.
    {"history: the old holder resumed in its grant gap after a forced release",
     Sight(A::kMovedGrantee, K::kNamed, M::kOwned), D::kFail},
};

class LockRulesTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(LockRulesTest, DecidesAsTheRuleSays)
{
    const RuleCase& c = GetParam();
    const std::size_t rule = quarn::DecidingLockRule(c.sight);
    ASSERT_LT(rule, quarn::LockRuleCount()) << "no rule decides this sight";
    EXPECT_EQ(static_cast<int>(quarn::DecideLock(c.sight)), static_cast<int>(c.expected))
        << "decided by rule " << rule << ": " << quarn::LockRuleReason(rule);
}

INSTANTIATE_TEST_SUITE_P(Rules, LockRulesTest, ::testing::ValuesIn(kRuleCases), quarntest::CaseName());

// Every rule of the table decides at least one row above: no rule is dead,
// and none is untested.
TEST(LockRulesTableTest, EveryRuleDecidesARow)
{
    std::set<std::size_t> reached;
    for (const RuleCase& c : kRuleCases)
        reached.insert(quarn::DecidingLockRule(c.sight));
    for (std::size_t rule = 0; rule < quarn::LockRuleCount(); ++rule)
        EXPECT_TRUE(reached.count(rule)) << "rule " << rule << " decides no row: " << quarn::LockRuleReason(rule);
}

// Whatever a waiter or the probe sees, every sight meets a rule, and no
// looker is told to name itself or fail a take (only a grantee is).
TEST(LockRulesTableTest, EverySightOfALookerMeetsARuleThatFitsIt)
{
    const Asker askers[] = {Asker::kSlice, Asker::kProbe, Asker::kTimeOut, Asker::kProcessEnd};
    const LockMark marks[] = {LockMark::kNobody, LockMark::kNamed, LockMark::kReleasing, LockMark::kHanded};
    const MutexSeen mutexes[] = {MutexSeen::kFree, MutexSeen::kOwned, MutexSeen::kOwnedByThisThread,
                                 MutexSeen::kAbandoned, MutexSeen::kUnknown};
    const HolderSeen holders[] = {HolderSeen::kNotLooked, HolderSeen::kRuns, HolderSeen::kGone, HolderSeen::kUnknown};
    int sights = 0;
    for (Asker asker : askers)
        for (LockMark mark : marks)
            for (MutexSeen mutex : mutexes)
                for (HolderSeen holder : holders)
                    for (int flags = 0; flags < 16; ++flags) {
                        LockSight s = Sight(asker, mark, mutex, holder);
                        s.markRecent = flags & 1;
                        s.secondLook = flags & 2;
                        s.stoodStill = flags & 4;
                        s.heldThroughWait = flags & 8;
                        const std::size_t rule = quarn::DecidingLockRule(s);
                        ASSERT_LT(rule, quarn::LockRuleCount());
                        const LockAction a = quarn::DecideLock(s);
                        EXPECT_NE(a, LockAction::kName);
                        EXPECT_NE(a, LockAction::kFail);
                        EXPECT_NE(a, LockAction::kNameInCurrentGeneration);
                        const bool box = a == LockAction::kBox || a == LockAction::kFreeAndBox;
                        EXPECT_EQ(box, asker == Asker::kTimeOut) << "rule " << rule;
                        // A named or releasing holder that runs is never freed
                        // by a waiter or a probe, nor is a lock that a holder
                        // of ours owns; and a waiter never frees a lock that
                        // names nobody (an older library's live holder's).
                        const bool named = mark == LockMark::kNamed || mark == LockMark::kReleasing;
                        if (asker != Asker::kTimeOut && mutex != MutexSeen::kAbandoned &&
                            ((named && holder == HolderSeen::kRuns) || mutex == MutexSeen::kOwned ||
                             mutex == MutexSeen::kOwnedByThisThread ||
                             (asker == Asker::kSlice && !named))) {
                            EXPECT_NE(a, LockAction::kFree) << "rule " << rule;
                        }
                        ++sights;
                    }
    EXPECT_EQ(sights, 4 * 4 * 5 * 4 * 16);
}

}  // namespace
