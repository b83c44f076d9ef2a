// quarn_lock_victim: a child process whose thread stands still at one exact
// instant of a take or a release of the access lock, to be ended there by
// the test that started it.
//
//   quarn_lock_victim INSTANT WHO LIBRARY PREFIX
//
// INSTANT: before-wait, in-wait, after-grant, while-naming, named,
// after-clear, before-set, after-set. WHO: caller (a thread of this process
// that calls DoEEPROMRead once) or pump (the library's receive pump, at its
// next drain). LIBRARY: the library's file name beside this program.
//
// The library's imports are patched in this process so that the victim,
// arriving at the instant, sets the event PREFIX-at and stands still for
// good. Then either the test kills this process (TerminateProcess), or it
// sets PREFIX-end: this process ends the victim thread (TerminateThread),
// sets PREFIX-ended, waits for PREFIX-go, calls DoEEPROMRead itself on
// another thread and prints
//   next-call MS RESULT BOXES
// (the call's time in ms, its result, the error boxes this process showed)
// before it ends.
//
// How each instant is reached, whatever the library's build (the lock's
// wait is a wait for a handle to the named lock event, on its own or among
// others):
//   before-wait   the victim's first lock wait, before it is made
//   in-wait       the victim's lock wait, made while the test holds the lock,
//                 so that it cannot end (nothing held)
//   after-grant   the lock wait returned the grant
//   while-naming  the first GetCurrentThreadId after the grant (the holder
//                 writes who it is)
//   named         the device's open for the request
//   after-clear   the first ReleaseMutex, or SetEvent of the lock, after the
//                 request (the release has begun: the record is cleared)
//   before-set    SetEvent of the lock after the request, before it is made
//   after-set     the same, once made
#include "common/constants.h"
#include "common/unique_resource.h"
#include "tests/support/import_patch.h"
#include "tests/support/windows.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

enum class Instant { kBeforeWait, kInWait, kAfterGrant, kWhileNaming, kNamed, kAfterClear, kBeforeSet, kAfterSet };

struct InstantName {
    const char* name;
    Instant instant;
};
constexpr InstantName kInstants[] = {
    {"before-wait", Instant::kBeforeWait}, {"in-wait", Instant::kInWait},   {"after-grant", Instant::kAfterGrant},
    {"while-naming", Instant::kWhileNaming}, {"named", Instant::kNamed},     {"after-clear", Instant::kAfterClear},
    {"before-set", Instant::kBeforeSet},   {"after-set", Instant::kAfterSet},
};

Instant gInstant = Instant::kBeforeWait;
bool gPump = false;
std::string gPrefix;
// The victim: a thread id, or for the pump 0 until the first thread that
// is neither the main nor the control thread meets a lock wait.
std::atomic<DWORD> gVictim{0};
DWORD gMainThread = 0;
DWORD gControlThread = 0;
std::atomic<bool> gStood{false};
std::atomic<int> gBoxes{0};

// Per-thread progress of the victim through its take and release.
thread_local bool tGranted = false;
thread_local bool tRequested = false;

std::unique_ptr<quarntest::ImportPatch> gPatches[8];
quarntest::ImportPatch* gWaitOne = nullptr;
quarntest::ImportPatch* gWaitMany = nullptr;
quarntest::ImportPatch* gSetEvent = nullptr;
quarntest::ImportPatch* gReleaseMutex = nullptr;
quarntest::ImportPatch* gThreadId = nullptr;
quarntest::ImportPatch* gCreateFile = nullptr;

bool IsVictim()
{
    const DWORD self = GetCurrentThreadId();
    if (gStood.load())
        return false;
    if (gPump) {
        if (self == gMainThread || self == gControlThread)
            return false;
        DWORD none = 0;
        return gVictim.compare_exchange_strong(none, self) || gVictim.load() == self;
    }
    return gVictim.load() == self;
}

void SignalAt()
{
    quarn::UniqueHandle at(OpenEventA(EVENT_MODIFY_STATE, FALSE, (gPrefix + "-at").c_str()));
    SetEvent(at.Get());
}

// The victim stands here for good.
void Stand()
{
    gStood = true;
    SignalAt();
    Sleep(INFINITE);
}

bool IsLock(HANDLE handle)
{
    return quarntest::IsNamedObject(handle, quarn::kAccessLockName);
}

bool WaitIsForTheLock(DWORD count, const HANDLE* handles)
{
    for (DWORD i = 0; i < count; ++i)
        if (IsLock(handles[i]))
            return true;
    return false;
}

bool Granted(DWORD count, DWORD result)
{
    return result < WAIT_OBJECT_0 + count || (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count);
}

// A lock wait of the victim: the instants around it.
DWORD AroundTheWait(DWORD count, const HANDLE* handles, DWORD (*wait)())
{
    const bool victim = WaitIsForTheLock(count, handles) && !tGranted && IsVictim();
    if (victim && gInstant == Instant::kBeforeWait)
        Stand();
    // In its wait: the test holds the lock, so the wait cannot end, and the
    // victim holds nothing from here until the test ends it.
    if (victim && gInstant == Instant::kInWait)
        SignalAt();
    const DWORD result = wait();
    // A grant of the lock itself (the first handle, in every build), not of
    // a stop or a watched thread.
    if (victim && (result == WAIT_OBJECT_0 || (count > 1 && Granted(count, result) && IsLock(handles[0]) &&
                                               result != WAIT_TIMEOUT))) {
        tGranted = true;
        if (gInstant == Instant::kAfterGrant)
            Stand();
    }
    return result;
}

thread_local const HANDLE* tHandles = nullptr;
thread_local DWORD tCount = 0, tMs = 0;
thread_local BOOL tAll = FALSE;

DWORD WINAPI VictimWaitForSingleObject(HANDLE handle, DWORD ms)
{
    tHandles = &handle;
    tMs = ms;
    return AroundTheWait(1, &handle, [] { return gWaitOne->Original<decltype(WaitForSingleObject)>()(*tHandles, tMs); });
}

DWORD WINAPI VictimWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD ms)
{
    tHandles = handles;
    tCount = count;
    tAll = all;
    tMs = ms;
    return AroundTheWait(count, handles, [] {
        return gWaitMany->Original<decltype(WaitForMultipleObjects)>()(tCount, tHandles, tAll, tMs);
    });
}

DWORD WINAPI VictimGetCurrentThreadId()
{
    const DWORD self = gThreadId->Original<decltype(GetCurrentThreadId)>()();
    if (tGranted && !tRequested && gInstant == Instant::kWhileNaming && self == gVictim.load() && !gStood.load())
        Stand();
    return self;
}

HANDLE WINAPI VictimCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE pattern)
{
    if (tGranted && GetCurrentThreadId() == gVictim.load()) {
        if (gInstant == Instant::kNamed && !gStood.load())
            Stand();
        tRequested = true;
    }
    return gCreateFile->Original<decltype(CreateFileA)>()(name, access, share, security, disposition, flags, pattern);
}

BOOL WINAPI VictimReleaseMutex(HANDLE mutex)
{
    if (tRequested && gInstant == Instant::kAfterClear && GetCurrentThreadId() == gVictim.load() && !gStood.load())
        Stand();
    return gReleaseMutex->Original<decltype(ReleaseMutex)>()(mutex);
}

BOOL WINAPI VictimSetEvent(HANDLE event)
{
    const bool victim = tRequested && GetCurrentThreadId() == gVictim.load() && !gStood.load() && IsLock(event);
    if (victim && (gInstant == Instant::kAfterClear || gInstant == Instant::kBeforeSet))
        Stand();
    const BOOL set = gSetEvent->Original<decltype(SetEvent)>()(event);
    if (victim && gInstant == Instant::kAfterSet)
        Stand();
    return set;
}

int WINAPI CountingMessageBoxA(HWND, LPCSTR, LPCSTR, UINT)
{
    gBoxes++;
    return IDOK;
}

using ReadRoutine = int(WINAPI*)(int, unsigned char*);
ReadRoutine gRead = nullptr;

DWORD WINAPI CallOnce(LPVOID)
{
    unsigned char value = 0;
    return static_cast<DWORD>(gRead(4, &value));
}

// The test's end of the victim: TerminateThread, then a call from this
// process, timed.
DWORD WINAPI Control(LPVOID)
{
    quarn::UniqueHandle end(OpenEventA(SYNCHRONIZE, FALSE, (gPrefix + "-end").c_str()));
    if (!end || WaitForSingleObject(end.Get(), INFINITE) != WAIT_OBJECT_0)
        return 1;
    quarn::UniqueHandle victim(OpenThread(THREAD_TERMINATE | SYNCHRONIZE, FALSE, gVictim.load()));
    if (!victim || !TerminateThread(victim.Get(), 0) || WaitForSingleObject(victim.Get(), 5000) != WAIT_OBJECT_0) {
        std::printf("cannot end the victim: %lu\n", GetLastError());
        std::fflush(stdout);
        ExitProcess(3);
    }
    // Ended: the test may let go of a lock it held, then says go.
    quarn::UniqueHandle ended(OpenEventA(EVENT_MODIFY_STATE, FALSE, (gPrefix + "-ended").c_str()));
    SetEvent(ended.Get());
    quarn::UniqueHandle go(OpenEventA(SYNCHRONIZE, FALSE, (gPrefix + "-go").c_str()));
    WaitForSingleObject(go.Get(), 10000);
    const ULONGLONG start = GetTickCount64();
    quarn::UniqueHandle caller(CreateThread(nullptr, 0, CallOnce, nullptr, 0, nullptr));
    WaitForSingleObject(caller.Get(), INFINITE);
    DWORD result = 0;
    GetExitCodeThread(caller.Get(), &result);
    std::printf("next-call %llu %lu %d\n", GetTickCount64() - start, result, gBoxes.load());
    std::fflush(stdout);
    ExitProcess(0);
}

}  // namespace

int main(int argc, char** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc != 5)
        return 2;
    bool known = false;
    for (const InstantName& i : kInstants)
        if (std::strcmp(argv[1], i.name) == 0)
            gInstant = i.instant, known = true;
    if (!known || (std::strcmp(argv[2], "caller") != 0 && std::strcmp(argv[2], "pump") != 0))
        return 2;
    gPump = std::strcmp(argv[2], "pump") == 0;
    gPrefix = argv[4];
    gMainThread = GetCurrentThreadId();

    const HMODULE library = LoadLibraryA(quarntest::QuarnLibrary::Path(argv[3]).c_str());
    if (library == nullptr) {
        std::printf("cannot load %s: %lu\n", argv[3], GetLastError());
        return 3;
    }
    gRead = reinterpret_cast<ReadRoutine>(reinterpret_cast<void*>(GetProcAddress(library, "DoEEPROMRead")));
    if (!gPump) {
        PostQuitMessage(0);  // the pump stops: only the victim takes the lock here
        MSG message;
        PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);
    }
    struct Patch {
        const char* dll;
        const char* name;
        void* fake;
        quarntest::ImportPatch** slot;
    } patches[] = {
        {"kernel32.dll", "WaitForSingleObject", reinterpret_cast<void*>(&VictimWaitForSingleObject), &gWaitOne},
        {"kernel32.dll", "WaitForMultipleObjects", reinterpret_cast<void*>(&VictimWaitForMultipleObjects), &gWaitMany},
        {"kernel32.dll", "SetEvent", reinterpret_cast<void*>(&VictimSetEvent), &gSetEvent},
        {"kernel32.dll", "ReleaseMutex", reinterpret_cast<void*>(&VictimReleaseMutex), &gReleaseMutex},
        {"kernel32.dll", "GetCurrentThreadId", reinterpret_cast<void*>(&VictimGetCurrentThreadId), &gThreadId},
        {"kernel32.dll", "CreateFileA", reinterpret_cast<void*>(&VictimCreateFileA), &gCreateFile},
        {"user32.dll", "MessageBoxA", reinterpret_cast<void*>(&CountingMessageBoxA), nullptr},
    };
    int n = 0;
    for (const Patch& p : patches) {
        gPatches[n] = std::make_unique<quarntest::ImportPatch>(library, p.dll, p.name, p.fake);
        if (p.slot != nullptr)
            *p.slot = gPatches[n]->Applied() ? gPatches[n].get() : nullptr;
        ++n;
    }
    // Every build imports the waits, SetEvent, CreateFileA and the box; a
    // build without ReleaseMutex or GetCurrentThreadId imports leaves those
    // instants to the calls it has.
    if (gWaitOne == nullptr || gSetEvent == nullptr || gCreateFile == nullptr) {
        std::printf("cannot patch the library's imports\n");
        return 3;
    }
    quarn::UniqueHandle control(CreateThread(nullptr, 0, Control, nullptr, 0, &gControlThread));
    if (!gPump) {
        DWORD id = 0;
        quarn::UniqueHandle caller(CreateThread(nullptr, 0, CallOnce, nullptr, CREATE_SUSPENDED, &id));
        gVictim = id;
        ResumeThread(caller.Get());
    }
    Sleep(INFINITE);
}
