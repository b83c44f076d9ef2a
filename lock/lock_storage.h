// The lock record's storage: the named section (common/lock_record.h) as
// this process maps it, the lock word's reads and compare-exchanges, and the
// holder's identity beside it. No decisions: lock_rules.h makes them.
#pragma once

#include "common/lock_record.h"

#include <windows.h>

namespace quarn {

// At load and at unload, beside the lock's event. Without the record (the
// section could not be had, or holds another layout) the lock is the event
// alone, as an older library takes it.
void OpenLockRecord();
void CloseLockRecord();
bool LockRecordAvailable();

LONG64 LoadLockWord();
// One change of hands: true when the word held seen and now holds next.
bool ExchangeLockWord(LONG64 seen, LONG64 next);

// Writes this thread's identity for the state it is about to name itself
// with (the low half of MakeLockWord(g, kNamed, ticket)); run only by the
// thread that holds the event.
void WriteHolderIdentity(ULONG ticket);
// Notes the time of a releasing mark about to be written.
void NoteReleasingNow();
// Less than kEndedReleasingRecent since the last releasing mark.
bool ReleasingMarkRecent();

// For the tools that read the record from outside (the library reads
// neither): the calling pump thread took the ring (owns) or let it go, and
// it has just published the write position. GetTickCount reads memory, and
// the store is a plain one: no kernel call on the pump's tick.
void NoteRingOwner(bool owns);
void NoteRingPublication();

enum class ThreadFate { kRuns, kGone, kUnknown };
// The thread that named itself with word's ticket: gone when its thread
// object is gone, it has ended, or its id now belongs to another thread.
// Unknown when the identity beside the word is another ticket's or is being
// written, or the thread cannot be looked at (another user's).
ThreadFate HolderFate(LONG64 word);

}  // namespace quarn
