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

// A thread of this library is busy from the start of its take until its
// record is written (or its take has failed), and from the start of its
// release until it has set the event: the moments in which the lock is
// held while no holder is named, and the probe cannot tell it from an older
// library's holder. Each process keeps its count in the section, so that a
// probe of any process can ask. Nesting is allowed.
class BusyScope {
public:
    BusyScope();
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    LONG* counted_;
};

// True when a thread of a process that still runs is busy (see BusyScope).
bool AnyThreadBusy();

// True when the recorded holder's thread no longer runs: its thread object
// is gone, it has ended, or its id now belongs to another thread (the
// process id or the creation time differ). Whatever cannot be told (access
// denied, any other error) counts as running. When it runs and could be
// opened, thread receives a handle to wait on for its end.
bool HolderGone(const HolderRecord& holder, UniqueHandle& thread);

}  // namespace quarn
