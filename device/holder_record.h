// The lock's holder record: who holds the access lock, as the holder itself
// wrote it, in a small named section that every process loading the library
// maps beside the lock's event.
//
// The event alone cannot tell a waiter whether its holder still runs: a
// holder killed with its process leaves it taken for good. The record names
// the holder's process, thread and the thread's creation time under a
// ticket from a counter that only grows, so that a waiter can look at that
// thread and, once it is gone, take the lock over from it. The event stays
// the lock: a process with no record (an older library, or a section that
// could not be had) takes and releases it exactly as before.
//
// Rules that make it sound:
// - Only a thread that has just taken the event names itself, before its
//   first request; it clears its own ticket (compare-exchange) before it
//   sets the event, never after.
// - A record is replaced only by a compare-exchange of the exact ticket that
//   was read, so of two threads that find the same holder gone, one wins.
// - The ticket is written last and read before and after the other fields
//   (a sequence lock): a reader that sees the same ticket twice has read the
//   fields that belong to it.
#pragma once

#include "common/constants.h"
#include "common/unique_resource.h"

#include <windows.h>

namespace quarn {

// One consistent look at the record.
struct HolderRecord {
    LONG Ticket = 0;  // 0: no holder named
    DWORD ProcessId = 0;
    DWORD ThreadId = 0;
    ULONGLONG CreationTime = 0;  // FILETIME units

    // A holder is named. While it is being written (Naming), it is not yet
    // readable, but a holder exists.
    bool NamesHolder() const { return Ticket != 0; }
    bool Naming() const;
    bool IsThisThread() const;
};

// At load and at unload, beside the lock's event.
void OpenHolderRecord();
void CloseHolderRecord();
// False when the section could not be created, mapped, or holds another
// layout: the lock then works without a record.
bool HolderRecordAvailable();

// Names this thread as the holder; run right after it has taken the event.
// Returns its ticket, or 0 when no record was written (none available, or
// another holder is named there).
LONG RecordHolder();
// Clears the record if it still holds ticket; true when it did.
bool ClearHolder(LONG ticket);
// Replaces a gone holder's record, the exact ticket read, with this
// thread's. Returns the new ticket, or 0 when the record had changed.
LONG TakeOverHolder(LONG goneTicket);
HolderRecord ReadHolder();
// How many tickets have been issued so far (it only grows).
LONG HolderTicketsIssued();
// A forced release's claim: moves the ticket counter on from issued, the
// count the caller saw, as a take does. True for the one thread that does
// it while no ticket has been issued since; false once one has (the lock
// changed hands) or another thread's claim came first.
bool ClaimForcedRelease(LONG issued);

// What a thread of this library does with the lock, as it tells the
// takers' table in the section (an entry a thread, claimed at its first
// take): taking, from the start of its wait until its record is written or
// its take has failed; releasing, from its clear until it has set the
// event. In both the lock may be held while no holder is named, and a probe
// cannot tell it from an older library's holder; the table tells it.
enum class LockStage : LONG { kIdle = 0, kTaking = 1, kReleasing = 2 };

// The stage of this thread for a scope; the stage before it comes back at
// its end. Without an entry (the table is full) the thread counts in a
// shared number, which makes probes careful.
class LockStageScope {
public:
    explicit LockStageScope(LockStage stage);
    ~LockStageScope();
    LockStageScope(const LockStageScope&) = delete;
    LockStageScope& operator=(const LockStageScope&) = delete;

private:
    void* taker_ = nullptr;
    LONG outer_ = 0;
};

// A slice of this thread's wait for the lock ran out: it was not granted
// the lock during it. A probe that sees the count move knows so.
void CountWaitSlice();

// A look at the takers' table: what every thread that still runs is doing.
class TakersLook {
public:
    static TakersLook Now();
    // A thread is between its clear and its set, or one is not in the table.
    bool AnyReleasing() const;
    // Every thread that is busy now was taking at first already and has
    // since seen a slice of its wait run out: none of them can be a holder
    // that has not yet named itself.
    bool OnlyWaitingSince(const TakersLook& first) const;

private:
    bool uncounted_ = false;
    LONG stage_[kHolderRecordTakers] = {};
    LONG slices_[kHolderRecordTakers] = {};
};

// A thread of this library ended while it was releasing the lock (after
// its clear, before its set: it held the lock), it was seen there less than
// kEndedReleasingRecent ago, and no ticket has been issued since: it left the
// lock held with nobody named. A thread ended while taking the lock is no
// such sign: one ended in its wait and one ended after it was granted the
// event look alike here, and the first leaves a lock that someone else
// holds, perhaps an older library's live holder.
bool AnyTakerEndedReleasing();

// A thread of this process is taking or releasing the lock, as the takers'
// table says (at the end of the process: was, when it was ended).
bool ThisProcessHadATakerAtWork();

// True when the recorded holder's thread no longer runs: its thread object
// is gone, it has ended, or its id now belongs to another thread (the
// process id or the creation time differ). Whatever cannot be told (access
// denied, any other error) counts as running. When it runs and could be
// opened, thread receives a handle to wait on for its end.
bool HolderGone(const HolderRecord& holder, UniqueHandle& thread);

}  // namespace quarn
