// The access lock's decisions: from what an asker saw to what it does, with
// no platform call. The lock's other files look (at the word, the mutex, the
// holder's thread) and carry out what these rules say; every rule, with its
// reason, is one row of the table in lock_rules.cpp.
#pragma once

#include "common/lock_record.h"

#include <cstddef>

namespace quarn {

enum class Asker {
    kGrantee,       // its wait-all was granted the event and the waited generation's mutex
    kMovedGrantee,  // a grantee that named itself in a moved generation, after its zero wait on that one's mutex
    kSlice,         // a slice of its wait ran out
    kTimeOut,       // its AccessLockTimeout has passed
    kProbe,         // the driver probe, which found the lock held
    kProcessEnd,    // the library's detach at the end of its process: every other thread of it has ended
};

// The current generation's mutex, as NtQueryMutant tells it (the moved
// grantee: as its zero wait answered).
enum class MutexSeen { kFree, kOwned, kOwnedByThisThread, kAbandoned, kTakenNow, kUnknown };

// The named holder's thread, looked at only when a rule asks.
enum class HolderSeen { kNotLooked, kRuns, kGone, kUnknown };

struct LockSight {
    Asker asker = Asker::kSlice;
    LockMark mark = LockMark::kNobody;  // the word's mark
    bool generationMoved = false;       // the grantee: the word's generation is not the one it was granted
    MutexSeen mutex = MutexSeen::kUnknown;
    HolderSeen holder = HolderSeen::kNotLooked;
    bool markRecent = false;       // the releasing mark was written less than kEndedReleasingRecent ago
    bool secondLook = false;       // a pause after a first look that saw the same word and mutex
    bool stoodStill = false;       // the time-out: the same word at the last two looks
    bool heldThroughWait = false;  // the time-out: the same word at the first and the last look
};

enum class LockAction {
    kName,                     // name itself in the word: it holds the lock
    kNameInCurrentGeneration,  // name itself in the moved generation, then take that one's mutex
    kFail,                     // give up the take: neither name nor set
    kWait,                     // wait on
    kLookAtHolder,             // look at the named holder's thread, then ask again
    kLookAgain,                // look again after kSecondLookPause
    kFree,                     // free the lock: move the generation on, then set the event
    kFreeAndBox,               // the forced release: free, then the error box
    kBox,                      // the error box alone
    kLeave,                    // the probe leaves the lock as it is
};

LockAction DecideLock(const LockSight& sight);

// The rule that decides, as an index into the table: for the table test,
// which shows that every rule is reached.
std::size_t DecidingLockRule(const LockSight& sight);
std::size_t LockRuleCount();
const char* LockRuleReason(std::size_t rule);

}  // namespace quarn
