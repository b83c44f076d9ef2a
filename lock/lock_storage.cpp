#include "lock/lock_storage.h"

#include "common/constants.h"
#include "common/process_slot.h"
#include "common/unique_resource.h"

#include <atomic>

namespace quarn {
namespace {

constinit ProcessSlot<UniqueHandle> RecordMapping;
constinit ProcessSlot<UniqueView<LockRecord>> RecordView;
// This thread's creation time, looked up once per thread: two platform TLS
// slots (the low and the high half), 0 until looked up. A TLS slot is read
// without a kernel call, so naming itself costs a holder none.
DWORD CreationLowSlot = TLS_OUT_OF_INDEXES;
DWORD CreationHighSlot = TLS_OUT_OF_INDEXES;

LockRecord& Record()
{
    return *RecordView->Get();
}

std::atomic_ref<LONG> Field(LONG& field)
{
    return std::atomic_ref<LONG>(field);
}

ULONGLONG CreationTimeOf(HANDLE thread)
{
    FILETIME creation, exit, kernel, user;
    if (!GetThreadTimes(thread, &creation, &exit, &kernel, &user))
        return 0;
    return (static_cast<ULONGLONG>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

ULONGLONG ThisThreadCreationTime()
{
    const auto low = reinterpret_cast<ULONG_PTR>(TlsGetValue(CreationLowSlot));
    const auto high = reinterpret_cast<ULONG_PTR>(TlsGetValue(CreationHighSlot));
    if (low != 0 || high != 0)
        return (static_cast<ULONGLONG>(high) << 32) | low;
    const ULONGLONG creation = CreationTimeOf(GetCurrentThread());
    TlsSetValue(CreationLowSlot, reinterpret_cast<void*>(static_cast<ULONG_PTR>(creation & 0xFFFFFFFF)));
    TlsSetValue(CreationHighSlot, reinterpret_cast<void*>(static_cast<ULONG_PTR>(creation >> 32)));
    return creation;
}

struct Identity {
    LONG state;
    DWORD processId;
    DWORD threadId;
    ULONGLONG creation;
};

// One writer's identity, or false while one is being written.
bool ReadIdentity(Identity& identity)
{
    LockRecord& r = Record();
    const LONG before = Field(r.IdentitySequence).load(std::memory_order_acquire);
    if (before & 1)
        return false;
    identity.state = Field(r.IdentityState).load(std::memory_order_relaxed);
    identity.processId = static_cast<DWORD>(Field(r.HolderProcessId).load(std::memory_order_relaxed));
    identity.threadId = static_cast<DWORD>(Field(r.HolderThreadId).load(std::memory_order_relaxed));
    identity.creation =
        (static_cast<ULONGLONG>(static_cast<DWORD>(Field(r.HolderCreationHigh).load(std::memory_order_relaxed))) << 32) |
        static_cast<DWORD>(Field(r.HolderCreationLow).load(std::memory_order_relaxed));
    std::atomic_thread_fence(std::memory_order_acquire);
    return Field(r.IdentitySequence).load(std::memory_order_relaxed) == before;
}

void CloseSection()
{
    RecordView->Reset();
    RecordMapping->Reset();
}

}  // namespace

void OpenLockRecord()
{
    CreationLowSlot = TlsAlloc();
    CreationHighSlot = TlsAlloc();
    if (CreationLowSlot == TLS_OUT_OF_INDEXES || CreationHighSlot == TLS_OUT_OF_INDEXES)
        return;
    // An existing section comes back as it is; a new one is all zeros.
    RecordMapping->Reset(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kLockRecordSize, kLockRecordName));
    if (!*RecordMapping)
        return;  // no section, or another kind of object under the name
    RecordView->Reset(
        static_cast<LockRecord*>(MapViewOfFile(RecordMapping->Get(), FILE_MAP_WRITE, 0, 0, kLockRecordSize)));
    if (!*RecordView) {
        CloseSection();  // smaller than the record
        return;
    }
    // The first process to map it sets the version; a section that holds
    // another version word is another layout, and is left alone.
    LONG version = 0;
    Field(Record().Version).compare_exchange_strong(version, kLockRecordVersion);
    if (Field(Record().Version).load() != kLockRecordVersion)
        CloseSection();
}

void CloseLockRecord()
{
    CloseSection();
    // Freeing a slot clears its value in every thread.
    for (DWORD* slot : {&CreationLowSlot, &CreationHighSlot}) {
        if (*slot != TLS_OUT_OF_INDEXES)
            TlsFree(*slot);
        *slot = TLS_OUT_OF_INDEXES;
    }
}

bool LockRecordAvailable()
{
    return static_cast<bool>(*RecordView);
}

LONG64 LoadLockWord()
{
    // A compare-exchange that changes nothing reads the 64 bits at once.
    return InterlockedCompareExchange64(&Record().Word, 0, 0);
}

bool ExchangeLockWord(LONG64 seen, LONG64 next)
{
    return InterlockedCompareExchange64(&Record().Word, next, seen) == seen;
}

void WriteHolderIdentity(ULONG ticket)
{
    LockRecord& r = Record();
    const ULONGLONG creation = ThisThreadCreationTime();
    InterlockedIncrement(&r.IdentitySequence);  // odd: being written
    Field(r.IdentityState).store(static_cast<LONG>(MakeLockWord(0, LockMark::kNamed, ticket)), std::memory_order_relaxed);
    Field(r.HolderProcessId).store(static_cast<LONG>(GetCurrentProcessId()), std::memory_order_relaxed);
    Field(r.HolderThreadId).store(static_cast<LONG>(GetCurrentThreadId()), std::memory_order_relaxed);
    Field(r.HolderCreationLow).store(static_cast<LONG>(creation & 0xFFFFFFFF), std::memory_order_relaxed);
    Field(r.HolderCreationHigh).store(static_cast<LONG>(creation >> 32), std::memory_order_relaxed);
    Field(r.HolderNamedAt).store(static_cast<LONG>(GetTickCount()), std::memory_order_relaxed);
    InterlockedIncrement(&r.IdentitySequence);  // even again
}

void NoteReleasingNow()
{
    // GetTickCount reads a clock that the system keeps in memory: no kernel
    // call on the release's path.
    Field(Record().ReleasingSince).store(static_cast<LONG>(GetTickCount()), std::memory_order_relaxed);
}

bool ReleasingMarkRecent()
{
    const auto since = static_cast<DWORD>(Field(Record().ReleasingSince).load(std::memory_order_relaxed));
    return GetTickCount() - since < kEndedReleasingRecent;
}

void NoteRingOwner(bool owns)
{
    if (!LockRecordAvailable())
        return;
    LockRecord& r = Record();
    const LONG process = static_cast<LONG>(GetCurrentProcessId());
    if (owns) {
        Field(r.RingOwnerThreadId).store(static_cast<LONG>(GetCurrentThreadId()), std::memory_order_relaxed);
        Field(r.RingOwnerProcessId).store(process, std::memory_order_release);
        return;
    }
    // Only its own ids: a next owner may have written its own already.
    LONG mine = process;
    Field(r.RingOwnerProcessId).compare_exchange_strong(mine, 0);
}

void NoteRingPublication()
{
    if (LockRecordAvailable())
        Field(Record().RingPublishedAt).store(static_cast<LONG>(GetTickCount()), std::memory_order_relaxed);
}

ThreadFate HolderFate(LONG64 word)
{
    Identity identity;
    if (!ReadIdentity(identity) ||
        identity.state != static_cast<LONG>(MakeLockWord(0, LockMark::kNamed, TicketOf(word))))
        return ThreadFate::kUnknown;
    UniqueHandle thread(OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, identity.threadId));
    if (!thread)
        // No thread object under that id any more; any other refusal (access
        // denied to another user's thread) cannot tell.
        return GetLastError() == ERROR_INVALID_PARAMETER ? ThreadFate::kGone : ThreadFate::kUnknown;
    if (WaitForSingleObject(thread.Get(), 0) == WAIT_OBJECT_0)
        return ThreadFate::kGone;  // ended
    const DWORD process = GetProcessIdOfThread(thread.Get());
    const ULONGLONG creation = CreationTimeOf(thread.Get());
    // The id was reused by another thread. A look that failed tells nothing.
    if ((process != 0 && process != identity.processId) || (creation != 0 && creation != identity.creation))
        return ThreadFate::kGone;
    return ThreadFate::kRuns;
}

}  // namespace quarn
