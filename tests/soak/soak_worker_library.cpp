// The worker's library: loaded and unloaded under the gate that the callers
// share, and its platform calls watched (the device's requests, the lock's
// waits and sets, its error boxes) to count what the driver reports.
#include "tests/soak/soak_worker.h"

#include "tests/support/named_objects.h"
#include "tests/support/windows.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace soak {

// ---- The library and its exports ------------------------------------------

// The ring's write position as any reader sees it, or -1 before the ring
// can be mapped. Only the owner's pump moves it, and each move publishes
// every byte that pump had taken from the device until then.
long RingPosition()
{
    // The view alone keeps the section: no handle stays open, so that the
    // handle count after an unload is not changed by it.
    static quarn::UniqueView<void> view;
    if (!view) {
        quarn::UniqueHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, quarn::kRingSectionName));
        view.Reset(mapping ? MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, quarn::RingSectionSize) : nullptr);
        if (!view)
            return -1;
    }
    return std::atomic_ref<const long>(
               *reinterpret_cast<const long*>(static_cast<const BYTE*>(view.Get()) + quarn::RingWritePosOffset))
        .load(std::memory_order_acquire);
}

// The lock's record, as another program reads it: mapped once the library
// has made it (a view only, so that no handle of it is counted).
const volatile quarn::LockRecord* LockRecordView()
{
    static std::atomic<const volatile quarn::LockRecord*> mapped{nullptr};
    if (const auto* view = mapped.load())
        return view;
    quarn::UniqueHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, quarn::kLockRecordName));
    void* view = mapping ? MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, sizeof(quarn::LockRecord)) : nullptr;
    if (view == nullptr)
        return nullptr;
    const auto* record = static_cast<const volatile quarn::LockRecord*>(view);
    const volatile quarn::LockRecord* expected = nullptr;
    if (!mapped.compare_exchange_strong(expected, record))
        UnmapViewOfFile(view);  // another thread mapped it first
    return mapped.load();
}

// What the record says of the calling thread: the word's mark, and the
// holder's identity beside it.
enum class Naming { kThisThread, kNobody, kBeingNamed, kAnother };

Naming RecordNames()
{
    const volatile quarn::LockRecord* record = LockRecordView();
    if (record == nullptr || record->Version != quarn::kLockRecordVersion)
        return Naming::kNobody;
    const LONG64 word = quarn::ReadLockWord(*record);
    if (quarn::MarkOf(word) != quarn::LockMark::kNamed)
        return Naming::kNobody;
    quarn::LockHolderIdentity holder;
    if (!quarn::ReadLockHolder(*record, word, holder))
        return Naming::kBeingNamed;  // its identity is being written, or is another ticket's
    return holder.ProcessId == GetCurrentProcessId() && holder.ThreadId == GetCurrentThreadId() ? Naming::kThisThread
                                                                                                : Naming::kAnother;
}

// The record's ticket as it stands (0 without a record).
LONG RecordTicket()
{
    const volatile quarn::LockRecord* record = LockRecordView();
    return record == nullptr ? 0 : static_cast<LONG>(quarn::TicketOf(quarn::ReadLockWord(*record)));
}

// Notes an event of the lock in this process's ring of them.
void LogLock(LockEventKind kind, LONG detail)
{
    const LONG n = InterlockedIncrement(&gWorker.block->lockEventCount) - 1;
    auto& event = gWorker.block->lockEvents[n % kLockEventsKept];
    event.at = Now();
    event.threadId = static_cast<LONG>(GetCurrentThreadId());
    event.kind = kind;
    event.detail = detail;
}

void ForgetLockHandle()
{
    gWorker.lockHandle = nullptr;
    gWorker.otherHandleCount = 0;
}

bool NamedAsTheLock(HANDLE handle)
{
    return quarntest::IsNamedObject(handle, quarn::kAccessLockName);
}

bool IsLockHandle(HANDLE handle)
{
    if (handle == nullptr)
        return false;
    if (const HANDLE lock = gWorker.lockHandle.load())
        return handle == lock;
    const int kept = std::min(gWorker.otherHandleCount.load(), kOtherHandlesKept);
    for (int i = 0; i < kept; ++i)
        if (gWorker.otherHandles[i].load() == handle)
            return false;
    if (NamedAsTheLock(handle)) {
        gWorker.lockHandle = handle;
        return true;
    }
    const int slot = gWorker.otherHandleCount.fetch_add(1);
    if (slot < kOtherHandlesKept)
        gWorker.otherHandles[slot] = handle;
    return false;
}

void NoteRequestUnderTheLock();

// The pump's serial reads, seen from outside: which process owns the ring,
// and how many bytes its pump took from the device and may not have
// published yet (those since the write position last moved). Every request
// of the library is also a look at the lock's holder record.

BOOL WINAPI WatchDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                 LPDWORD returned, LPOVERLAPPED overlapped)
{
    static long positionSeen = -2;
    NoteRequestUnderTheLock();
    HoldInRequestIfAsked();
    LogLock(kEventRequestBegins, in != nullptr && inSize >= 1 ? static_cast<const BYTE*>(in)[0] : -1);
    const bool serial = in != nullptr && inSize >= 1 && static_cast<const BYTE*>(in)[0] == quarn::FuncRS232Read;
    if (serial) {
        Store64(gWorker.block->lastSerialAt, Now());
        // Only the pump thread reads the serial channel: no other thread
        // touches these.
        const long position = RingPosition();
        if (position != positionSeen)
            gWorker.block->serialBytesUnpublished = 0;
        positionSeen = position;
        gWorker.block->serialReadUnderWay = 1;
    }
    const LONGLONG requestStart = Now();
    const BOOL answered = gWorker.platformDeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
    LogLock(kEventRequestEnds, answered ? 1 : 0);
    if (serial) {
        Store64(gWorker.block->serialRequestTicks, gWorker.block->serialRequestTicks + (Now() - requestStart));
        Add64(gWorker.block->serialRequests, 1);
    }
    if (serial && answered && returned != nullptr && *returned >= 1 && out != nullptr) {
        const DWORD delivered = std::min<DWORD>(static_cast<const BYTE*>(out)[0], std::min(*returned, outSize) - 1);
        Add64(gWorker.block->serialBytes, delivered);
        Add64(gWorker.block->serialBytesUnpublished, delivered);
        Store64(gWorker.block->lastSerialAt, Now());
    }
    if (serial && !answered)
        Store64(gWorker.block->lastSerialFailedAt, Now());
    if (serial)
        gWorker.block->serialReadUnderWay = 0;
    return answered;
}

bool OnPumpThread();

int WINAPI WatchMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    ++gWorker.boxesShowing;
    LogLock(kEventBox, 0);
    // The pump shows its box when its take of the lock timed out; the
    // drain has failed, and the pause after it follows the box.
    const bool pump = OnPumpThread();
    const LONGLONG shown = Now();
    if (pump) {
        Store64(gWorker.block->pumpBoxTicks, 0);
        gWorker.block->pumpPauseAfterBox = 1;
        Store64(gWorker.block->pumpPausedSince, shown);
    }
    const int result = gWorker.platformMessageBoxA(owner, text, caption, type);
    if (pump) {
        const LONGLONG stood = Now() - shown;
        Store64(gWorker.block->pumpBoxTicks, stood);
        if (stood > Load64(gWorker.block->pumpBoxLongestTicks))
            Store64(gWorker.block->pumpBoxLongestTicks, stood);
    }
    --gWorker.boxesShowing;
    return result;
}

enum : UINT_PTR { kNotAsked, kPump, kNotPump };

bool OnPumpThread()
{
    auto flag = reinterpret_cast<UINT_PTR>(TlsGetValue(gWorker.pumpFlagSlot));
    if (flag == kNotAsked) {
        flag = GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_TIME_CRITICAL ? kPump : kNotPump;
        TlsSetValue(gWorker.pumpFlagSlot, reinterpret_cast<LPVOID>(flag));
    }
    if (flag != kPump)
        return false;
    gWorker.block->pumpThreadId = static_cast<LONG>(GetCurrentThreadId());
    return true;
}

void NotePumpWaitBegins(DWORD count, DWORD timeoutMs)
{
    const LONGLONG now = Now();
    gWorker.block->pumpWaitTimeoutMs = static_cast<LONG>(timeoutMs);
    Store64(gWorker.block->pumpWaitSince, now);
    gWorker.block->pumpWaitCount = static_cast<LONG>(count);
    // The pump's one wait of this length is its pause after a failed drain
    // (which began at its error box when it showed one).
    if (count == 1 && timeoutMs == quarn::kFailedDrainPause && Load64(gWorker.block->pumpPausedSince) == 0)
        Store64(gWorker.block->pumpPausedSince, now);
}

// A wait that includes the lock's event is a wait for the lock (one slice
// of it), whatever its limit.
void NotePumpWaitEnds(DWORD result, bool forTheLock)
{
    if (forTheLock) {
        Add64(gWorker.block->pumpLockWaitTicks, Now() - Load64(gWorker.block->pumpWaitSince));
        Add64(gWorker.block->pumpLockWaits, 1);
    }
    gWorker.block->pumpWaitCount = 0;
    gWorker.block->pumpLastWaitResult = static_cast<LONG>(result);
    Store64(gWorker.block->pumpLastWaitEnded, Now());
    if (Load64(gWorker.block->pumpPausedSince) != 0) {
        Add64(gWorker.block->pumpPauses, 1);
        Store64(gWorker.block->pumpPausedSince, 0);
        gWorker.block->pumpPauseAfterBox = 0;
    }
}

bool Holding()
{
    return TlsGetValue(gWorker.holdingSlot) != nullptr;
}

// The pump's holds are its drains: their time tells a pump that drains all
// along from one that stands.
void HoldBegins(HoldHow how)
{
    if (Holding())
        return;
    LogLock(how == kHoldByWait ? kEventTakenByWait : how == kHoldByTakeOver ? kEventTakeOver : kEventUnseen,
            RecordTicket());
    const LONG self = static_cast<LONG>(GetCurrentThreadId());
    for (auto& hold : gWorker.block->holds)
        if (InterlockedCompareExchange(&hold.threadId, self, 0) == 0) {
            hold.how = how;
            Store64(hold.since, Now());
            break;
        }
    TlsSetValue(gWorker.holdingSlot, reinterpret_cast<LPVOID>(1));
    InterlockedIncrement(&gWorker.block->lockHolders);
    InterlockedIncrement(&gWorker.shared->holdChanges);
    if (OnPumpThread())
        Store64(gWorker.block->pumpDrainSince, Now());
}

void HoldEnds(bool bySet)
{
    if (!Holding())
        return;
    LogLock(bySet ? kEventSetByHolder : kEventHoldEndsOtherwise, RecordTicket());
    TlsSetValue(gWorker.holdingSlot, nullptr);
    const LONG self = static_cast<LONG>(GetCurrentThreadId());
    for (auto& hold : gWorker.block->holds)
        InterlockedCompareExchange(&hold.threadId, 0, self);
    InterlockedDecrement(&gWorker.block->lockHolders);
    InterlockedIncrement(&gWorker.shared->holdChanges);  // before the release that lets the next holder in
    if (const LONGLONG since = Load64(gWorker.block->pumpDrainSince); since != 0 && OnPumpThread()) {
        Store64(gWorker.block->pumpDrainTicks, gWorker.block->pumpDrainTicks + (Now() - since));
        Store64(gWorker.block->pumpDrainSince, 0);
    }
}

void NoteRequestUnderTheLock()
{
    const Naming naming = RecordNames();
    const bool named = naming == Naming::kThisThread;
    if (!Holding()) {
        if (named)
            Add64(gWorker.block->takeOvers, 1);
        HoldBegins(named ? kHoldByTakeOver : kHoldUnseen);
    }
    if (named)
        return;
    Add64(gWorker.block->unnamedHolderRequests, 1);
    if (naming == Naming::kNobody)
        Add64(gWorker.block->unnamedWhileEmpty, 1);
    else if (naming == Naming::kBeingNamed)
        Add64(gWorker.block->unnamedWhileNaming, 1);
}

BOOL WINAPI WatchSetEvent(HANDLE event)
{
    if (IsLockHandle(event)) {
        if (!Holding())
            LogLock(kEventSetByOther, RecordTicket());
        HoldEnds(true);
    }
    return gWorker.platformSetEvent(event);
}

DWORD WINAPI WatchWaitForSingleObject(HANDLE handle, DWORD timeoutMs)
{
    HoldEnds();
    const bool pump = OnPumpThread();
    const bool forTheLock = IsLockHandle(handle);
    if (pump)
        NotePumpWaitBegins(1, timeoutMs);
    const DWORD result = gWorker.platformWaitForSingleObject(handle, timeoutMs);
    if (pump)
        NotePumpWaitEnds(result, forTheLock);
    if (forTheLock && result == WAIT_OBJECT_0)
        HoldBegins(kHoldByWait);
    return result;
}

DWORD WINAPI WatchWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD timeoutMs)
{
    HoldEnds();
    const bool pump = OnPumpThread();
    DWORD lockIndex = MAXDWORD;
    for (DWORD i = 0; i < count && lockIndex == MAXDWORD; ++i)
        if (IsLockHandle(handles[i]))
            lockIndex = i;
    if (pump)
        NotePumpWaitBegins(count, timeoutMs);
    const DWORD result = gWorker.platformWaitForMultipleObjects(count, handles, all, timeoutMs);
    if (pump)
        NotePumpWaitEnds(result, lockIndex != MAXDWORD);
    const bool allGranted = all && (result < WAIT_OBJECT_0 + count || (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count));
    if (lockIndex != MAXDWORD && (result == WAIT_OBJECT_0 + lockIndex || allGranted))
        HoldBegins(kHoldByWait);
    return result;
}

// The library's opens of the device that failed, with their error.
HANDLE WINAPI WatchCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE pattern)
{
    const HANDLE file = gWorker.platformCreateFileA(name, access, share, security, disposition, flags, pattern);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        gWorker.block->lastOpenError = static_cast<LONG>(error);
        Store64(gWorker.block->lastOpenFailedAt, Now());
        SetLastError(error);
    }
    return file;
}

LONGLONG TicksToMs(LONGLONG ticks)
{
    return ticks * 1000 / gWorker.shared->frequency;
}

void NoteLongest(volatile LONGLONG& longest, LONGLONG ticks)
{
    if (ticks > longest)
        longest = ticks;
}

// Loads on the calling thread; the gate is held exclusive by the caller.
void Load()
{
    const LONGLONG start = Now();
    gWorker.module = LoadLibraryA(quarntest::QuarnLibrary::Path().c_str());
    NoteLongest(gWorker.block->longestLoadTicks, Now() - start);
    if (gWorker.module == nullptr) {
        std::printf("worker %d: cannot load quarn.dll: error %lu\n", gWorker.slot, GetLastError());
        std::fflush(stdout);
        return;
    }
    gWorker.devicePatch = std::make_unique<quarntest::ImportPatch>(gWorker.module, "kernel32.dll", "DeviceIoControl",
                                                            reinterpret_cast<void*>(&WatchDeviceIoControl));
    gWorker.openPatch = std::make_unique<quarntest::ImportPatch>(gWorker.module, "kernel32.dll", "CreateFileA",
                                                          reinterpret_cast<void*>(&WatchCreateFileA));
    gWorker.boxPatch = std::make_unique<quarntest::ImportPatch>(gWorker.module, "user32.dll", "MessageBoxA",
                                                         reinterpret_cast<void*>(&WatchMessageBoxA));
    gWorker.block->pumpWaitCount = kPumpWaitNotSeen;
    ForgetLockHandle();  // this load's handle to the lock is found afresh
    gWorker.waitOnePatch = std::make_unique<quarntest::ImportPatch>(gWorker.module, "kernel32.dll", "WaitForSingleObject",
                                                             reinterpret_cast<void*>(&WatchWaitForSingleObject));
    gWorker.waitManyPatch = std::make_unique<quarntest::ImportPatch>(
        gWorker.module, "kernel32.dll", "WaitForMultipleObjects", reinterpret_cast<void*>(&WatchWaitForMultipleObjects));
    gWorker.setEventPatch = std::make_unique<quarntest::ImportPatch>(gWorker.module, "kernel32.dll", "SetEvent",
                                                              reinterpret_cast<void*>(&WatchSetEvent));
    gWorker.exports.Resolve(gWorker.module);
    Add64(gWorker.block->loads, 1);
    gWorker.block->loaded = 1;
}

// Unloads on the calling thread; the gate is held exclusive by the caller.
// Returns how long FreeLibrary took.
LONGLONG Unload()
{
    if (gWorker.module == nullptr)
        return 0;
    gWorker.devicePatch.reset();  // the slots are put back while the module is still there
    gWorker.openPatch.reset();
    gWorker.boxPatch.reset();
    gWorker.waitOnePatch.reset();
    gWorker.waitManyPatch.reset();
    gWorker.setEventPatch.reset();
    // A hold of the pump under way now ends unseen: until FreeLibrary has
    // returned, the record tells it.
    gWorker.block->unwatched = 1;
    InterlockedIncrement(&gWorker.shared->holdChanges);
    LogLock(kEventUnloadUnwatched, 0);
    gWorker.unloadMetABox = gWorker.boxesShowing > 0;
    gWorker.exports = quarntest::QuarnExports{};
    gWorker.block->loaded = 0;
    const LONGLONG start = Now();
    FreeLibrary(gWorker.module);
    const LONGLONG took = Now() - start;
    LogLock(kEventUnloaded, 0);
    // The unloaded pump's last release went past the patches, which were
    // gone by then; no caller holds the lock while the gate is exclusive.
    gWorker.block->lockHolders = 0;
    for (auto& hold : gWorker.block->holds)
        hold.threadId = 0;
    gWorker.block->unwatched = 0;
    InterlockedIncrement(&gWorker.shared->holdChanges);
    Store64(gWorker.block->pumpDrainSince, 0);
    Store64(gWorker.block->pumpPausedSince, 0);  // its end went past the patches too
    gWorker.block->pumpPauseAfterBox = 0;
    ForgetLockHandle();
    gWorker.module = nullptr;
    NoteLongest(gWorker.block->longestUnloadTicks, took);
    Add64(gWorker.block->unloads, 1);
    return took;
}

}  // namespace soak
