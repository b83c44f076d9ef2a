// Loading and unloading the library: what attach creates and in which
// order, WM_QUIT on the loading thread, unloading while the pump works, the
// end of a process, and the handles left behind.
#include "tests/support/child_process.h"
#include "tests/support/export_patch.h"
#include "tests/support/import_patch.h"
#include "tests/support/patching.h"
#include "tests/support/quarn_fixture.h"
#include "tests/support/ring_reader.h"

#include <gtest/gtest.h>
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using quarntest::ChildProcess;
using quarntest::NamedEvent;
using quarntest::NowMs;
using quarntest::QuarnLibrary;
using quarntest::SimTest;

// Serial reads that reach the device in a while: the pump's drains.
unsigned long DrainsDuring(quarnsim::SimControl& sim, DWORD ms)
{
    const unsigned long before = sim.Stats()->requests[SIM_FUNC_RS232_READ];
    Sleep(ms);
    return sim.Stats()->requests[SIM_FUNC_RS232_READ] - before;
}

// The ring's owner mutex, opened to be waited for and released.
quarn::UniqueHandle OpenRingOwner()
{
    return quarn::UniqueHandle(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, quarn::kRingOwnerMutexName));
}

// The ring's mutex is free once the pump has ended (and gone, once nothing
// holds a handle to it any more).
bool PumpEnded(DWORD timeoutMs)
{
    quarn::UniqueHandle owner = OpenRingOwner();
    if (!owner)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    if (WaitForSingleObject(owner.Get(), timeoutMs) != WAIT_OBJECT_0)
        return false;
    ReleaseMutex(owner.Get());
    return true;
}

// ---- The order of creation at attach ------------------------------------------

struct Created {
    std::string what;
    std::string detail;
    DWORD thread;
    void* caller;
};

std::mutex gCreatedMutex;
std::vector<Created> gCreated;

void Note(const char* what, std::string detail, void* caller)
{
    std::lock_guard<std::mutex> hold(gCreatedMutex);
    gCreated.push_back({what, std::move(detail), GetCurrentThreadId(), caller});
}

std::string Name(LPCSTR name)
{
    return name ? name : "(none)";
}

// The real functions, for the life of the process: the library keeps calling
// the fakes it was bound to after the patches are gone.
std::map<std::string, void*> gReal;
std::vector<std::unique_ptr<quarntest::ExportPatch>> gExports;

template <typename Function>
Function* Real(const char* name)
{
    return reinterpret_cast<Function*>(gReal.at(name));
}

HANDLE WINAPI NoteCreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL owned, LPCSTR name)
{
    Note("CreateMutexA", Name(name) + (owned ? " owned" : " free"), __builtin_return_address(0));
    return Real<decltype(CreateMutexA)>("CreateMutexA")(security, owned, name);
}

HANDLE WINAPI NoteCreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protection, DWORD high,
                                     DWORD low, LPCSTR name)
{
    Note("CreateFileMappingA",
         Name(name) + " " + std::to_string(low) + " " + std::to_string(protection) +
             (file == INVALID_HANDLE_VALUE ? " pagefile" : " file"),
         __builtin_return_address(0));
    return Real<decltype(CreateFileMappingA)>("CreateFileMappingA")(file, security, protection, high, low, name);
}

LPVOID WINAPI NoteMapViewOfFile(HANDLE mapping, DWORD access, DWORD high, DWORD low, SIZE_T size)
{
    Note("MapViewOfFile", std::to_string(access) + " " + std::to_string(size), __builtin_return_address(0));
    return Real<decltype(MapViewOfFile)>("MapViewOfFile")(mapping, access, high, low, size);
}

HANDLE WINAPI NoteCreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCSTR name)
{
    Note("CreateEventA", Name(name) + (manual ? " manual" : " auto") + (initial ? " set" : " unset"),
         __builtin_return_address(0));
    return Real<decltype(CreateEventA)>("CreateEventA")(security, manual, initial, name);
}

HHOOK WINAPI NoteSetWindowsHookExA(int type, HOOKPROC proc, HINSTANCE module, DWORD thread)
{
    Note("SetWindowsHookExA",
         std::to_string(type) + (module ? " module" : " no-module") +
             (thread == GetCurrentThreadId() ? " this-thread" : " other-thread"),
         __builtin_return_address(0));
    return Real<decltype(SetWindowsHookExA)>("SetWindowsHookExA")(type, proc, module, thread);
}

HANDLE gCreatedThread = nullptr;

HANDLE WINAPI NoteCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                               LPVOID arg, DWORD flags, LPDWORD id)
{
    Note("CreateThread", flags & CREATE_SUSPENDED ? "suspended" : "running", __builtin_return_address(0));
    gCreatedThread = Real<decltype(CreateThread)>("CreateThread")(security, stack, start, arg, flags, id);
    return gCreatedThread;
}

BOOL WINAPI NoteSetThreadPriority(HANDLE thread, int priority)
{
    Note("SetThreadPriority", std::to_string(priority) + (thread == gCreatedThread ? " new-thread" : " other"),
         __builtin_return_address(0));
    return Real<decltype(SetThreadPriority)>("SetThreadPriority")(thread, priority);
}

DWORD WINAPI NoteResumeThread(HANDLE thread)
{
    Note("ResumeThread", thread == gCreatedThread ? "new-thread" : "other", __builtin_return_address(0));
    return Real<decltype(ResumeThread)>("ResumeThread")(thread);
}

// The patch is kept until the test ends; Real() calls through it.
template <typename Fake>
void PatchExport(const char* module, const char* name, Fake* fake)
{
    auto patch = quarntest::PatchExport(module, name, fake);
    gReal[name] = patch->template Original<void>();
    gExports.push_back(std::move(patch));
}

TEST_F(SimTest, AttachCreatesItsObjectsInOrderOnTheLoadingThread)
{
    PatchExport("kernel32.dll", "CreateMutexA", &NoteCreateMutexA);
    PatchExport("kernel32.dll", "CreateFileMappingA", &NoteCreateFileMappingA);
    PatchExport("kernel32.dll", "MapViewOfFile", &NoteMapViewOfFile);
    PatchExport("kernel32.dll", "CreateEventA", &NoteCreateEventA);
    PatchExport("kernel32.dll", "CreateThread", &NoteCreateThread);
    PatchExport("kernel32.dll", "SetThreadPriority", &NoteSetThreadPriority);
    PatchExport("kernel32.dll", "ResumeThread", &NoteResumeThread);
    PatchExport("user32.dll", "SetWindowsHookExA", &NoteSetWindowsHookExA);

    QuarnLibrary library;
    gExports.clear();
    ASSERT_TRUE(library);

    // The contract's objects and steps, as the loading thread made them: its
    // named objects (and the unnamed stop event), the ring's view, the hook
    // and the pump thread. What else the library makes for itself (the
    // lock's record and owner mutexes, the second view of its file) is its
    // own affair, and other tests show what it does.
    const auto inTheContract = [](const Created& c) {
        const std::string_view detail = c.detail;
        if (c.what == "CreateMutexA" || c.what == "CreateFileMappingA" || c.what == "CreateEventA")
            for (const std::string_view name : {std::string_view(quarn::kRingOwnerMutexName),
                                                std::string_view(quarn::kRingSectionName),
                                                std::string_view(quarn::kAccessLockName), std::string_view("(none)")})
                if (detail.substr(0, name.size()) == name && detail.size() > name.size() && detail[name.size()] == ' ')
                    return true;
        if (c.what == "MapViewOfFile")
            return detail == "2 " + std::to_string(quarn::RingSectionSize);
        return c.what != "CreateMutexA" && c.what != "CreateFileMappingA" && c.what != "CreateEventA";
    };
    std::vector<std::string> attach;
    {
        std::lock_guard<std::mutex> hold(gCreatedMutex);
        for (const Created& c : gCreated)
            if (c.thread == GetCurrentThreadId() && quarntest::InModule(library.Module(), c.caller) && inTheContract(c))
                attach.push_back(c.what + " " + c.detail);
    }
    const std::vector<std::string> expected = {
        "CreateMutexA KelvorinUSBRS232MutexHandleName free",
        "CreateFileMappingA KelvorinUSBRS232FileMappedHandleName 100017 402653188 pagefile",
        "MapViewOfFile 2 100017",
        "CreateEventA KelvorinDLLEvent auto set",
        "SetWindowsHookExA 3 no-module this-thread",
        "CreateEventA (none) manual unset",
        "CreateThread suspended",
        "SetThreadPriority 15 new-thread",
        "ResumeThread new-thread",
    };
    EXPECT_EQ(attach, expected);
    EXPECT_EQ(GetThreadPriority(gCreatedThread), THREAD_PRIORITY_TIME_CRITICAL);
}

// ---- WM_QUIT -----------------------------------------------------------------

class LifecycleTest : public quarntest::QuarnTest {
protected:
    bool KeepPump() const override { return true; }
};

TEST_F(LifecycleTest, QuitOnTheLoadingThreadStopsThePumpAndTheExportsGoOn)
{
    ASSERT_GT(DrainsDuring(Sim(), 300), 5u) << "no pump to begin with";
    quarntest::RetrieveQuit();
    Sleep(50);
    EXPECT_EQ(DrainsDuring(Sim(), 300), 0u) << "the pump still drains after WM_QUIT";

    // The ring is free for another process to write.
    quarn::UniqueHandle owner = OpenRingOwner();
    ASSERT_TRUE(owner);
    const DWORD taken = WaitForSingleObject(owner.Get(), 0);
    EXPECT_EQ(taken, static_cast<DWORD>(WAIT_OBJECT_0)) << "the stopped pump still holds the ring";
    if (taken == WAIT_OBJECT_0)
        ReleaseMutex(owner.Get());

    ASSERT_TRUE(Sim().EepromSet(2, 0x22));
    std::uint8_t value = 0;
    EXPECT_EQ(Dll().DoEEPROMRead(2, &value), 0);
    EXPECT_EQ(value, 0x22);

    quarntest::RetrieveQuit();  // a second WM_QUIT changes nothing
    EXPECT_EQ(Dll().TestDriver(), 200);
    const ULONGLONG start = NowMs();
    EXPECT_TRUE(Library().Unload());
    EXPECT_LT(NowMs() - start, 1000u) << "nothing was left to wait for";
}

TEST_F(LifecycleTest, PeekedQuitStopsThePumpToo)
{
    ASSERT_GT(DrainsDuring(Sim(), 300), 5u);
    quarntest::RetrieveQuit(PM_NOREMOVE);
    Sleep(50);
    EXPECT_EQ(DrainsDuring(Sim(), 300), 0u);
}

TEST_F(LifecycleTest, QuitOnAnotherThreadOrOtherMessagesDoNothing)
{
    std::thread other([] { quarntest::RetrieveQuit(); });
    other.join();
    PostMessageA(nullptr, WM_USER, 0, 0);
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);
    EXPECT_GT(DrainsDuring(Sim(), 300), 5u) << "the pump stopped";
}

// ---- Unloading -------------------------------------------------------------------

TEST_F(LifecycleTest, UnloadWhilePumpingReturnsQuicklyAndTheHostGoesOn)
{
    ASSERT_TRUE(Sim().Stream(20000));
    Sleep(300);
    const ULONGLONG start = NowMs();
    EXPECT_TRUE(Library().Unload());
    EXPECT_LT(NowMs() - start, 1000u);
    EXPECT_EQ(GetModuleHandleA("quarn.dll"), nullptr);
    EXPECT_EQ(DrainsDuring(Sim(), 300), 0u);
    Sleep(500);  // still alive
}

TEST_F(LifecycleTest, UnloadWhileAnotherProcessHoldsTheLockReturnsQuickly)
{
    NamedEvent ready("lock-held");
    auto holder = ChildProcess::Start("quarn_test_helper", {"hold-lock", ready.Name()});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(ready.Wait(20000));
    Sleep(300);  // the pump now waits for the lock
    const ULONGLONG start = NowMs();
    EXPECT_TRUE(Library().Unload());
    EXPECT_LT(NowMs() - start, 1000u);
    EXPECT_EQ(quarntest::WaitForWindow("#32770", "Error", 1000), nullptr) << "the pump showed the error box";
}

// A request that the device holds is cancelled by the unload: the unload
// never has to leave the pump, and the library is really gone.
TEST_F(LifecycleTest, UnloadWhileTheDeviceHoldsARequestCancelsItAndReturnsAtOnce)
{
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 8000));
    ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().faults_left == 0; }, 2000))
        << "no drain reached the device";  // it is held there now
    const ULONGLONG start = NowMs();
    EXPECT_TRUE(Library().Unload());
    EXPECT_LT(NowMs() - start, 1500u) << "the unload waited for the held request";
    EXPECT_EQ(GetModuleHandleA("quarn.dll"), nullptr) << "the library was kept for its pump";
    EXPECT_EQ(Stats().cancelled, 1u);
    EXPECT_TRUE(PumpEnded(1000));
    EXPECT_EQ(DrainsDuring(Sim(), 300), 0u);
}

// A driver that does not cancel: what is left to the last resort.
using CancelFunction = BOOL WINAPI(HANDLE);

// A test may ask to be told when a given thread tries to cancel.
std::atomic<DWORD> gCancellingThreadToNote{0};
HANDLE gCancelOnThatThread = nullptr;

BOOL WINAPI CancelNothing(HANDLE)
{
    if (gCancellingThreadToNote != 0 && GetCurrentThreadId() == gCancellingThreadToNote)
        SetEvent(gCancelOnThatThread);
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
}

class UncancellingDriverTest : public LifecycleTest {
protected:
    void BeforeLoad() override
    {
        PatchExport("kernel32.dll", "CancelSynchronousIo", &CancelNothing);
    }
    void SetUp() override
    {
        LifecycleTest::SetUp();
        gExports.clear();  // the library keeps the fake it was bound to
    }
};

TEST_F(UncancellingDriverTest, UnloadWhileTheDeviceHoldsARequestLeavesThePumpWhatItUses)
{
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 8000));
    ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().faults_left == 0; }, 2000));
    const ULONGLONG start = NowMs();
    Library().Unload();
    const ULONGLONG took = NowMs() - start;
    EXPECT_LT(took, 6000u) << "the unload waits are bounded";
    EXPECT_GE(took, 4900u) << "the unload did not wait for the pump";
    // The pump finishes its request into what was left open for it, and ends.
    EXPECT_TRUE(PumpEnded(5000));
    EXPECT_EQ(Stats().cancelled, 0u);
    EXPECT_EQ(DrainsDuring(Sim(), 300), 0u);
}

// An unload that left a held pump what it uses pins the image, and the
// loader never tells the library of a later unload of a pinned image. So a
// load onto it starts no pump, which nothing could stop: its exports work,
// and once the held pump has ended no pump of this process writes the ring.
TEST_F(UncancellingDriverTest, LoadOntoTheImageThatAnUnloadPinnedServesTheExportsWithoutAPump)
{
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 7000));
    ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().faults_left == 0; }, 2000));
    Library().Unload();  // waits out its limit and leaves the pump running
    ASSERT_NE(GetModuleHandleA("quarn.dll"), nullptr) << "the held pump's image was not kept";

    {
        QuarnLibrary again;
        ASSERT_TRUE(again);
        const auto ring = quarntest::RingReader::Open();
        ASSERT_TRUE(ring);
        const long position = ring.Position();
        ASSERT_TRUE(Sim().EepromSet(3, 0x33));
        std::uint8_t value = 0;
        // Served once the held drain lets go of the lock.
        EXPECT_EQ(again.Get<int QUARN_CALL(unsigned short, unsigned char*)>("DoEEPROMRead")(3, &value), 0);
        EXPECT_EQ(value, 0x33);
        EXPECT_TRUE(PumpEnded(3000)) << "the held pump did not end into what it was left";

        const std::vector<std::uint8_t> bytes = {0x51, 0x52, 0x53, 0x54, 0x55};
        ASSERT_TRUE(Sim().Feed(bytes));
        EXPECT_EQ(DrainsDuring(Sim(), 300), 0u) << "a load onto the pinned image started a pump";
        EXPECT_EQ(ring.Position(), position);
    }
    EXPECT_NE(GetModuleHandleA("quarn.dll"), nullptr);
    EXPECT_EQ(DrainsDuring(Sim(), 300), 0u) << "serial requests after the last unload";
}

// WM_QUIT's short stop cannot wait the held pump out: the message goes on
// to the hooks after the library's soon all the same, and the unload that
// follows waits for the pump again, then keeps the library for it.
TEST_F(UncancellingDriverTest, AQuitThatMissesThePumpPassesItOnSoonAndTheUnloadWaitsForThePump)
{
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 7000));
    ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().faults_left == 0; }, 2000));
    const ULONGLONG start = NowMs();
    quarntest::RetrieveQuit();
    const ULONGLONG quitTook = NowMs() - start;
    EXPECT_GE(quitTook, 90u) << "the hook did not wait for the pump";
    EXPECT_LT(quitTook, 1000u) << "the hook held WM_QUIT back from the hooks after it";

    const ULONGLONG unloadStart = NowMs();
    Library().Unload();
    EXPECT_GE(NowMs() - unloadStart, 4900u) << "the unload did not wait for the pump";
    // The held request comes back into the library's code after the unload.
    EXPECT_NE(GetModuleHandleA("quarn.dll"), nullptr);
    EXPECT_TRUE(PumpEnded(5000));
    Sleep(200);
}

// The loading thread is held (suspended) inside the hook's own wait for the
// pump while another thread unloads: the library cannot go under it, so the
// unload waits a bounded while and then keeps the library for it.
TEST_F(UncancellingDriverTest, AnUnloadWhileTheLoadingThreadIsHeldInsideTheHookKeepsTheLibrary)
{
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 4000));
    ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().faults_left == 0; }, 2000));
    quarn::UniqueHandle cancelled(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    gCancelOnThatThread = cancelled.Get();
    quarn::UniqueHandle self(OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetCurrentThreadId()));
    ASSERT_TRUE(self);
    HMODULE module = Library().Module();
    Library().Release();

    std::atomic<bool> suspended{false};
    std::atomic<bool> keptMapped{false};
    std::atomic<ULONGLONG> took{0};
    std::thread unloader([&] {
        if (WaitForSingleObject(gCancelOnThatThread, 5000) != WAIT_OBJECT_0)
            return;
        suspended = SuspendThread(self.Get()) != static_cast<DWORD>(-1);
        const ULONGLONG start = NowMs();
        FreeLibrary(module);
        took = NowMs() - start;
        keptMapped = GetModuleHandleA("quarn.dll") != nullptr;
        ResumeThread(self.Get());
    });
    gCancellingThreadToNote = GetCurrentThreadId();
    quarntest::RetrieveQuit();  // held inside the hook's wait, then it goes on
    gCancellingThreadToNote = 0;
    unloader.join();
    ASSERT_TRUE(suspended) << "the loading thread was never inside the hook's wait";
    EXPECT_TRUE(keptMapped) << "the library went while its hook was still running";
    EXPECT_GE(took, 2000u) << "the unload did not wait for the hook's call";
    EXPECT_LT(took, 4000u) << "the unload's wait for the hook is not bounded";

    // A load while that pump still runs leaves its ring and lock alone, and
    // starts no pump of its own on the pinned image.
    ASSERT_TRUE(Sim().Feed(std::vector<std::uint8_t>(200, 0x5A)));
    QuarnLibrary again;
    ASSERT_TRUE(again);
    EXPECT_EQ(again.Get<int QUARN_CALL()>("TestDriver")(), 200);
    EXPECT_TRUE(PumpEnded(6000));
    Sleep(200);  // the held pump has stored its reply by now
    EXPECT_EQ(DrainsDuring(Sim(), 300), 0u) << "a load onto the pinned image started a pump";
}

// The loader's lock, held by this thread for as long as the object lives, as
// an unload holds it.
class LoaderLockHold {
public:
    LoaderLockHold() { Lock()(0, nullptr, &cookie_); }
    ~LoaderLockHold() { Unlock()(0, cookie_); }
    LoaderLockHold(const LoaderLockHold&) = delete;
    LoaderLockHold& operator=(const LoaderLockHold&) = delete;

private:
    using LockFunction = LONG NTAPI(ULONG, ULONG*, ULONG_PTR*);
    using UnlockFunction = LONG NTAPI(ULONG, ULONG_PTR);
    static LockFunction* Lock() { return Ntdll<LockFunction>("LdrLockLoaderLock"); }
    static UnlockFunction* Unlock() { return Ntdll<UnlockFunction>("LdrUnlockLoaderLock"); }
    template <typename Function>
    static Function* Ntdll(const char* name)
    {
        return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
    }
    ULONG_PTR cookie_ = 0;
};

// The pump's tick is slow to set up: an unload that comes meanwhile waits
// only for the set-up, and a later load pumps.
HANDLE gTimerSetUpEntered = nullptr;
std::atomic<bool> gTimerSetUpSlow{true};

HANDLE WINAPI SlowCreateWaitableTimerExW(LPSECURITY_ATTRIBUTES security, LPCWSTR name, DWORD flags, DWORD access)
{
    if (gTimerSetUpSlow.exchange(false)) {
        SetEvent(gTimerSetUpEntered);
        Sleep(300);  // the unload is under way by now
    }
    return Real<decltype(CreateWaitableTimerExW)>("CreateWaitableTimerExW")(security, name, flags, access);
}

TEST_F(SimTest, UnloadWhileThePumpSetsUpItsTickWaitsOnlyForThatAndALaterLoadPumps)
{
    PatchExport("kernel32.dll", "CreateWaitableTimerExW", &SlowCreateWaitableTimerExW);
    gTimerSetUpEntered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    QuarnLibrary library;
    ASSERT_TRUE(library);
    ASSERT_EQ(WaitForSingleObject(gTimerSetUpEntered, 5000), static_cast<DWORD>(WAIT_OBJECT_0));

    const ULONGLONG start = NowMs();
    EXPECT_TRUE(library.Unload());
    EXPECT_LT(NowMs() - start, 1500u) << "the unload waited for more than the pump's set-up";
    EXPECT_EQ(GetModuleHandleA("quarn.dll"), nullptr) << "the unload left the pump running";
    EXPECT_TRUE(PumpEnded(3000)) << "the pump did not end after the unload";

    QuarnLibrary again;
    ASSERT_TRUE(again);
    EXPECT_TRUE(quarntest::WaitUntil([&] { return DrainsDuring(Sim(), 100) > 3; }, 3000))
        << "a load after that has no pump";
    gExports.clear();
}

// ---- Where there is no high-resolution timer: winmm, at run time ---------------

// The platform of before high-resolution waitable timers, for the library
// alone: it refuses the flag, as such a platform does.
HANDLE WINAPI CreateWaitableTimerExWithoutHighResolution(LPSECURITY_ATTRIBUTES security, LPCWSTR name, DWORD flags,
                                                        DWORD access)
{
    constexpr DWORD kHighResolution = 0x2;
    if ((flags & kHighResolution) != 0 && quarntest::InModule(GetModuleHandleA("quarn.dll"), __builtin_return_address(0))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Real<decltype(CreateWaitableTimerExW)>("CreateWaitableTimerExW")(security, name, flags, access);
}

// What the library does with the timer resolution, and on which thread.
DWORD gLoadingThread = 0;
std::mutex gPeriodsMutex;
std::vector<std::string> gPeriods;

void NotePeriod(const char* what, UINT period)
{
    std::lock_guard<std::mutex> hold(gPeriodsMutex);
    gPeriods.push_back(std::string(what) + " " + std::to_string(period) +
                       (GetCurrentThreadId() == gLoadingThread ? " loading-thread" : " other-thread"));
}

std::vector<std::string> Periods()
{
    std::lock_guard<std::mutex> hold(gPeriodsMutex);
    return gPeriods;
}

using PeriodFunction = MMRESULT WINAPI(UINT);
PeriodFunction* gRealBeginPeriod = nullptr;
PeriodFunction* gRealEndPeriod = nullptr;

MMRESULT WINAPI NoteBeginPeriod(UINT period)
{
    NotePeriod("timeBeginPeriod", period);
    return gRealBeginPeriod(period);
}

MMRESULT WINAPI NoteEndPeriod(UINT period)
{
    NotePeriod("timeEndPeriod", period);
    return gRealEndPeriod(period);
}

// The library finds winmm's functions by name: it is given ones that note
// their calls.
FARPROC WINAPI GetProcAddressNotingPeriods(HMODULE module, LPCSTR name)
{
    const FARPROC real = Real<decltype(GetProcAddress)>("GetProcAddress")(module, name);
    if (real == nullptr || IS_INTRESOURCE(name) ||
        !quarntest::InModule(GetModuleHandleA("quarn.dll"), __builtin_return_address(0)))
        return real;
    if (std::string(name) == "timeBeginPeriod") {
        gRealBeginPeriod = reinterpret_cast<PeriodFunction*>(reinterpret_cast<void*>(real));
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&NoteBeginPeriod));
    }
    if (std::string(name) == "timeEndPeriod") {
        gRealEndPeriod = reinterpret_cast<PeriodFunction*>(reinterpret_cast<void*>(real));
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&NoteEndPeriod));
    }
    return real;
}

bool WinmmLoaded()
{
    return GetModuleHandleA("winmm.dll") != nullptr;
}

// Under Wine the flag is had, and winmm never comes into the process: each
// load and unload of winmm would leave registry handles behind.
TEST_F(SimTest, WithAHighResolutionTimerWinmmIsNeverLoaded)
{
    ASSERT_FALSE(WinmmLoaded()) << "the test program has winmm already";
    QuarnLibrary library;
    ASSERT_TRUE(library);
    EXPECT_TRUE(quarntest::WaitUntil([&] { return DrainsDuring(Sim(), 100) > 3; }, 3000)) << "no pump";
    EXPECT_FALSE(WinmmLoaded()) << "the library loaded winmm beside a high-resolution timer";
    EXPECT_TRUE(library.Unload());
    EXPECT_FALSE(WinmmLoaded());
}

// Without the flag, the pump loads winmm, raises the resolution for its
// tick's life on its own thread, and frees winmm once it has ended: the
// unload does not wait for a free that needs the loader's lock it holds.
TEST_F(SimTest, WithoutAHighResolutionTimerThePumpHasWinmmForItsTickAlone)
{
    ASSERT_FALSE(WinmmLoaded()) << "the test program has winmm already";
    gLoadingThread = GetCurrentThreadId();
    PatchExport("kernel32.dll", "CreateWaitableTimerExW", &CreateWaitableTimerExWithoutHighResolution);
    PatchExport("kernel32.dll", "GetProcAddress", &GetProcAddressNotingPeriods);
    QuarnLibrary library;
    ASSERT_TRUE(library);
    EXPECT_TRUE(quarntest::WaitUntil([&] { return DrainsDuring(Sim(), 100) > 3; }, 3000)) << "no tick";
    EXPECT_TRUE(WinmmLoaded());
    EXPECT_EQ(Periods(), std::vector<std::string>{"timeBeginPeriod 1 other-thread"});

    const ULONGLONG start = NowMs();
    EXPECT_TRUE(library.Unload());
    EXPECT_LT(NowMs() - start, 1500u) << "the unload waited for the pump's free of winmm";
    EXPECT_EQ(GetModuleHandleA("quarn.dll"), nullptr) << "the unload left the pump running";
    EXPECT_TRUE(quarntest::WaitUntil([] { return !WinmmLoaded(); }, 3000)) << "winmm stays loaded";
    EXPECT_EQ(Periods(), (std::vector<std::string>{"timeBeginPeriod 1 other-thread", "timeEndPeriod 1 other-thread"}));
    gExports.clear();
}

// The pump stopped in the loader by an unload's hold of the loader's lock,
// just as it loads winmm: the unload does not wait for a pump that cannot go
// on before it returns; it leaves the pump what it uses, and the pump ends
// and frees winmm once the loader is free.
HANDLE gPumpInLoader = nullptr;
HANDLE gPumpMayLoad = nullptr;

HMODULE WINAPI LoadLibraryWHeldForTheTest(LPCWSTR name)
{
    if (quarntest::InModule(GetModuleHandleA("quarn.dll"), __builtin_return_address(0))) {
        SetEvent(gPumpInLoader);
        WaitForSingleObject(gPumpMayLoad, 10000);
    }
    return Real<decltype(LoadLibraryW)>("LoadLibraryW")(name);
}

TEST_F(SimTest, UnloadWhileThePumpWaitsInTheLoaderForWinmmDoesNotWaitForIt)
{
    ASSERT_FALSE(WinmmLoaded()) << "the test program has winmm already";
    gPumpInLoader = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    gPumpMayLoad = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    PatchExport("kernel32.dll", "CreateWaitableTimerExW", &CreateWaitableTimerExWithoutHighResolution);
    PatchExport("kernel32.dll", "LoadLibraryW", &LoadLibraryWHeldForTheTest);
    QuarnLibrary library;
    ASSERT_TRUE(library);
    ASSERT_EQ(WaitForSingleObject(gPumpInLoader, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "no load of winmm";

    ULONGLONG took = 0;
    {
        LoaderLockHold hold;  // the pump goes on into the loader, and waits there
        SetEvent(gPumpMayLoad);
        const ULONGLONG start = NowMs();
        EXPECT_TRUE(library.Unload());
        took = NowMs() - start;
    }
    EXPECT_LT(took, 1500u) << "the unload waited for a pump held in the loader";
    EXPECT_NE(GetModuleHandleA("quarn.dll"), nullptr) << "the image went while its pump still ran";
    EXPECT_TRUE(PumpEnded(5000)) << "the pump did not end once the loader was free";
    EXPECT_TRUE(quarntest::WaitUntil([] { return !WinmmLoaded(); }, 3000)) << "winmm stays loaded";
    gExports.clear();
}

// True once another process's pump holds the ring's mutex.
bool RingHeldElsewhere(DWORD timeoutMs)
{
    const ULONGLONG deadline = NowMs() + timeoutMs;
    do {
        quarn::UniqueHandle owner = OpenRingOwner();
        const DWORD taken = owner ? WaitForSingleObject(owner.Get(), 0) : WAIT_FAILED;
        if (taken == WAIT_TIMEOUT)
            return true;
        if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED)
            ReleaseMutex(owner.Get());
        Sleep(20);
    } while (NowMs() < deadline);
    return false;
}

// The pump's first action is to create its done event: from then on it runs
// without the loader.
HANDLE gPumpBegan = nullptr;

HANDLE WINAPI CreateEventNotingThePump(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCSTR name)
{
    const HANDLE event = Real<decltype(CreateEventA)>("CreateEventA")(security, manual, initial, name);
    if (GetCurrentThreadId() != gLoadingThread)
        SetEvent(gPumpBegan);
    return event;
}

// The loader's lock held, as by an unload, just when the pump takes the ring
// over and starts its timer, with no other timer in the process: the pump
// goes on all the same, so such an unload would not have to leave it.
TEST_F(SimTest, PumpStartsItsTimerWhileTheLoaderIsBusy)
{
    NamedEvent ready("owner-ready");
    NamedEvent go("owner-go");
    // The other pump is stopped by WM_QUIT rather than by the end of its
    // process, which could come in the middle of a drain and leave the
    // access lock taken.
    auto owner = ChildProcess::Start(
        "quarn_test_helper", {"run", "load", "signal:" + ready.Name(), "wait:" + go.Name(), "quit", "exit:0"});
    ASSERT_TRUE(owner);
    ASSERT_TRUE(ready.Wait(20000)) << owner->Output();
    ASSERT_TRUE(RingHeldElsewhere(5000)) << "the other process's pump does not write the ring";

    LoadLibraryA("winmm.dll");  // for the timer below, bound before the patch
    gPumpBegan = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    gLoadingThread = GetCurrentThreadId();
    PatchExport("kernel32.dll", "CreateEventA", &CreateEventNotingThePump);
    gReal["timeSetEvent"] = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("winmm.dll"), "timeSetEvent"));
    QuarnLibrary library;
    ASSERT_TRUE(library);
    ASSERT_EQ(WaitForSingleObject(gPumpBegan, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "no pump began";
    // Once a timer has fired, the timer service's thread has begun; it then
    // ends unless some other timer is still there.
    quarn::UniqueHandle fired(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    Real<decltype(timeSetEvent)>("timeSetEvent")(1, 1, reinterpret_cast<LPTIMECALLBACK>(fired.Get()), 0,
                                                 TIME_ONESHOT | TIME_CALLBACK_EVENT_SET);
    ASSERT_EQ(WaitForSingleObject(fired.Get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    Sleep(100);

    unsigned long drains = 0;
    {
        LoaderLockHold hold;
        go.Set();
        ASSERT_EQ(WaitForSingleObject(owner->Handle(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        drains = DrainsDuring(Sim(), 500);  // the take-over comes now
    }
    EXPECT_GT(drains, 5u) << "the pump waited for the loader's lock to start its timer";
    gExports.clear();
}

// The pump timed out on a lock that another process never releases and now
// shows the error box, which would hold it until a user comes. Stopping the
// pump dismisses the box.
class PumpBoxTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        if (HasFatalFailure())
            return;
        holder_ = ChildProcess::Start("quarn_test_helper", {"hold-lock", ready_.Name()});
        ASSERT_TRUE(holder_);
        ASSERT_TRUE(ready_.Wait(20000));
        box_ = quarntest::WaitForWindow("#32770", "Error", 30000);
        ASSERT_NE(box_, nullptr) << "the pump's lock wait did not time out";
        DWORD process = 0;
        GetWindowThreadProcessId(box_, &process);
        ASSERT_EQ(process, GetCurrentProcessId());
    }

    NamedEvent ready_{"lock-held"};
    std::unique_ptr<ChildProcess> holder_;
    HWND box_ = nullptr;
};

TEST_F(PumpBoxTest, QuitDismissesTheBoxAndThePumpEnds)
{
    const ULONGLONG start = NowMs();
    quarntest::RetrieveQuit();
    EXPECT_LT(NowMs() - start, 1000u) << "the hook held WM_QUIT back for the box";
    // A box takes the platform a moment (about 2 s here) to close.
    EXPECT_TRUE(quarntest::WaitUntil([&] { return !IsWindow(box_); }, 4500)) << "the box is still on screen";
    EXPECT_TRUE(PumpEnded(1000));
}

// Under the loader's lock the box cannot finish closing: the unload keeps to
// its limit, leaves the pump what it uses, and the pump ends right after.
TEST_F(PumpBoxTest, UnloadDismissesTheBoxWithinItsLimit)
{
    const ULONGLONG start = NowMs();
    Library().Unload();
    EXPECT_LT(NowMs() - start, 6000u) << "the unload waits are bounded";
    EXPECT_TRUE(PumpEnded(3000)) << "the pump still runs after the unload";
    EXPECT_FALSE(IsWindow(box_)) << "the box is still on screen";
}

TEST_F(SimTest, LoadAndUnloadAtOnceAgainAndAgain)
{
    for (int i = 0; i < 20; ++i) {
        const ULONGLONG start = NowMs();
        QuarnLibrary library;
        ASSERT_TRUE(library) << "round " << i;
        EXPECT_TRUE(library.Unload()) << "round " << i;
        // Within the unload's limit: a pump that has just begun may be held
        // for it inside the platform's timer set-up.
        EXPECT_LT(NowMs() - start, 6000u) << "round " << i;
    }
    Sleep(500);  // a pump thread that began in unloaded code would have crashed us by now
    QuarnLibrary library;
    ASSERT_TRUE(library);
    Sleep(100);
    EXPECT_GT(DrainsDuring(Sim(), 300), 5u) << "the pump does not run after all that";
}

// After one load and unload, which leaves what the platform keeps for good,
// every further one gives back all it took.
class HandleCount : public SimTest, public testing::WithParamInterface<bool> {};

TEST_P(HandleCount, IsBackAfterUnloading)
{
    const bool quitFirst = GetParam();
    { QuarnLibrary warmUp; Sleep(100); }
    const int before = quarntest::CountHandles();
    {
        QuarnLibrary library;
        ASSERT_TRUE(library);
        Sleep(300);
        std::uint8_t value;
        library.Get<int QUARN_CALL(unsigned short, unsigned char*)>("DoEEPROMRead")(1, &value);
        library.Get<int QUARN_CALL()>("TestDriver")();
        if (quitFirst)
            quarntest::RetrieveQuit();
    }
    EXPECT_EQ(quarntest::CountHandles(), before);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, HandleCount, testing::Bool(),
                         [](const auto& info) { return info.param ? "after_quit" : "while_pumping"; });

// In a process that has loaded nothing else: no load and unload leaves a
// handle behind, the first one's included (a library that brought winmm
// in would leave 12 registry handles under Wine at every one).
TEST_F(SimTest, LoadsAndUnloadsLeaveNoHandleBehind)
{
    constexpr int kRounds = 8;
    ASSERT_FALSE(WinmmLoaded()) << "the test program has winmm already";
    // The platform keeps the directory of named objects open from the
    // process's first named object on.
    quarn::UniqueHandle(CreateEventA(nullptr, FALSE, FALSE, quarntest::UniqueName("first-named").c_str()));
    const std::vector<HANDLE> before = quarntest::OpenHandles();
    for (int i = 0; i < kRounds; ++i) {
        QuarnLibrary library;
        ASSERT_TRUE(library) << "round " << i;
        ASSERT_TRUE(quarntest::WaitUntil([&] { return DrainsDuring(Sim(), 50) > 0; }, 3000)) << "round " << i;
        ASSERT_TRUE(library.Unload()) << "round " << i;
    }
    EXPECT_TRUE(quarntest::WaitUntil([&] { return quarntest::CountHandles() <= static_cast<int>(before.size()); }, 2000))
        << "left after " << kRounds << " loads and unloads:" << quarntest::DescribeHandlesSince(before);
}

TEST_F(SimTest, ProcessThatEndsWithoutQuitEndsWithoutTheLongWait)
{
    NamedEvent ending("ending");
    auto child = ChildProcess::Start("quarn_test_helper",
                                     {"run", "load", "sleep:300", "signal:" + ending.Name(), "exit:7"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(ending.Wait(20000)) << child->Output();
    const ULONGLONG start = NowMs();
    const auto code = child->Wait(10000);
    const ULONGLONG took = NowMs() - start;
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 7u);
    EXPECT_LT(took, 2500u) << "the process spent its end waiting for a pump that was gone";
}

// ---- QuitHook and an unload on two threads at once --------------------------

std::mutex gClosedMutex;
std::vector<HANDLE> gClosed;
quarntest::ImportPatch* gCloseHandle = nullptr;

BOOL WINAPI NoteCloseHandle(HANDLE handle)
{
    {
        std::lock_guard<std::mutex> hold(gClosedMutex);
        gClosed.push_back(handle);
    }
    return gCloseHandle->Original<decltype(CloseHandle)>()(handle);
}

TEST_F(LifecycleTest, QuitAndUnloadTogetherStopThePumpOnceAndCloseEachHandleOnce)
{
    quarntest::ImportPatch close(Library().Module(), "kernel32.dll", "CloseHandle",
                                 reinterpret_cast<void*>(&NoteCloseHandle));
    ASSERT_TRUE(close.Applied());
    gCloseHandle = &close;
    close.Forget();  // the library goes before the patch does

    // The pump is held inside a request, so the hook's stop takes a while.
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 1500));
    Sleep(200);
    HMODULE module = Library().Module();
    std::thread unloader([module] {
        Sleep(300);
        FreeLibrary(module);
    });
    quarntest::RetrieveQuit();  // the hook stops the pump while the unload starts
    unloader.join();
    EXPECT_EQ(GetModuleHandleA("quarn.dll"), nullptr);

    std::vector<HANDLE> closed;
    {
        std::lock_guard<std::mutex> hold(gClosedMutex);
        closed = gClosed;
    }
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(std::adjacent_find(closed.begin(), closed.end()), closed.end()) << "a handle was closed twice";
    EXPECT_GE(closed.size(), 5u) << "thread, done event, tick and stop events, lock, mapping, mutex";
    Library().Release();  // freed by the other thread
}

}  // namespace
