// quarn_soak_worker SECTION SLOT THREADS SEED
//
// A host process of the soak: a loader thread loads quarn.dll and runs a
// message loop (so that WM_QUIT can reach the library's hook), THREADS
// caller threads call the exports at random and check every result, and the
// main thread follows the driver's commands in the shared section.
//
// Each caller thread owns its EEPROM cells; it checks every byte it reads
// against what it last wrote, every port byte against what the driver last
// set, and every byte behind a pointer after a failure against the poison it
// put there. A failure is classed by the driver's windows of faults,
// unplugs and kills that it overlapped.
#include "tests/soak/soak_shared.h"

#include "common/unique_resource.h"
#include "include/quarn.h"
#include "tests/support/import_patch.h"
#include "tests/support/named_objects.h"
#include "tests/support/quarn_exports.h"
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

namespace {

using namespace soak;

constexpr UINT kEndLoaderMessage = WM_APP + 1;
constexpr UINT kUnloadMessage = WM_APP + 2;
constexpr BYTE kPoison = 0xA5;
constexpr std::uint8_t kSerialRead = 14;

Shared* gShared = nullptr;
WorkerBlock* gBlock = nullptr;
int gSlot = 0;

// ---- The library and its exports ------------------------------------------

// Callers hold it shared around each call; loading and unloading hold it
// exclusive, as a host must not call into a library it is unloading.
SRWLOCK gGate = SRWLOCK_INIT;
HMODULE gModule = nullptr;
quarntest::QuarnExports gExports;
std::unique_ptr<quarntest::ImportPatch> gDevicePatch;
std::unique_ptr<quarntest::ImportPatch> gOpenPatch;
std::unique_ptr<quarntest::ImportPatch> gBoxPatch;
std::unique_ptr<quarntest::ImportPatch> gWaitOnePatch;
std::unique_ptr<quarntest::ImportPatch> gWaitManyPatch;
std::unique_ptr<quarntest::ImportPatch> gSetEventPatch;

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

// The lock's holder record, as another program reads it: mapped once the
// library has made it (a view only, so that no handle of it is counted).
const volatile HolderRecordWords* HolderRecordView()
{
    static std::atomic<const volatile HolderRecordWords*> mapped{nullptr};
    if (const auto* view = mapped.load())
        return view;
    quarn::UniqueHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, quarn::kHolderRecordName));
    void* view = mapping ? MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, kHolderRecordWordsSize) : nullptr;
    if (view == nullptr)
        return nullptr;
    const auto* words = static_cast<const volatile HolderRecordWords*>(view);
    const volatile HolderRecordWords* expected = nullptr;
    if (!mapped.compare_exchange_strong(expected, words))
        UnmapViewOfFile(view);  // another thread mapped it first
    return mapped.load();
}

// What the record says of the calling thread: its ticket read before and
// after the fields, as the library reads it.
enum class Naming { kThisThread, kNobody, kBeingNamed, kAnother };

Naming RecordNames()
{
    const volatile HolderRecordWords* record = HolderRecordView();
    if (record == nullptr || record->version != quarn::kHolderRecordVersion)
        return Naming::kNobody;
    for (;;) {
        const LONG ticket = record->ticket;
        MemoryBarrier();
        if (ticket == 0)
            return Naming::kNobody;
        if (ticket == kHolderNaming)
            return Naming::kBeingNamed;
        const DWORD process = static_cast<DWORD>(record->processId);
        const DWORD thread = static_cast<DWORD>(record->threadId);
        MemoryBarrier();
        if (record->ticket == ticket)
            return process == GetCurrentProcessId() && thread == GetCurrentThreadId() ? Naming::kThisThread
                                                                                       : Naming::kAnother;
    }
}

// The record's ticket as it stands (0 when none, or no record).
LONG RecordTicket()
{
    const volatile HolderRecordWords* record = HolderRecordView();
    return record == nullptr ? 0 : record->ticket;
}

// Notes an event of the lock in this process's ring of them.
void LogLock(LockEventKind kind, LONG detail)
{
    const LONG n = InterlockedIncrement(&gBlock->lockEventCount) - 1;
    auto& event = gBlock->lockEvents[n % kLockEventsKept];
    event.at = Now();
    event.threadId = static_cast<LONG>(GetCurrentThreadId());
    event.kind = kind;
    event.detail = detail;
}

// The library's handle to the lock's event, told by the object's name:
// the library opens it once per load, so once found it is compared by
// value. Handles found to be something else are kept in a short list, so
// that the pump's timer and stop event are asked about once.
std::atomic<HANDLE> gLockHandle{nullptr};
constexpr int kOtherHandlesKept = 16;
std::atomic<HANDLE> gOtherHandles[kOtherHandlesKept];
std::atomic<int> gOtherHandleCount{0};

void ForgetLockHandle()
{
    gLockHandle = nullptr;
    gOtherHandleCount = 0;
}

bool NamedAsTheLock(HANDLE handle)
{
    return quarntest::IsNamedObject(handle, quarn::kAccessLockName);
}

bool IsLockHandle(HANDLE handle)
{
    if (handle == nullptr)
        return false;
    if (const HANDLE lock = gLockHandle.load())
        return handle == lock;
    const int kept = std::min(gOtherHandleCount.load(), kOtherHandlesKept);
    for (int i = 0; i < kept; ++i)
        if (gOtherHandles[i].load() == handle)
            return false;
    if (NamedAsTheLock(handle)) {
        gLockHandle = handle;
        return true;
    }
    const int slot = gOtherHandleCount.fetch_add(1);
    if (slot < kOtherHandlesKept)
        gOtherHandles[slot] = handle;
    return false;
}

// The platform's own functions, called directly by the watches: an unload
// puts the library's import slots back and drops the patches while the
// pump may be inside a watch, before the library stops it.
decltype(&DeviceIoControl) const gPlatformDeviceIoControl = &DeviceIoControl;
decltype(&CreateFileA) const gPlatformCreateFileA = &CreateFileA;

void NoteRequestUnderTheLock();
void HoldInRequestIfAsked();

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
    const bool serial = in != nullptr && inSize >= 1 && static_cast<const BYTE*>(in)[0] == kSerialRead;
    if (serial) {
        Store64(gBlock->lastSerialAt, Now());
        // Only the pump thread reads the serial channel: no other thread
        // touches these.
        const long position = RingPosition();
        if (position != positionSeen)
            gBlock->serialBytesUnpublished = 0;
        positionSeen = position;
        gBlock->serialReadUnderWay = 1;
    }
    const LONGLONG requestStart = Now();
    const BOOL answered = gPlatformDeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
    LogLock(kEventRequestEnds, answered ? 1 : 0);
    if (serial) {
        Store64(gBlock->serialRequestTicks, gBlock->serialRequestTicks + (Now() - requestStart));
        Add64(gBlock->serialRequests, 1);
    }
    if (serial && answered && returned != nullptr && *returned >= 1 && out != nullptr) {
        const DWORD delivered = std::min<DWORD>(static_cast<const BYTE*>(out)[0], std::min(*returned, outSize) - 1);
        Add64(gBlock->serialBytes, delivered);
        Add64(gBlock->serialBytesUnpublished, delivered);
        Store64(gBlock->lastSerialAt, Now());
    }
    if (serial && !answered)
        Store64(gBlock->lastSerialFailedAt, Now());
    if (serial)
        gBlock->serialReadUnderWay = 0;
    return answered;
}

// The library's error boxes showing now. Under Wine a box cannot finish
// closing while the unloading thread holds the loader lock, so an unload
// while the pump shows one waits out its whole wait for the pump.
std::atomic<int> gBoxesShowing{0};
std::atomic<bool> gUnloadMetABox{false};
// The platform's own, called directly: the patch may be gone by the time a
// box that was shown through it returns.
decltype(&MessageBoxA) const gPlatformMessageBoxA = &MessageBoxA;

int WINAPI WatchMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    ++gBoxesShowing;
    LogLock(kEventBox, 0);
    const int result = gPlatformMessageBoxA(owner, text, caption, type);
    --gBoxesShowing;
    return result;
}

// The pump thread's waits (for ownership, a tick, the lock, or its pause),
// seen from outside. The platform's own functions are called directly: the
// patches may be gone by the time a wait that began through them returns.
decltype(&WaitForSingleObject) const gPlatformWaitForSingleObject = &WaitForSingleObject;
decltype(&WaitForMultipleObjects) const gPlatformWaitForMultipleObjects = &WaitForMultipleObjects;

// The pump is the library's one thread at time-critical priority. Its wait
// for ownership may have begun before the patches were in place: until its
// first wait is seen, the report says so. A thread's priority is asked
// once: every caller's wait for the lock comes through here, and each
// question is a trip to the server. The answer is kept in a slot of the
// platform's own: the C++ run-time's thread-local storage would give each
// thread objects of its own, counted as handles.
const DWORD gPumpFlagSlot = TlsAlloc();
enum : UINT_PTR { kNotAsked, kPump, kNotPump };

bool OnPumpThread()
{
    auto flag = reinterpret_cast<UINT_PTR>(TlsGetValue(gPumpFlagSlot));
    if (flag == kNotAsked) {
        flag = GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_TIME_CRITICAL ? kPump : kNotPump;
        TlsSetValue(gPumpFlagSlot, reinterpret_cast<LPVOID>(flag));
    }
    if (flag != kPump)
        return false;
    gBlock->pumpThreadId = static_cast<LONG>(GetCurrentThreadId());
    return true;
}

void NotePumpWaitBegins(DWORD count, DWORD timeoutMs)
{
    gBlock->pumpWaitTimeoutMs = static_cast<LONG>(timeoutMs);
    Store64(gBlock->pumpWaitSince, Now());
    gBlock->pumpWaitCount = static_cast<LONG>(count);
}

// A wait that includes the lock's event is a wait for the lock (one slice
// of it), whatever its limit.
void NotePumpWaitEnds(DWORD result, bool forTheLock)
{
    if (forTheLock) {
        Add64(gBlock->pumpLockWaitTicks, Now() - Load64(gBlock->pumpWaitSince));
        Add64(gBlock->pumpLockWaits, 1);
    }
    gBlock->pumpWaitCount = 0;
    gBlock->pumpLastWaitResult = static_cast<LONG>(result);
    Store64(gBlock->pumpLastWaitEnded, Now());
}

// The threads of this process that hold the lock now. A hold begins when a
// wait of the thread takes the lock's event, or, for a holder that took the
// lock over from a gone one (no wait took the event), at its first request
// with the record naming it. It ends at the thread's SetEvent of the lock,
// or at its next wait or the end of its export call (a holder let in beside
// a named one leaves the setting to that one): the library makes no wait
// while it holds the lock. Every request of the library is made under the
// lock; one that the record does not name the thread for is counted.
const DWORD gHoldingSlot = TlsAlloc();
decltype(&SetEvent) const gPlatformSetEvent = &SetEvent;

bool Holding()
{
    return TlsGetValue(gHoldingSlot) != nullptr;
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
    for (auto& hold : gBlock->holds)
        if (InterlockedCompareExchange(&hold.threadId, self, 0) == 0) {
            hold.how = how;
            Store64(hold.since, Now());
            break;
        }
    TlsSetValue(gHoldingSlot, reinterpret_cast<LPVOID>(1));
    InterlockedIncrement(&gBlock->lockHolders);
    InterlockedIncrement(&gShared->holdChanges);
    if (OnPumpThread())
        Store64(gBlock->pumpDrainSince, Now());
}

void HoldEnds(bool bySet = false)
{
    if (!Holding())
        return;
    LogLock(bySet ? kEventSetByHolder : kEventHoldEndsOtherwise, RecordTicket());
    TlsSetValue(gHoldingSlot, nullptr);
    const LONG self = static_cast<LONG>(GetCurrentThreadId());
    for (auto& hold : gBlock->holds)
        InterlockedCompareExchange(&hold.threadId, 0, self);
    InterlockedDecrement(&gBlock->lockHolders);
    InterlockedIncrement(&gShared->holdChanges);  // before the release that lets the next holder in
    if (const LONGLONG since = Load64(gBlock->pumpDrainSince); since != 0 && OnPumpThread()) {
        Store64(gBlock->pumpDrainTicks, gBlock->pumpDrainTicks + (Now() - since));
        Store64(gBlock->pumpDrainSince, 0);
    }
}

void NoteRequestUnderTheLock()
{
    const Naming naming = RecordNames();
    const bool named = naming == Naming::kThisThread;
    if (!Holding()) {
        if (named)
            Add64(gBlock->takeOvers, 1);
        HoldBegins(named ? kHoldByTakeOver : kHoldUnseen);
    }
    if (named)
        return;
    Add64(gBlock->unnamedHolderRequests, 1);
    if (naming == Naming::kNobody)
        Add64(gBlock->unnamedWhileEmpty, 1);
    else if (naming == Naming::kBeingNamed)
        Add64(gBlock->unnamedWhileNaming, 1);
}

BOOL WINAPI WatchSetEvent(HANDLE event)
{
    if (IsLockHandle(event)) {
        if (!Holding())
            LogLock(kEventSetByOther, RecordTicket());
        HoldEnds(true);
    }
    return gPlatformSetEvent(event);
}

DWORD WINAPI WatchWaitForSingleObject(HANDLE handle, DWORD timeoutMs)
{
    HoldEnds();
    const bool pump = OnPumpThread();
    const bool forTheLock = IsLockHandle(handle);
    if (pump)
        NotePumpWaitBegins(1, timeoutMs);
    const DWORD result = gPlatformWaitForSingleObject(handle, timeoutMs);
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
    const DWORD result = gPlatformWaitForMultipleObjects(count, handles, all, timeoutMs);
    if (pump)
        NotePumpWaitEnds(result, lockIndex != MAXDWORD);
    if (lockIndex != MAXDWORD && (result == WAIT_OBJECT_0 + lockIndex || (all && result < WAIT_OBJECT_0 + count)))
        HoldBegins(kHoldByWait);
    return result;
}

// The library's opens of the device that failed, with their error.
HANDLE WINAPI WatchCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE pattern)
{
    const HANDLE file = gPlatformCreateFileA(name, access, share, security, disposition, flags, pattern);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        gBlock->lastOpenError = static_cast<LONG>(error);
        Store64(gBlock->lastOpenFailedAt, Now());
        SetLastError(error);
    }
    return file;
}

LONGLONG TicksToMs(LONGLONG ticks)
{
    return ticks * 1000 / gShared->frequency;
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
    gModule = LoadLibraryA(quarntest::QuarnLibrary::Path().c_str());
    NoteLongest(gBlock->longestLoadTicks, Now() - start);
    if (gModule == nullptr) {
        std::printf("worker %d: cannot load quarn.dll: error %lu\n", gSlot, GetLastError());
        std::fflush(stdout);
        return;
    }
    gDevicePatch = std::make_unique<quarntest::ImportPatch>(gModule, "kernel32.dll", "DeviceIoControl",
                                                            reinterpret_cast<void*>(&WatchDeviceIoControl));
    gOpenPatch = std::make_unique<quarntest::ImportPatch>(gModule, "kernel32.dll", "CreateFileA",
                                                          reinterpret_cast<void*>(&WatchCreateFileA));
    gBoxPatch = std::make_unique<quarntest::ImportPatch>(gModule, "user32.dll", "MessageBoxA",
                                                         reinterpret_cast<void*>(&WatchMessageBoxA));
    gBlock->pumpWaitCount = kPumpWaitNotSeen;
    ForgetLockHandle();  // this load's handle to the lock is found afresh
    gWaitOnePatch = std::make_unique<quarntest::ImportPatch>(gModule, "kernel32.dll", "WaitForSingleObject",
                                                             reinterpret_cast<void*>(&WatchWaitForSingleObject));
    gWaitManyPatch = std::make_unique<quarntest::ImportPatch>(
        gModule, "kernel32.dll", "WaitForMultipleObjects", reinterpret_cast<void*>(&WatchWaitForMultipleObjects));
    gSetEventPatch = std::make_unique<quarntest::ImportPatch>(gModule, "kernel32.dll", "SetEvent",
                                                              reinterpret_cast<void*>(&WatchSetEvent));
    gExports.Resolve(gModule);
    Add64(gBlock->loads, 1);
    gBlock->loaded = 1;
}

// Unloads on the calling thread; the gate is held exclusive by the caller.
// Returns how long FreeLibrary took.
LONGLONG Unload()
{
    if (gModule == nullptr)
        return 0;
    gDevicePatch.reset();  // the slots are put back while the module is still there
    gOpenPatch.reset();
    gBoxPatch.reset();
    gWaitOnePatch.reset();
    gWaitManyPatch.reset();
    gSetEventPatch.reset();
    // A hold of the pump under way now ends unseen: until FreeLibrary has
    // returned, the record tells it.
    gBlock->unwatched = 1;
    InterlockedIncrement(&gShared->holdChanges);
    LogLock(kEventUnloadUnwatched, 0);
    gUnloadMetABox = gBoxesShowing > 0;
    gExports = quarntest::QuarnExports{};
    gBlock->loaded = 0;
    const LONGLONG start = Now();
    FreeLibrary(gModule);
    const LONGLONG took = Now() - start;
    LogLock(kEventUnloaded, 0);
    // The unloaded pump's last release went past the patches, which were
    // gone by then; no caller holds the lock while the gate is exclusive.
    gBlock->lockHolders = 0;
    for (auto& hold : gBlock->holds)
        hold.threadId = 0;
    gBlock->unwatched = 0;
    InterlockedIncrement(&gShared->holdChanges);
    Store64(gBlock->pumpDrainSince, 0);
    ForgetLockHandle();
    gModule = nullptr;
    NoteLongest(gBlock->longestUnloadTicks, took);
    Add64(gBlock->unloads, 1);
    return took;
}

// ---- The loading thread ---------------------------------------------------

quarn::UniqueHandle gLoader;
DWORD gLoaderId = 0;
quarn::UniqueHandle gLoaderReady;

DWORD WINAPI LoaderMain(LPVOID)
{
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before anyone posts
    Load();
    SetEvent(gLoaderReady.Get());
    for (;;) {
        const BOOL got = GetMessageA(&message, nullptr, 0, 0);
        if (got == -1)
            break;
        if (got == 0)
            continue;  // WM_QUIT: the library's hook saw it; the loop goes on as a host's next loop would
        if (message.message == kEndLoaderMessage)
            break;
        if (message.message == kUnloadMessage) {
            Unload();
            break;
        }
    }
    gBlock->loaderAlive = 0;
    return 0;
}

bool StartLoader()
{
    gLoaderReady.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    gLoader.Reset(CreateThread(nullptr, 0, LoaderMain, nullptr, 0, &gLoaderId));
    if (!gLoader)
        return false;
    gBlock->loaderAlive = 1;
    WaitForSingleObject(gLoaderReady.Get(), INFINITE);
    gLoaderReady.Reset();
    return gModule != nullptr;
}

void JoinLoader()
{
    if (gLoader) {
        WaitForSingleObject(gLoader.Get(), INFINITE);
        gLoader.Reset();
    }
}

// Unloads on the loading thread when it still runs, else on this one (the
// thread that unloads need not be the one that loaded).
LONGLONG UnloadFromHere()
{
    if (gBlock->loaderAlive && gLoader) {
        const LONGLONG start = Now();
        PostThreadMessageA(gLoaderId, kUnloadMessage, 0, 0);
        JoinLoader();
        return Now() - start;
    }
    JoinLoader();
    return Unload();
}

// ---- Handle accounting ----------------------------------------------------

int gHandlesBefore = 0;
std::vector<HANDLE> gHandlesKnown;

std::vector<HANDLE> OpenHandles()
{
    std::vector<HANDLE> handles;
    DWORD flags = 0;
    for (std::uintptr_t value = 4; value < 0x10000; value += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            handles.push_back(reinterpret_cast<HANDLE>(value));
    return handles;
}

// The kind of object behind a handle ("Event", "Mutant", "Section", ...),
// for a report of what was left.
std::string TypeOf(HANDLE handle)
{
    const auto type = quarntest::ObjectTypeName(handle);
    if (!type)
        return "?";
    std::string text;
    for (wchar_t c : *type)
        text += static_cast<char>(c);
    return text;
}

// A process's first message box, on a thread that then ends, leaves an
// event and registry keys of the windowing system open for the process's
// life. This one is shown before the handles are counted, so that the
// library's lock time-out box later adds none of them.
constexpr char kWarmUpCaption[] = "soak worker: first box";

DWORD WINAPI ShowWarmUpBox(LPVOID)
{
    MessageBoxA(nullptr, "", kWarmUpCaption, MB_OK);
    return 0;
}

void ShowAndCloseAFirstMessageBox()
{
    quarn::UniqueHandle thread(CreateThread(nullptr, 0, ShowWarmUpBox, nullptr, 0, nullptr));
    if (!thread)
        return;
    // Without a display the box fails at once; otherwise it is closed as
    // soon as it shows.
    for (int i = 0; i < 500 && WaitForSingleObject(thread.Get(), 10) == WAIT_TIMEOUT; ++i)
        if (HWND box = FindWindowA("#32770", kWarmUpCaption))
            PostMessageA(box, WM_COMMAND, IDOK, 0);
    WaitForSingleObject(thread.Get(), 5000);
}

// The handles an unload must have closed. A thread that has shown a
// message box (the library's lock time-out box, on a calling thread that
// goes on) keeps objects of the windowing system open while it lives:
// registry keys, and under Wine one object whose kind has no name. The
// library opens neither kind itself.
bool WindowingSystemKind(const std::string& type)
{
    return type == "Key" || type.empty();
}

int CountHandlesOfTheLibrarysKinds()
{
    int count = 0;
    for (HANDLE handle : OpenHandles())
        count += WindowingSystemKind(TypeOf(handle)) ? 0 : 1;
    return count;
}

std::string NewHandles()
{
    std::string text;
    for (HANDLE handle : OpenHandles())
        if (std::find(gHandlesKnown.begin(), gHandlesKnown.end(), handle) == gHandlesKnown.end()) {
            char one[64];
            std::snprintf(one, sizeof(one), " %p:%s", handle, TypeOf(handle).c_str());
            text += one;
        }
    return text;
}

void CheckHandlesAfterUnload(LONGLONG unloadTicks)
{
    if (TicksToMs(unloadTicks) >= quarn::kPumpDoneWait - 100) {
        // The pump was held: by contract its handles stay open until the
        // process ends. Later counts would include them, so stop counting.
        if (gUnloadMetABox)
            Add64(gBlock->heldUnloadsAtABox, 1);
        else
            Add64(gBlock->heldUnloads, 1);
        gHandlesBefore = -1;
        return;
    }
    if (gHandlesBefore < 0)
        return;
    const int now = CountHandlesOfTheLibrarysKinds();
    if (now > gHandlesBefore) {
        Add64(gBlock->handlesLeft, now - gHandlesBefore);
        std::printf("worker %d: %d handles more than before the first load after unload %lld (%lld ms):%s\n",
                    gSlot, now - gHandlesBefore, static_cast<long long>(gBlock->unloads),
                    static_cast<long long>(TicksToMs(unloadTicks)), NewHandles().c_str());
        std::fflush(stdout);
        gHandlesBefore = now;  // each leak counted once
        gHandlesKnown = OpenHandles();
    }
}

// ---- Caller threads -------------------------------------------------------

struct Caller {
    int index = 0;
    ThreadSlot* slot = nullptr;
    std::mt19937 random;
    LONGLONG start = 0;
};

// The windows that overlap [start, end], widened by the margins; bit k set
// for kind k.
unsigned Overlaps(LONGLONG start, LONGLONG end)
{
    const LONGLONG lead = kWindowLeadMs * gShared->frequency / 1000;
    const LONGLONG tail = kWindowTailMs * gShared->frequency / 1000;
    unsigned kinds = 0;
    const LONG count = std::min<LONG>(LONG{gShared->windowCount}, kMaxWindows);
    for (LONG i = 0; i < count; ++i) {
        const Window& w = gShared->windows[i];
        const LONGLONG windowEnd = Load64(w.end);
        if (w.start - lead <= end && (windowEnd == kOpenEnd || windowEnd + tail >= start))
            kinds |= 1u << w.kind;
    }
    return kinds;
}

// The windows of the given kinds that overlap [start, end], looked at again
// once the driver has caught up when there are none yet.
unsigned SettledOverlaps(LONGLONG start, LONGLONG end, unsigned kinds)
{
    unsigned seen = Overlaps(start, end);
    if ((seen & kinds) == 0) {
        Sleep(kDriverCatchUpMs);
        seen = Overlaps(start, end);
    }
    return seen;
}

void Keep(volatile LONG& recorded, Record* records, const Record& record)
{
    if (recorded < kRecordsPerThread)
        records[recorded] = record;
    recorded = recorded + 1;
}

void Wrong(Caller& c, Export exportId, LONGLONG end, int result, int detail)
{
    Add64(c.slot->wrongResults, 1);
    Keep(c.slot->wrongRecorded, c.slot->wrong, Record{c.start, end, exportId, result, detail, 0});
}

// Counts the call's end: its length, and for a failure its cause.
void Finish(Caller& c, Export exportId, bool failed, int result)
{
    HoldEnds();  // the call has returned: whatever it held, it holds no more
    const LONGLONG end = Now();
    Store64(c.slot->callStart, 0);
    Add64(c.slot->calls, 1);
    Add64(c.slot->callsByExport[exportId], 1);
    if (end - c.start > c.slot->longestCallTicks) {
        c.slot->longestCallTicks = end - c.start;
        c.slot->longestCallAt = c.start;
    }
    unsigned kinds = Overlaps(c.start, end);
    if (kinds & (1u << kProbeWindow)) {
        Add64(c.slot->probeOverlapCalls, 1);
        if (failed)
            Add64(c.slot->probeOverlapFailures, 1);
    }
    if (!failed)
        return;
    kinds = SettledOverlaps(c.start, end, (1u << kUnplugWindow) | (1u << kKillWindow) | (1u << kFaultWindow));
    // The plainest cause first: an unplug, then a kill, then a fault.
    for (const int kind : {kUnplugWindow, kKillWindow, kFaultWindow})
        if (kinds & (1u << kind)) {
            Add64(c.slot->expectedFailures[kind], 1);
            return;
        }
    Add64(c.slot->unexpectedFailures, 1);
    Keep(c.slot->unexpectedRecorded, c.slot->unexpected, Record{c.start, end, exportId, result, 0, 0});
}

void Begin(Caller& c, Export exportId)
{
    c.slot->callExport = exportId;
    c.start = Now();
    Store64(c.slot->callStart, c.start);
}

bool Allowed(const Cell& cell, BYTE value)
{
    return value == cell.value || (cell.ambiguous && value == cell.other);
}

// A poison that neither allowed value equals, so a stray write shows.
BYTE PoisonFor(const Cell& cell)
{
    BYTE poison = kPoison;
    while (Allowed(cell, poison))
        ++poison;
    return poison;
}

void CallWrite(Caller& c, int cellIndex)
{
    Cell& cell = c.slot->cells[cellIndex];
    const BYTE value = static_cast<BYTE>(c.random());
    const unsigned address = CellAddress(gSlot, c.index, cellIndex);
    // Either value may stand from here until a success says which: the call
    // may fail after the device stored the byte, or the process be killed.
    cell.other = value;
    cell.ambiguous = 1;
    Begin(c, kDoEEPROMWrite);
    const int result = gExports.DoEEPROMWrite(static_cast<unsigned short>(address), value);
    Finish(c, kDoEEPROMWrite, result != QUARN_SUCCESS, result);
    if (result == QUARN_SUCCESS) {
        cell.value = value;
        cell.ambiguous = 0;
    } else if (result != QUARN_FAILURE)
        Wrong(c, kDoEEPROMWrite, Now(), result, value);
}

void Resolve(Cell& cell, BYTE seen)
{
    cell.value = seen;
    cell.ambiguous = 0;
}

void CallRead(Caller& c, int cellIndex, bool second)
{
    Cell& cell = c.slot->cells[cellIndex];
    const unsigned address = CellAddress(gSlot, c.index, cellIndex);
    const BYTE poison = PoisonFor(cell);
    BYTE value = poison;
    const Export exportId = second ? kDoEEPROMRead2 : kDoEEPROMRead;
    Begin(c, exportId);
    const int result = second ? gExports.DoEEPROMRead2(static_cast<unsigned short>(address), &value)
                              : gExports.DoEEPROMRead(static_cast<unsigned short>(address), &value);
    const bool failed = second ? result == QUARN_READ2_FAILURE : result == QUARN_FAILURE;
    Finish(c, exportId, failed, result);
    const LONGLONG end = Now();
    if (failed) {
        if (value != poison)
            Wrong(c, exportId, end, result, value);
        return;
    }
    const bool resultRight = second ? result >= 0 && result <= 255 && result == value : result == QUARN_SUCCESS;
    if (!resultRight || !Allowed(cell, value)) {
        Wrong(c, exportId, end, result, value | (cell.value << 8));
        return;
    }
    Resolve(cell, value);
}

// The ports the driver set, or empty when it changed them during the call
// (then either the old or the new bytes are right).
struct PortsSeen {
    LONG seq;
    BYTE current[3];
    BYTE previous[3];
};

PortsSeen ReadPortsState()
{
    PortsSeen seen{};
    seen.seq = gShared->ports.seq;
    MemoryBarrier();
    for (int i = 0; i < 3; ++i) {
        seen.current[i] = gShared->ports.current[i];
        seen.previous[i] = gShared->ports.previous[i];
    }
    return seen;
}

bool PortRight(const PortsSeen& before, const PortsSeen& after, int port, BYTE value)
{
    if (before.seq == after.seq && (before.seq & 1) == 0)
        return value == after.current[port];
    if (after.seq - before.seq > 2)
        return true;  // changed more than once during the call: not checkable
    return value == after.current[port] || value == after.previous[port] || value == before.current[port];
}

void CallPorts(Caller& c)
{
    BYTE bytes[4] = {kPoison, kPoison, kPoison, kPoison};  // port1..3, mask
    const unsigned nulls = c.random() & 7u & (c.random() & 7u);  // a quarter of the pointers null, each
    BYTE* pointers[3];
    for (int i = 0; i < 3; ++i)
        pointers[i] = nulls & (1u << i) ? nullptr : &bytes[i];
    const PortsSeen before = ReadPortsState();
    Begin(c, kDoGetInDataPorts);
    const int result = gExports.DoGetInDataPorts(pointers[0], pointers[1], pointers[2], &bytes[3]);
    Finish(c, kDoGetInDataPorts, result != QUARN_SUCCESS, result);
    const PortsSeen after = ReadPortsState();
    const LONGLONG end = Now();
    if (result != QUARN_SUCCESS) {
        if (result != QUARN_FAILURE || bytes[0] != kPoison || bytes[1] != kPoison || bytes[2] != kPoison ||
            bytes[3] != kPoison)
            Wrong(c, kDoGetInDataPorts, end, result, -1);
        return;
    }
    const BYTE mask = bytes[3];
    // A reply shorter than three bytes comes only from a fault of the device.
    const auto shortAllowed = [&] { return (SettledOverlaps(c.start, end, 1u << kFaultWindow) & (1u << kFaultWindow)) != 0; };
    bool afterUndelivered = false;  // a port delivered after one that was not: impossible
    bool lastDelivered = true;
    for (int i = 0; i < 3; ++i) {
        const bool delivered = (mask >> i) & 1u;
        if (pointers[i] == nullptr) {
            if (delivered)
                return Wrong(c, kDoGetInDataPorts, end, result, 0x100 | mask);
            continue;
        }
        if (!delivered) {
            if (bytes[i] != kPoison || !shortAllowed())
                return Wrong(c, kDoGetInDataPorts, end, result, 0x200 | mask);
            lastDelivered = false;
            continue;
        }
        if (!lastDelivered)
            afterUndelivered = true;
        if (!PortRight(before, after, i, bytes[i]))
            return Wrong(c, kDoGetInDataPorts, end, result, (i << 8) | bytes[i]);
    }
    if ((mask & ~7u) != 0 || afterUndelivered)
        Wrong(c, kDoGetInDataPorts, end, result, 0x300 | mask);
}

void CallPort(Caller& c)
{
    BYTE port = kPoison;
    const PortsSeen before = ReadPortsState();
    Begin(c, kDoGetInDataPort);
    const int result = gExports.DoGetInDataPort(&port);
    Finish(c, kDoGetInDataPort, result != QUARN_SUCCESS, result);
    const PortsSeen after = ReadPortsState();
    const LONGLONG end = Now();
    if (result != QUARN_SUCCESS) {
        if (result != QUARN_FAILURE || port != kPoison)
            Wrong(c, kDoGetInDataPort, end, result, port);
        return;
    }
    if (!PortRight(before, after, 0, port))
        Wrong(c, kDoGetInDataPort, end, result, port);
}

void CallProbe(Caller& c, bool third)
{
    const Export exportId = third ? kDoEEPROMRead3 : kTestDriver;
    Begin(c, exportId);
    const int result = third ? gExports.DoEEPROMRead3() : gExports.TestDriver();
    Finish(c, exportId, result != QUARN_DRIVER_REACHABLE, result);
    if (result != QUARN_DRIVER_REACHABLE && result != QUARN_DRIVER_UNREACHABLE)
        Wrong(c, exportId, Now(), result, 0);
}

void CallOne(Caller& c)
{
    const unsigned pick = c.random() % 100;
    const int cellIndex = static_cast<int>(c.random() % kAddressesPerThread);
    // Mostly device requests; probes are rarer, since each frees the lock.
    // A cell whose last write failed is read before it is written again:
    // every failed write may have stored its byte, so only one may be
    // unresolved at a time.
    if (pick < 22 && c.slot->cells[cellIndex].ambiguous)
        CallRead(c, cellIndex, false);
    else if (pick < 22)
        CallWrite(c, cellIndex);
    else if (pick < 44)
        CallRead(c, cellIndex, false);
    else if (pick < 66)
        CallRead(c, cellIndex, true);
    else if (pick < 80)
        CallPorts(c);
    else if (pick < 94)
        CallPort(c);
    else if (Now() < Load64(gShared->probesPausedUntil))
        CallPort(c);
    else
        CallProbe(c, pick >= 97);
}

std::atomic<bool> gStopCallers{false};

DWORD WINAPI CallerMain(LPVOID parameter)
{
    Caller& c = *static_cast<Caller*>(parameter);
    while (!gStopCallers) {
        if (Now() < Load64(gShared->callersPausedUntil)) {
            Sleep(1);
            continue;
        }
        AcquireSRWLockShared(&gGate);
        const bool loaded = gModule != nullptr;
        if (loaded)
            CallOne(c);
        ReleaseSRWLockShared(&gGate);
        if (!loaded)
            Sleep(5);
    }
    return 0;
}

// ---- Commands -------------------------------------------------------------

// A hold through the library: one thread's export call stops inside its
// device request, with the lock taken and the record naming it, until the
// driver kills the process.
std::atomic<DWORD> gHoldInRequestThread{0};
constexpr unsigned kUnownedAddress = kFirstAddress - 1;  // no caller's cell
constexpr DWORD kHoldBoundMs = 30000;

void HoldInRequestIfAsked()
{
    if (gHoldInRequestThread.load() != GetCurrentThreadId())
        return;
    gBlock->holdingLock = 1;
    Sleep(INFINITE);
}

DWORD WINAPI HoldThroughLibrary(LPVOID)
{
    AcquireSRWLockShared(&gGate);
    if (gModule != nullptr) {
        gHoldInRequestThread = GetCurrentThreadId();
        BYTE value = 0;
        gExports.DoEEPROMRead2(static_cast<unsigned short>(kUnownedAddress), &value);
        gHoldInRequestThread = 0;  // the call ended without a request
    }
    ReleaseSRWLockShared(&gGate);
    return 0;
}

void HoldLock(LONG kind)
{
    if (kind == kHoldPlainEvent) {
        // The lock as an older library takes it: the event alone, no record.
        HANDLE lock = CreateEventA(nullptr, FALSE, TRUE, quarn::kAccessLockName);
        if (lock != nullptr && WaitForSingleObject(lock, kHoldBoundMs) == WAIT_OBJECT_0)
            gBlock->holdingLock = 1;
        return;
    }
    // Kept until the driver kills the process.
    HANDLE holder = CreateThread(nullptr, 0, HoldThroughLibrary, nullptr, 0, nullptr);
    if (holder == nullptr)
        return;
    const LONGLONG deadline = Now() + gShared->frequency * kHoldBoundMs / 1000;
    while (!gBlock->holdingLock && Now() < deadline && WaitForSingleObject(holder, 5) == WAIT_TIMEOUT) {
    }
}

void Reload(DWORD pauseMs)
{
    AcquireSRWLockExclusive(&gGate);
    const LONGLONG took = UnloadFromHere();
    CheckHandlesAfterUnload(took);
    Sleep(pauseMs);
    StartLoader();
    ReleaseSRWLockExclusive(&gGate);
}

void ProbeStorm(int count)
{
    AcquireSRWLockShared(&gGate);
    if (gModule != nullptr)
        for (int i = 0; i < count; ++i) {
            gExports.TestDriver();
            Add64(gBlock->probes, 1);
        }
    ReleaseSRWLockShared(&gGate);
}

// Returns false for the command to end.
bool Obey(LONG command, LONG param)
{
    switch (command) {
    case kPostQuit:
        if (gBlock->loaderAlive)
            PostThreadMessageA(gLoaderId, WM_QUIT, 0, 0);
        return true;
    case kEndLoader:
        if (gBlock->loaderAlive) {
            PostThreadMessageA(gLoaderId, kEndLoaderMessage, 0, 0);
            JoinLoader();
        }
        return true;
    case kReload:
        Reload(static_cast<DWORD>(param));
        return true;
    case kHoldLock:
        HoldLock(param);
        return true;
    case kProbeStorm:
        ProbeStorm(param);
        return true;
    case kExit:
        return false;
    default:
        return true;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: quarn_soak_worker SECTION SLOT THREADS SEED\n");
        return 2;
    }
    const int threads = std::atoi(argv[3]);
    gSlot = std::atoi(argv[2]);
    const unsigned seed = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    quarn::UniqueHandle section(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, argv[1]));
    quarn::UniqueView<void> view(section ? MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, sizeof(Shared)) : nullptr);
    if (!view || gSlot < 0 || gSlot >= kMaxWorkers || threads < 1 || threads > kMaxThreads) {
        std::fprintf(stderr, "quarn_soak_worker: bad arguments or no section\n");
        return 2;
    }
    gShared = static_cast<Shared*>(view.Get());
    gBlock = &gShared->workers[gSlot];
    gBlock->processId = static_cast<LONG>(GetCurrentProcessId());

    // winmm stays loaded for the whole process: it leaves registry handles
    // behind each time it is unloaded, which are not the library's.
    LoadLibraryA("winmm.dll");
    ShowAndCloseAFirstMessageBox();
    // One load and unload first, so that whatever the platform keeps after
    // a first use is in the count that later unloads are compared with.
    AcquireSRWLockExclusive(&gGate);
    StartLoader();
    UnloadFromHere();
    // The callers start before the count (they wait while nothing is
    // loaded), so that the count holds their handles.
    std::vector<Caller> callers(threads);
    std::vector<quarn::UniqueHandle> callerThreads;
    for (int i = 0; i < threads; ++i) {
        callers[i].index = i;
        callers[i].slot = &gBlock->threads[i];
        callers[i].random.seed(seed * 1000003u + gBlock->generation * 1009u + i);
        callerThreads.emplace_back(CreateThread(nullptr, 0, CallerMain, &callers[i], 0, nullptr));
    }
    gHandlesBefore = CountHandlesOfTheLibrarysKinds();
    gHandlesKnown = OpenHandles();
    StartLoader();
    ReleaseSRWLockExclusive(&gGate);
    gBlock->ready = 1;

    LONG seen = gBlock->doneSeq;
    for (;;) {
        const LONG seq = gBlock->commandSeq;
        if (seq == seen) {
            Sleep(5);
            continue;
        }
        seen = seq;
        MemoryBarrier();
        const bool goOn = Obey(gBlock->command, gBlock->param);
        gBlock->doneSeq = seq;
        if (!goOn)
            break;
    }

    gStopCallers = true;
    for (auto& thread : callerThreads)
        WaitForSingleObject(thread.Get(), INFINITE);
    AcquireSRWLockExclusive(&gGate);
    CheckHandlesAfterUnload(UnloadFromHere());
    ReleaseSRWLockExclusive(&gGate);
    callerThreads.clear();
    gBlock->exitedCleanly = 1;
    return 0;
}
