// The access lock's record: a small named section beside the lock's event,
// in which the library's holders say who holds the lock. Every program that
// reads it (the library, the soak, the bench, the tests, quarnctl) takes its
// layout from this header alone; a 32-bit and a 64-bit process map the same
// section, so the layout has fixed-width fields only, no pointers, and every
// offset is pinned below.
//
// The lock word. One aligned 64-bit word holds the generation (high half)
// and the holder's state (low half: a mark in the top two bits, a ticket in
// the other thirty). Every change of hands is one compare-exchange on it.
// The generation names the owner mutex that takers wait on beside the event
// (kLockOwnerMutexPrefix followed by the generation in decimal); it moves on
// only when the lock is freed for a holder that cannot free it itself (it
// ended, or it froze past the time-out), so that the new holders wait on a
// mutex that the old one does not own. The ticket moves on by one at every
// naming, so that two looks at the word tell whether the lock changed hands
// in between.
//
// The marks:
//   nobody      no holder of this library named (free, or held by an older
//               library, or by one of ours that was granted the event and
//               the mutex and has not yet named itself); the ticket is the
//               last holder's
//   named       ticket's holder holds the event and owns the generation's
//               mutex (or is about to take it with a zero wait)
//   releasing   ticket's holder has let go of the mutex and is about to set
//               the event (the one instant that the mutex cannot tell)
//   handed      reserved for a hand-off to the ring owner's pump: the
//               releaser leaves the event unset and the mutex free; the pump
//               names itself from this mark by compare-exchange and then
//               takes the mutex. A lock left in it by a pump that has gone is
//               freed as a dead holder's is.
#pragma once

#include <windows.h>

#include <cstddef>

namespace quarn {

inline constexpr char kLockRecordName[] = "KelvorinDLLEventLockRecord";
inline constexpr DWORD kLockRecordSize = 4096;  // bytes: one page
// A section under the name that holds another version word is another
// layout, and is not used.
inline constexpr LONG kLockRecordVersion = 3;
// The generation's owner mutex: this prefix, then the generation in decimal.
inline constexpr char kLockOwnerMutexPrefix[] = "KelvorinDLLEventOwner.";

enum class LockMark : ULONG { kNobody = 0, kNamed = 1, kReleasing = 2, kHanded = 3 };

inline constexpr unsigned kLockTicketBits = 30;
inline constexpr ULONG kLockTicketMask = (1UL << kLockTicketBits) - 1;

constexpr LONG64 MakeLockWord(ULONG generation, LockMark mark, ULONG ticket)
{
    const ULONG state = (static_cast<ULONG>(mark) << kLockTicketBits) | (ticket & kLockTicketMask);
    return static_cast<LONG64>((static_cast<ULONGLONG>(generation) << 32) | state);
}
constexpr ULONG GenerationOf(LONG64 word)
{
    return static_cast<ULONG>(static_cast<ULONGLONG>(word) >> 32);
}
constexpr LockMark MarkOf(LONG64 word)
{
    return static_cast<LockMark>((static_cast<ULONGLONG>(word) >> kLockTicketBits) & 3);
}
constexpr ULONG TicketOf(LONG64 word)
{
    return static_cast<ULONG>(word) & kLockTicketMask;
}
// The ticket after ticket, within its thirty bits (a wrap is harmless: two
// looks a moment apart never meet the same ticket a billion takes later).
constexpr ULONG NextTicket(ULONG ticket)
{
    return (ticket + 1) & kLockTicketMask;
}
static_assert(GenerationOf(MakeLockWord(7, LockMark::kReleasing, 5)) == 7);
static_assert(MarkOf(MakeLockWord(7, LockMark::kReleasing, 5)) == LockMark::kReleasing);
static_assert(TicketOf(MakeLockWord(0xFFFFFFFF, LockMark::kHanded, kLockTicketMask)) == kLockTicketMask);

// The section as every process maps it. The word is read and written only
// with 64-bit interlocked operations (on i686 a plain 64-bit read can be
// torn); the other fields are aligned 32-bit words.
struct LockRecord {
    LONG Version;  // kLockRecordVersion once set up
    // The holder's identity below is written under this sequence count: odd
    // while being written. A reader that sees the same even count before and
    // after has read one writer's fields.
    LONG IdentitySequence;
    LONG64 Word;  // the lock word
    // Who wrote the identity: the low half of the word (mark named) that
    // its writer named itself with. Written by the holder of the event just
    // before it names itself.
    LONG IdentityState;
    LONG HolderProcessId;
    LONG HolderThreadId;
    LONG HolderCreationLow;  // the thread's creation time, FILETIME units
    LONG HolderCreationHigh;
    // GetTickCount when the word's releasing mark was written.
    LONG ReleasingSince;
    // GetTickCount when the holder named in the identity named itself:
    // written with the identity, under its sequence count.
    LONG HolderNamedAt;
    // The ring's owner: the process and thread of the pump that holds the
    // ring's owner mutex (0 while none does), and GetTickCount at that
    // pump's last publication of the write position (a drain's end, every
    // tick while it drains). A pump that ended without letting go leaves
    // its ids here until the next owner writes its own. The library reads
    // none of these three; they tell the tools, from outside, whether a
    // pump drains and which.
    LONG RingOwnerProcessId;
    LONG RingOwnerThreadId;
    LONG RingPublishedAt;
    LONG Reserved[2];
};
static_assert(offsetof(LockRecord, Version) == 0);
static_assert(offsetof(LockRecord, IdentitySequence) == 4);
static_assert(offsetof(LockRecord, Word) == 8);
static_assert(offsetof(LockRecord, IdentityState) == 16);
static_assert(offsetof(LockRecord, HolderProcessId) == 20);
static_assert(offsetof(LockRecord, HolderThreadId) == 24);
static_assert(offsetof(LockRecord, HolderCreationLow) == 28);
static_assert(offsetof(LockRecord, HolderCreationHigh) == 32);
static_assert(offsetof(LockRecord, ReleasingSince) == 36);
static_assert(offsetof(LockRecord, HolderNamedAt) == 40);
static_assert(offsetof(LockRecord, RingOwnerProcessId) == 44);
static_assert(offsetof(LockRecord, RingOwnerThreadId) == 48);
static_assert(offsetof(LockRecord, RingPublishedAt) == 52);
static_assert(sizeof(LockRecord) == 64);
static_assert(offsetof(LockRecord, Word) % 8 == 0, "the word is 8-byte aligned in a page-aligned view");
static_assert(sizeof(LockRecord) <= kLockRecordSize);

// ---- Reading the record from another program ----------------------------------
// A program that maps the record read-only cannot read the word with a
// compare-exchange (that writes), and a plain 64-bit read can be torn on
// i686. It reads the high half before and after the low one: the generation
// only ever moves on, so two equal high halves frame a low half that stood
// beside them. (x86 and x64 do not reorder loads with loads; volatile keeps
// the compiler from it.)
inline LONG64 ReadLockWord(const volatile LockRecord& record)
{
    const volatile LONG* halves = reinterpret_cast<const volatile LONG*>(&record.Word);
    for (;;) {
        const LONG high = halves[1];
        const LONG low = halves[0];
        if (halves[1] == high)
            return static_cast<LONG64>((static_cast<ULONGLONG>(static_cast<ULONG>(high)) << 32) | static_cast<ULONG>(low));
    }
}

// The named or releasing holder's process and thread, when the identity
// beside the word is that holder's and was not being written.
struct LockHolderIdentity {
    DWORD ProcessId = 0;
    DWORD ThreadId = 0;
    DWORD NamedAt = 0;  // GetTickCount when it named itself
};
inline bool ReadLockHolder(const volatile LockRecord& record, LONG64 word, LockHolderIdentity& holder)
{
    if (MarkOf(word) != LockMark::kNamed && MarkOf(word) != LockMark::kReleasing)
        return false;
    const LONG before = record.IdentitySequence;
    if (before & 1)
        return false;
    const LONG state = record.IdentityState;
    holder.ProcessId = static_cast<DWORD>(record.HolderProcessId);
    holder.ThreadId = static_cast<DWORD>(record.HolderThreadId);
    holder.NamedAt = static_cast<DWORD>(record.HolderNamedAt);
    return record.IdentitySequence == before &&
           state == static_cast<LONG>(MakeLockWord(0, LockMark::kNamed, TicketOf(word)));
}

}  // namespace quarn
