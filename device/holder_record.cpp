#include "device/holder_record.h"

#include "common/constants.h"
#include "common/process_slot.h"

#include <atomic>

namespace quarn {
namespace {

// The section as every process maps it. Every field is read and written as
// one aligned 32-bit word.
struct HolderSection {
    LONG Version;        // kHolderRecordVersion once set up
    LONG TicketsIssued;  // the counter that tickets come from
    LONG Ticket;         // the holder's ticket; 0 none; kNaming while being written
    LONG ProcessId;
    LONG ThreadId;
    LONG CreationLow;
    LONG CreationHigh;
    // Takers beyond the table below that are taking or releasing: such a
    // count can stay behind a thread that was ended, which only makes
    // probes more careful.
    LONG UncountedBusy;
    // One entry a thread that takes the lock: who it is, and what it does.
    struct Taker {
        LONG ThreadId;  // 0: a free entry
        LONG ProcessId;
        LONG CreationLow;
        LONG CreationHigh;
        LONG Stage;   // a LockStage
        LONG Slices;  // the slices of its waits that ran out, so far
        // When its stage began: the tickets issued then, and the time
        // (GetTickCount).
        LONG Since;
        LONG SeenAt;
    } Takers[kHolderRecordTakers];
};
static_assert(sizeof(HolderSection) <= kHolderRecordSize);

// A ticket that is never issued: a holder is being named and its fields are
// not yet all written.
constexpr LONG kNaming = -1;

constinit ProcessSlot<UniqueHandle> HolderMapping;
constinit ProcessSlot<UniqueView<HolderSection>> HolderView;
// This thread's entry in the takers' table, plus one; 0 until it has one.
DWORD TakerSlot = TLS_OUT_OF_INDEXES;
// This thread's creation time, looked up once per thread: two platform TLS
// slots (the low and the high half), 0 until looked up. A TLS slot is read
// without a kernel call, so taking the lock costs none for the record.
DWORD CreationLowSlot = TLS_OUT_OF_INDEXES;
DWORD CreationHighSlot = TLS_OUT_OF_INDEXES;

std::atomic_ref<LONG> Word(LONG& word)
{
    return std::atomic_ref<LONG>(word);
}

HolderSection& Section()
{
    return *HolderView->Get();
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

LONG NextTicket()
{
    LONG ticket;
    do
        ticket = InterlockedIncrement(&Section().TicketsIssued);
    while (ticket == 0 || ticket == kNaming);  // after a wrap
    return ticket;
}

// The fields of this thread, then the ticket: run while this thread alone
// may write the record (it holds kNaming there).
LONG NameThisThread()
{
    HolderSection& s = Section();
    const ULONGLONG creation = ThisThreadCreationTime();
    Word(s.ProcessId).store(static_cast<LONG>(GetCurrentProcessId()), std::memory_order_relaxed);
    Word(s.ThreadId).store(static_cast<LONG>(GetCurrentThreadId()), std::memory_order_relaxed);
    Word(s.CreationLow).store(static_cast<LONG>(creation & 0xFFFFFFFF), std::memory_order_relaxed);
    Word(s.CreationHigh).store(static_cast<LONG>(creation >> 32), std::memory_order_relaxed);
    const LONG ticket = NextTicket();
    Word(s.Ticket).store(ticket, std::memory_order_release);
    return ticket;
}

// Claims the record for writing if it holds expected.
bool ClaimRecord(LONG expected)
{
    return Word(Section().Ticket).compare_exchange_strong(expected, kNaming, std::memory_order_acq_rel);
}

// The entry's thread as a record, for HolderGone.
HolderRecord AsRecord(const HolderSection::Taker& taker)
{
    HolderRecord r;
    r.Ticket = 1;
    r.ThreadId = static_cast<DWORD>(Word(const_cast<LONG&>(taker.ThreadId)).load());
    r.ProcessId = static_cast<DWORD>(Word(const_cast<LONG&>(taker.ProcessId)).load());
    r.CreationTime = (static_cast<ULONGLONG>(static_cast<DWORD>(Word(const_cast<LONG&>(taker.CreationHigh)).load())) << 32) |
                     static_cast<DWORD>(Word(const_cast<LONG&>(taker.CreationLow)).load());
    return r;
}

bool TakerRuns(const HolderSection::Taker& taker)
{
    UniqueHandle thread;
    return !HolderGone(AsRecord(taker), thread);
}

bool EndedJustNow(const HolderSection::Taker& taker, LONG issued);

// Which entries a new thread may claim, in the order it looks for one.
enum class Claim {
    kFree,
    // Whose thread has ended, unless it ended inside its release a moment
    // ago: such an entry is the sign by which a waiter frees the lock that
    // thread left held with nobody named.
    kEnded,
    kAnyEnded,
};

bool Claimable(const HolderSection::Taker& taker, Claim claim)
{
    if (Word(const_cast<LONG&>(taker.ThreadId)).load() == 0)
        return true;
    if (claim == Claim::kFree || TakerRuns(taker))
        return false;
    const bool releasing = Word(const_cast<LONG&>(taker.Stage)).load() == static_cast<LONG>(LockStage::kReleasing);
    return claim == Claim::kAnyEnded || !releasing || !EndedJustNow(taker, Word(Section().TicketsIssued).load());
}

// A free entry, or one whose thread has ended; null when the table is full.
HolderSection::Taker* ClaimTaker()
{
    HolderSection& s = Section();
    const LONG self = static_cast<LONG>(GetCurrentThreadId());
    for (const Claim claim : {Claim::kFree, Claim::kEnded, Claim::kAnyEnded}) {
        for (auto& taker : s.Takers) {
            LONG owner = Word(taker.ThreadId).load();
            if (!Claimable(taker, claim))
                continue;
            if (!Word(taker.ThreadId).compare_exchange_strong(owner, self))
                continue;
            const ULONGLONG creation = ThisThreadCreationTime();
            Word(taker.Stage).store(static_cast<LONG>(LockStage::kIdle));
            Word(taker.Slices).store(0);
            Word(taker.ProcessId).store(static_cast<LONG>(GetCurrentProcessId()));
            Word(taker.CreationLow).store(static_cast<LONG>(creation & 0xFFFFFFFF));
            Word(taker.CreationHigh).store(static_cast<LONG>(creation >> 32), std::memory_order_release);
            return &taker;
        }
    }
    return nullptr;
}

// This thread's entry, claimed at its first take; null without one.
HolderSection::Taker* ThisTaker()
{
    const auto slot = reinterpret_cast<ULONG_PTR>(TlsGetValue(TakerSlot));
    if (slot != 0)
        return &Section().Takers[slot - 1];
    HolderSection::Taker* taker = ClaimTaker();
    if (taker != nullptr)
        TlsSetValue(TakerSlot, reinterpret_cast<void*>(static_cast<ULONG_PTR>(taker - Section().Takers + 1)));
    return taker;
}

// The entry's thread begins its release now. GetTickCount reads a clock
// that the system keeps in memory: no kernel call.
void SeenReleasing(HolderSection::Taker& taker)
{
    Word(taker.Since).store(Word(Section().TicketsIssued).load(), std::memory_order_relaxed);
    Word(taker.SeenAt).store(static_cast<LONG>(GetTickCount()), std::memory_order_relaxed);
}

// Whether a thread began its release a moment ago, with no ticket issued
// since.
bool EndedJustNow(const HolderSection::Taker& taker, LONG issued)
{
    const auto seenAt = static_cast<DWORD>(Word(const_cast<LONG&>(taker.SeenAt)).load());
    return Word(const_cast<LONG&>(taker.Since)).load() == issued && GetTickCount() - seenAt < kEndedReleasingRecent;
}

// And it has been in its release for a slice: one that runs is done within
// moments, so only one this slow is worth the kernel calls of asking
// whether it still runs.
bool ReleasingForASlice(const HolderSection::Taker& taker)
{
    const auto seenAt = static_cast<DWORD>(Word(const_cast<LONG&>(taker.SeenAt)).load());
    return GetTickCount() - seenAt >= kLockSlice;
}

// At unload: the entries of this process's threads are free again.
void ReleaseThisProcessTakers()
{
    const LONG self = static_cast<LONG>(GetCurrentProcessId());
    for (auto& taker : Section().Takers) {
        LONG owner = Word(taker.ThreadId).load();
        if (owner != 0 && Word(taker.ProcessId).load() == self)
            Word(taker.ThreadId).compare_exchange_strong(owner, 0);
    }
}

void CloseSection()
{
    if (*HolderView)
        ReleaseThisProcessTakers();
    HolderView->Reset();
    HolderMapping->Reset();
}

}  // namespace

bool HolderRecord::Naming() const
{
    return Ticket == kNaming;
}

bool HolderRecord::IsThisThread() const
{
    return ProcessId == GetCurrentProcessId() && ThreadId == GetCurrentThreadId();
}

void OpenHolderRecord()
{
    CreationLowSlot = TlsAlloc();
    CreationHighSlot = TlsAlloc();
    TakerSlot = TlsAlloc();
    if (CreationLowSlot == TLS_OUT_OF_INDEXES || CreationHighSlot == TLS_OUT_OF_INDEXES ||
        TakerSlot == TLS_OUT_OF_INDEXES)
        return;
    // An existing section comes back as it is; a new one is all zeros.
    HolderMapping->Reset(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kHolderRecordSize, kHolderRecordName));
    if (!*HolderMapping)
        return;  // no section, or another kind of object under the name
    HolderView->Reset(
        static_cast<HolderSection*>(MapViewOfFile(HolderMapping->Get(), FILE_MAP_WRITE, 0, 0, kHolderRecordSize)));
    if (!*HolderView) {
        CloseSection();  // smaller than the record
        return;
    }
    // The first process to map it sets the version; a section that holds
    // another version word is another layout, and is left alone.
    LONG version = 0;
    Word(Section().Version).compare_exchange_strong(version, kHolderRecordVersion);
    if (Word(Section().Version).load() != kHolderRecordVersion)
        CloseSection();
}

void CloseHolderRecord()
{
    CloseSection();
    // Freeing a slot clears its value in every thread.
    for (DWORD* slot : {&CreationLowSlot, &CreationHighSlot, &TakerSlot}) {
        if (*slot != TLS_OUT_OF_INDEXES)
            TlsFree(*slot);
        *slot = TLS_OUT_OF_INDEXES;
    }
}

bool HolderRecordAvailable()
{
    return static_cast<bool>(*HolderView);
}

LONG RecordHolder()
{
    // Empty unless a lock freed by force, or by an older library, let this
    // thread in beside a holder that is still named: a live one keeps the
    // record, and releases the lock; one that is gone left the record
    // behind, and this thread, which holds the lock now, takes it over.
    if (!HolderRecordAvailable())
        return 0;
    if (ClaimRecord(0))
        return NameThisThread();
    const HolderRecord named = ReadHolder();
    UniqueHandle thread;
    if (named.NamesHolder() && !named.Naming() && !named.IsThisThread() && HolderGone(named, thread))
        return TakeOverHolder(named.Ticket);
    return 0;
}

bool ClearHolder(LONG ticket)
{
    if (!HolderRecordAvailable() || ticket == 0)
        return false;
    return Word(Section().Ticket).compare_exchange_strong(ticket, 0, std::memory_order_acq_rel);
}

LONG TakeOverHolder(LONG goneTicket)
{
    if (!HolderRecordAvailable() || goneTicket == 0 || goneTicket == kNaming || !ClaimRecord(goneTicket))
        return 0;
    return NameThisThread();
}

HolderRecord ReadHolder()
{
    if (!HolderRecordAvailable())
        return {};
    HolderSection& s = Section();
    for (;;) {
        HolderRecord r;
        r.Ticket = Word(s.Ticket).load(std::memory_order_acquire);
        if (r.Ticket == 0 || r.Ticket == kNaming)
            return HolderRecord{r.Ticket};
        r.ProcessId = static_cast<DWORD>(Word(s.ProcessId).load(std::memory_order_relaxed));
        r.ThreadId = static_cast<DWORD>(Word(s.ThreadId).load(std::memory_order_relaxed));
        r.CreationTime = (static_cast<ULONGLONG>(static_cast<DWORD>(Word(s.CreationHigh).load(std::memory_order_relaxed))) << 32) |
                         static_cast<DWORD>(Word(s.CreationLow).load(std::memory_order_relaxed));
        std::atomic_thread_fence(std::memory_order_acquire);
        if (Word(s.Ticket).load(std::memory_order_relaxed) == r.Ticket)
            return r;
        // The holder changed while this read: look again.
    }
}

LONG HolderTicketsIssued()
{
    return HolderRecordAvailable() ? Word(Section().TicketsIssued).load() : 0;
}

bool ClaimForcedRelease(LONG issued)
{
    if (!HolderRecordAvailable())
        return false;
    LONG next = issued + 1;
    while (next == 0 || next == kNaming)  // never issued, as in NextTicket
        ++next;
    return InterlockedCompareExchange(&Section().TicketsIssued, next, issued) == issued;
}

LockStageScope::LockStageScope(LockStage stage)
{
    if (!HolderRecordAvailable())
        return;
    taker_ = ThisTaker();
    if (taker_ == nullptr) {
        InterlockedIncrement(&Section().UncountedBusy);
        return;
    }
    auto* taker = static_cast<HolderSection::Taker*>(taker_);
    outer_ = Word(taker->Stage).load(std::memory_order_relaxed);
    if (stage == LockStage::kReleasing)
        SeenReleasing(*taker);
    Word(taker->Stage).store(static_cast<LONG>(stage), std::memory_order_seq_cst);
}

LockStageScope::~LockStageScope()
{
    if (!HolderRecordAvailable())
        return;
    if (taker_ == nullptr) {
        InterlockedDecrement(&Section().UncountedBusy);
        return;
    }
    Word(static_cast<HolderSection::Taker*>(taker_)->Stage).store(outer_, std::memory_order_seq_cst);
}

void CountWaitSlice()
{
    if (!HolderRecordAvailable())
        return;
    const ULONG_PTR slot = reinterpret_cast<ULONG_PTR>(TlsGetValue(TakerSlot));
    if (slot == 0)
        return;
    InterlockedIncrement(&Section().Takers[slot - 1].Slices);
}

TakersLook TakersLook::Now()
{
    TakersLook look;
    if (!HolderRecordAvailable())
        return look;
    HolderSection& s = Section();
    look.uncounted_ = Word(s.UncountedBusy).load() > 0;
    for (int i = 0; i < kHolderRecordTakers; ++i) {
        HolderSection::Taker& taker = s.Takers[i];
        const LONG stage = Word(taker.Stage).load(std::memory_order_acquire);
        look.slices_[i] = Word(taker.Slices).load();
        look.stage_[i] = stage;
        // This thread is known to run; any other busy one is looked at.
        if (stage != static_cast<LONG>(LockStage::kIdle) && Word(taker.ThreadId).load() != 0 &&
            !AsRecord(taker).IsThisThread() && !TakerRuns(taker))
            look.stage_[i] = static_cast<LONG>(LockStage::kIdle);  // ended: it names nobody any more
    }
    return look;
}

bool TakersLook::AnyReleasing() const
{
    if (uncounted_)
        return true;
    for (const LONG stage : stage_)
        if (stage == static_cast<LONG>(LockStage::kReleasing))
            return true;
    return false;
}

bool TakersLook::OnlyWaitingSince(const TakersLook& first) const
{
    if (uncounted_)
        return false;
    for (int i = 0; i < kHolderRecordTakers; ++i) {
        if (stage_[i] == static_cast<LONG>(LockStage::kIdle))
            continue;
        // Busy now: it must have been taking at the first look already and
        // have seen a slice of its wait run out since, so that it was not
        // granted the lock then.
        if (stage_[i] != static_cast<LONG>(LockStage::kTaking) ||
            first.stage_[i] != static_cast<LONG>(LockStage::kTaking) || slices_[i] == first.slices_[i])
            return false;
    }
    return true;
}

bool AnyTakerEndedReleasing()
{
    if (!HolderRecordAvailable())
        return false;
    HolderSection& s = Section();
    const LONG issued = Word(s.TicketsIssued).load();
    for (auto& taker : s.Takers) {
        if (Word(taker.Stage).load(std::memory_order_acquire) != static_cast<LONG>(LockStage::kReleasing) ||
            Word(taker.ThreadId).load() == 0 || !EndedJustNow(taker, issued) || !ReleasingForASlice(taker) ||
            AsRecord(taker).IsThisThread())
            continue;
        if (!TakerRuns(taker))
            return true;
    }
    return false;
}

bool ThisProcessHadATakerAtWork()
{
    if (!HolderRecordAvailable())
        return false;
    const LONG self = static_cast<LONG>(GetCurrentProcessId());
    for (auto& taker : Section().Takers)
        if (Word(taker.ThreadId).load() != 0 && Word(taker.ProcessId).load() == self &&
            Word(taker.Stage).load() != static_cast<LONG>(LockStage::kIdle))
            return true;
    return false;
}

bool HolderGone(const HolderRecord& holder, UniqueHandle& thread)
{
    thread.Reset(OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, holder.ThreadId));
    if (!thread)
        // No thread object under that id any more; any other refusal (access
        // denied to another user's thread) cannot tell, and counts as running.
        return GetLastError() == ERROR_INVALID_PARAMETER;
    if (WaitForSingleObject(thread.Get(), 0) == WAIT_OBJECT_0) {
        thread.Reset();
        return true;  // ended
    }
    const DWORD process = GetProcessIdOfThread(thread.Get());
    const ULONGLONG creation = CreationTimeOf(thread.Get());
    // The id was reused by another thread. A look that failed tells nothing.
    if ((process != 0 && process != holder.ProcessId) || (creation != 0 && creation != holder.CreationTime)) {
        thread.Reset();
        return true;
    }
    return false;
}

}  // namespace quarn
