#include "lock/owner_mutex.h"

#include "common/constants.h"
#include "common/lock_record.h"

#include <iterator>

namespace quarn {
namespace {

struct Held {
    ULONG generation;
    HANDLE mutex;
};

// The latest generation asked for sits in the first entry; the generation
// moves on only when a lock is freed for a holder that could not free it
// (a kill, a time-out), so few are ever opened. Past the table's end the
// oldest is closed: a thread is never that many generations behind.
//
// A named mutex lasts only while some process has a handle to it: when a
// holder's process is the only one with the generation's mutex open, its
// death takes the mutex, and the abandonment with it, and the next waiter
// would find a new, free mutex beside a held event. So every process holds
// the current generation's mutex and the next few from its load on (and
// from whenever it sees the generation move), and a holder's death leaves
// an abandoned mutex wherever any other process of this library runs. (With
// no other process, the event and the record go with the last one too, and
// the next process finds the lock new and free.)
SRWLOCK Guard = SRWLOCK_INIT;
Held Table[kOwnerMutexesKept] = {};
std::size_t Count = 0;

// Moves the generation's entry to the front; null without one.
HANDLE Find(ULONG generation)
{
    for (std::size_t i = 0; i < Count; ++i) {
        if (Table[i].generation != generation)
            continue;
        const Held found = Table[i];
        for (; i > 0; --i)
            Table[i] = Table[i - 1];
        Table[0] = found;
        return found.mutex;
    }
    return nullptr;
}

HANDLE Open(ULONG generation)
{
    char name[sizeof(kLockOwnerMutexPrefix) + 10] = {};
    std::size_t n = 0;
    for (const char* p = kLockOwnerMutexPrefix; *p != 0; ++p)
        name[n++] = *p;
    char digits[10];
    std::size_t d = 0;
    do {
        digits[d++] = static_cast<char>('0' + generation % 10);
        generation /= 10;
    } while (generation != 0);
    while (d != 0)
        name[n++] = digits[--d];
    // Never owned at creation: nobody owns a generation's mutex without the
    // event, which is taken with it in one wait.
    return CreateMutexA(nullptr, FALSE, name);
}

// The generation's handle, opened if this process has none, in front.
HANDLE Hold(ULONG generation)
{
    HANDLE mutex = Find(generation);
    if (mutex != nullptr || (mutex = Open(generation)) == nullptr)
        return mutex;
    if (Count == std::size(Table))
        CloseHandle(Table[--Count].mutex);
    for (std::size_t i = Count++; i > 0; --i)
        Table[i] = Table[i - 1];
    Table[0] = Held{generation, mutex};
    return mutex;
}

}  // namespace

HANDLE OwnerMutexOf(ULONG generation)
{
    AcquireSRWLockShared(&Guard);
    HANDLE mutex = Count != 0 && Table[0].generation == generation ? Table[0].mutex : nullptr;
    ReleaseSRWLockShared(&Guard);
    if (mutex != nullptr)
        return mutex;

    AcquireSRWLockExclusive(&Guard);
    // The generations ahead first, so that the one asked for ends in front.
    for (ULONG ahead = kOwnerMutexesAhead; ahead > 0; --ahead)
        Hold(generation + ahead);
    mutex = Hold(generation);
    ReleaseSRWLockExclusive(&Guard);
    return mutex;
}

void CloseOwnerMutexes()
{
    AcquireSRWLockExclusive(&Guard);
    for (std::size_t i = 0; i < Count; ++i)
        CloseHandle(Table[i].mutex);
    Count = 0;
    ReleaseSRWLockExclusive(&Guard);
}

}  // namespace quarn
