// What a host that loads, unloads and ends must never meet because of the
// library: a load that hangs, code of the library that runs after it is
// gone, a wait at the end of the process, a lock left taken by a process
// that ended, a pump that needs what the host or the platform withholds
// (multimedia timers, a second view of its file), memory left behind by every load.
#include "tests/support/cases.h"
#include "tests/support/child_process.h"
#include "tests/support/export_patch.h"
#include "tests/support/import_patch.h"
#include "tests/support/quarn_fixture.h"

#include <gtest/gtest.h>
#include <mmsystem.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using quarntest::ChildProcess;
using quarntest::LockEvent;
using quarntest::NowMs;
using quarntest::Pumping;
using quarntest::ExecutableMemory;
using quarntest::ScanExecutableMemory;
using quarntest::SerialReads;
using quarntest::QuarnLibrary;
using quarntest::SimTest;
using quarntest::WaitUntil;

// ---- Load and unload, many times, at random short intervals ----------------

// Spins for a number of microseconds: Sleep cannot wait less than a
// millisecond.
void SpinMicroseconds(unsigned us)
{
    LARGE_INTEGER frequency, start, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    do {
        QueryPerformanceCounter(&now);
    } while ((now.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart < us);
}

// Ends this process when a round hangs: a load that waits for good holds
// the loader's lock, so the test could not even end on its own.
class Watchdog {
public:
    explicit Watchdog(DWORD limitMs) : limitMs_(limitMs), thread_(CreateThread(nullptr, 0, Run, this, 0, nullptr)) {}
    ~Watchdog()
    {
        done_ = true;
        WaitForSingleObject(thread_.Get(), INFINITE);
    }
    void Round(int round)
    {
        round_ = round;
        since_ = NowMs();
    }

private:
    static DWORD WINAPI Run(LPVOID self)
    {
        auto* dog = static_cast<Watchdog*>(self);
        while (!dog->done_) {
            if (NowMs() - dog->since_ > dog->limitMs_) {
                std::printf("round %d hangs: more than %lu ms\n", dog->round_.load(), dog->limitMs_);
                std::fflush(stdout);
                TerminateProcess(GetCurrentProcess(), 3);
            }
            Sleep(50);
        }
        return 0;
    }
    const DWORD limitMs_;
    std::atomic<bool> done_{false};
    std::atomic<int> round_{0};
    std::atomic<ULONGLONG> since_{NowMs()};
    quarn::UniqueHandle thread_;
};

struct RoundsCase {
    const char* name;
    int rounds;
    unsigned maxDelayUs;  // between the load and the unload, at random up to this
    unsigned long streamRate;
};

QUARN_CASE_PRINTS_ITS_NAME(RoundsCase)

class LoadAndUnload : public SimTest, public testing::WithParamInterface<RoundsCase> {};

TEST_P(LoadAndUnload, NeverHangsLeavesNothingBehindAndThePumpRunsAfter)
{
    const RoundsCase& c = GetParam();
    SCOPED_TRACE(c.name);
    if (c.streamRate != 0) {
        ASSERT_TRUE(Sim().Stream(c.streamRate));
    }
    { QuarnLibrary warmUp; }
    const ExecutableMemory before = ScanExecutableMemory();

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<unsigned> delay(0, c.maxDelayUs);
    Watchdog watchdog(20000);
    for (int i = 0; i < c.rounds; ++i) {
        watchdog.Round(i);
        const ULONGLONG start = NowMs();
        QuarnLibrary library;
        ASSERT_TRUE(library) << "round " << i << " seed " << seed;
        SpinMicroseconds(delay(random));
        EXPECT_TRUE(library.Unload()) << "round " << i << " seed " << seed;
        EXPECT_EQ(GetModuleHandleA("quarn.dll"), nullptr) << "round " << i << ": left mapped";
        EXPECT_LT(NowMs() - start, 6000u) << "round " << i << " seed " << seed;
    }
    // No load makes executable memory of its own, and every load finds the
    // second view of the file that the first one mapped.
    EXPECT_TRUE(WaitUntil([&] { return ScanExecutableMemory().regions <= before.regions; }, 3000))
        << "executable regions " << ScanExecutableMemory().regions << ", before " << before.regions;
    EXPECT_EQ(ScanExecutableMemory().images, before.images) << "image mappings left by the loads";

    QuarnLibrary library;
    ASSERT_TRUE(library);
    EXPECT_TRUE(Pumping(Sim())) << "the pump does not run after all that";
    EXPECT_EQ(ScanExecutableMemory().writable, 0) << "memory writable and executable at once";
}

const RoundsCase kRoundsCases[] = {
    {"at_once", 200, 0, 0},
    {"within_two_ms", 100, 2000, 0},
    {"within_twenty_ms", 40, 20000, 0},
    {"within_five_ms_while_streaming", 60, 5000, 20000},
};

INSTANTIATE_TEST_SUITE_P(Lifecycle, LoadAndUnload, testing::ValuesIn(kRoundsCases),
                         quarntest::CaseName());

// ---- Nothing of the library runs after the unload returns ---------------------

class AfterTheUnloadTest : public quarntest::QuarnTest {
protected:
    bool KeepPump() const override { return true; }
};

std::atomic<DWORD> gTestThread{0};  // read by the pump thread
quarntest::ImportPatch* gSetEvent = nullptr;

// A platform that lets the pump thread go on only a while after it set an
// event, as a descheduled CPU does.
BOOL WINAPI LateReturningSetEvent(HANDLE event)
{
    const BOOL result = gSetEvent->Original<decltype(SetEvent)>()(event);
    if (GetCurrentThreadId() != gTestThread)
        Sleep(30);
    return result;
}

TEST_F(AfterTheUnloadTest, APumpThatSignalsItsEndLateRunsNoCodeOfTheUnloadedLibrary)
{
    gTestThread = GetCurrentThreadId();
    quarntest::ImportPatch late(Library().Module(), "kernel32.dll", "SetEvent",
                                reinterpret_cast<void*>(&LateReturningSetEvent));
    ASSERT_TRUE(late.Applied());
    gSetEvent = &late;
    late.Forget();  // the library goes before the patch does
    ASSERT_TRUE(Pumping(Sim()));

    EXPECT_TRUE(Library().Unload());
    EXPECT_EQ(GetModuleHandleA("quarn.dll"), nullptr);
    // The pump's thread comes back from SetEvent after the library has gone;
    // had it returned into the library, this process would have crashed.
    Sleep(300);
    Library().Release();
}

// The loading thread leaves a call of the quit hook slowly, just as another
// thread unloads the library: the hook has already passed the message on
// into CallNextHookEx, and nothing of the library runs after it.
DWORD gLoadingThread = 0;
HANDLE gLeaving = nullptr;
HANDLE gUnloaded = nullptr;
std::atomic<bool> gSlowLeave{false};
decltype(&CallNextHookEx) gRealNextHook = nullptr;

LRESULT WINAPI SlowLeavingNextHook(HHOOK hook, int code, WPARAM wParam, LPARAM lParam)
{
    if (GetCurrentThreadId() == gLoadingThread && gSlowLeave.exchange(false)) {
        SetEvent(gLeaving);
        WaitForSingleObject(gUnloaded, 10000);
        Sleep(50);
    }
    return gRealNextHook(hook, code, wParam, lParam);
}

TEST_F(SimTest, AnUnloadWhileTheLoadingThreadLeavesTheQuitHookRunsNoCodeOfTheLibraryAfter)
{
    for (const UINT kind : {static_cast<UINT>(WM_USER), static_cast<UINT>(WM_QUIT)}) {
        SCOPED_TRACE(kind == WM_QUIT ? "WM_QUIT" : "WM_USER");
        auto patch = std::make_unique<quarntest::ExportPatch>(GetModuleHandleA("user32.dll"), "CallNextHookEx",
                                                              reinterpret_cast<void*>(&SlowLeavingNextHook));
        ASSERT_TRUE(patch->Applied());
        gRealNextHook = patch->Original<decltype(CallNextHookEx)>();
        quarn::UniqueHandle leaving(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        quarn::UniqueHandle unloaded(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        gLeaving = leaving.Get();
        gUnloaded = unloaded.Get();
        gLoadingThread = GetCurrentThreadId();
        QuarnLibrary library;
        patch.reset();
        ASSERT_TRUE(library);

        HMODULE module = library.Module();
        library.Release();
        std::atomic<bool> unloadedWhileLeaving{false};
        std::thread unloader([&] {
            if (WaitForSingleObject(gLeaving, 10000) != WAIT_OBJECT_0)
                return;
            FreeLibrary(module);
            unloadedWhileLeaving = GetModuleHandleA("quarn.dll") == nullptr;
            SetEvent(gUnloaded);
        });
        gSlowLeave = true;
        if (kind == WM_QUIT)
            PostQuitMessage(0);
        else
            PostMessageA(nullptr, kind, 0, 0);
        MSG message;
        PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);  // through the hook
        unloader.join();
        EXPECT_TRUE(unloadedWhileLeaving) << "the hook's call did not leave the library before passing it on";
        EXPECT_EQ(message.message, kind);
    }
}

// ---- An unload from another thread while the loading thread is in the hook --

// The platform has read the hook's address and is about to run its first
// instruction, or the hook has just counted its call, when another thread
// unloads the library: a hardware breakpoint on the loading thread holds it
// there while the unload runs.
enum class HoldAt {
    kEntry,        // the first instruction, before anything is counted
    kAfterCount,   // just after the hook's locked increment of its count
};

struct HookHold {
    DWORD thread = 0;
    BYTE* entry = nullptr;
    HoldAt at = HoldAt::kEntry;
    DWORD holdMs = 0;
    BYTE* lastStep = nullptr;
    int steps = 0;
    HANDLE holding = nullptr;
    HANDLE unloaded = nullptr;
    std::atomic<bool> held{false};
    std::atomic<bool> codeMappedAfterUnload{false};
    std::atomic<int> faults{0};
};
HookHold gHold;

// Stands in for the hook procedure once its code is gone, so that the test
// program survives a fault to report it.
LRESULT CALLBACK StandInHook(int, WPARAM, LPARAM)
{
    return 0;
}

bool Executable(const void* address)
{
    constexpr DWORD kAnyExecute = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    MEMORY_BASIC_INFORMATION region{};
    return VirtualQuery(address, &region, sizeof(region)) == sizeof(region) && region.State == MEM_COMMIT &&
           (region.Protect & kAnyExecute) != 0;
}

// Before anything is counted the hook is held until the unload has returned
// and a while after; once counted, the unload waits for it, so it is held
// for its while or until the unload has returned, whichever comes first.
void Hold(CONTEXT* c)
{
    constexpr DWORD kTrapFlag = 0x100;
    c->EFlags &= ~kTrapFlag;
    gHold.held = true;
    SetEvent(gHold.holding);
    if (gHold.at == HoldAt::kEntry) {
        WaitForSingleObject(gHold.unloaded, 10000);
        Sleep(gHold.holdMs);
    } else {
        WaitForSingleObject(gHold.unloaded, gHold.holdMs);
    }
    gHold.codeMappedAfterUnload = Executable(gHold.entry);
}

LONG CALLBACK OnHookStep(EXCEPTION_POINTERS* e)
{
    if (GetCurrentThreadId() != gHold.thread)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT* c = e->ContextRecord;
    BYTE* at = static_cast<BYTE*>(e->ExceptionRecord->ExceptionAddress);
    if (e->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && at == gHold.entry) {
        ++gHold.faults;  // the hook's code went with the image
        c->Eip = reinterpret_cast<DWORD>(&StandInHook);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (e->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP || gHold.held)
        return EXCEPTION_CONTINUE_SEARCH;
    constexpr DWORD kTrapFlag = 0x100, kResumeFlag = 0x10000;
    if (at == gHold.entry && gHold.steps == 0) {
        c->Dr0 = 0;
        c->Dr7 = 0;
        c->ContextFlags |= CONTEXT_DEBUG_REGISTERS;
        c->EFlags |= kResumeFlag;
        if (gHold.at == HoldAt::kEntry) {
            Hold(c);
            return EXCEPTION_CONTINUE_EXECUTION;
        }
    } else if (gHold.lastStep != nullptr && gHold.lastStep[0] == 0xF0 && gHold.lastStep[1] == 0xFF) {
        Hold(c);  // the step just done was a lock inc of the count
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (++gHold.steps > 400) {
        c->EFlags &= ~kTrapFlag;
        return EXCEPTION_CONTINUE_EXECUTION;  // never counted: the test reports it
    }
    gHold.lastStep = reinterpret_cast<BYTE*>(c->Eip);
    c->EFlags |= kTrapFlag;
    return EXCEPTION_CONTINUE_EXECUTION;
}

bool BreakAt(DWORD threadId, const void* address)
{
    quarn::UniqueHandle thread(OpenThread(THREAD_ALL_ACCESS, FALSE, threadId));
    bool set = false;
    std::thread setter([&] {  // a thread's own context is set while it is suspended
        if (!thread || SuspendThread(thread.Get()) == static_cast<DWORD>(-1))
            return;
        CONTEXT c{};
        c.ContextFlags = CONTEXT_DEBUG_REGISTERS;
        if (GetThreadContext(thread.Get(), &c)) {
            c.Dr0 = reinterpret_cast<DWORD>(address);
            c.Dr7 = 0x1;  // local, on execution
            set = SetThreadContext(thread.Get(), &c) != FALSE;
        }
        ResumeThread(thread.Get());
    });
    setter.join();
    return set;
}

HOOKPROC gLoadedHookProc = nullptr;
decltype(&SetWindowsHookExA) gRealSetHook = nullptr;

HHOOK WINAPI NoteHookProc(int type, HOOKPROC proc, HINSTANCE module, DWORD thread)
{
    gLoadedHookProc = proc;
    return gRealSetHook(type, proc, module, thread);
}

struct HookHoldCase {
    const char* name;
    HoldAt at;
    UINT message;
    int rounds;
    DWORD shortestHoldMs, longestHoldMs;  // at random in between
};

QUARN_CASE_PRINTS_ITS_NAME(HookHoldCase)

class UnloadWhileInTheHook : public SimTest, public testing::WithParamInterface<HookHoldCase> {};

// Whatever the loading thread is doing inside the hook, an unload from
// another thread returns soon, stops the pump, and leaves the hook's call
// code to run: the call goes on without a fault and passes the message on.
TEST_P(UnloadWhileInTheHook, StopsThePumpAndTheCallGoesOnInCodeThatStays)
{
    const HookHoldCase& c = GetParam();
    std::mt19937 random(std::random_device{}());
    PVOID handler = AddVectoredExceptionHandler(1, OnHookStep);
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto patch = std::make_unique<quarntest::ExportPatch>(GetModuleHandleA("user32.dll"), "SetWindowsHookExA",
                                                              reinterpret_cast<void*>(&NoteHookProc));
        ASSERT_TRUE(patch->Applied());
        gRealSetHook = patch->Original<decltype(SetWindowsHookExA)>();
        gLoadedHookProc = nullptr;
        QuarnLibrary library;
        patch.reset();
        ASSERT_TRUE(library);
        ASSERT_NE(gLoadedHookProc, nullptr);
        ASSERT_TRUE(Pumping(Sim()));

        quarn::UniqueHandle holding(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        quarn::UniqueHandle unloaded(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        gHold.thread = GetCurrentThreadId();
        gHold.entry = reinterpret_cast<BYTE*>(gLoadedHookProc);
        gHold.at = c.at;
        gHold.holdMs = c.shortestHoldMs + random() % (c.longestHoldMs - c.shortestHoldMs + 1);
        gHold.lastStep = nullptr;
        gHold.steps = 0;
        gHold.holding = holding.Get();
        gHold.unloaded = unloaded.Get();
        gHold.held = false;
        gHold.codeMappedAfterUnload = false;
        gHold.faults = 0;
        ASSERT_TRUE(BreakAt(GetCurrentThreadId(), gHold.entry));

        HMODULE module = library.Module();
        library.Release();
        const unsigned delayUs = random() % 3000;
        std::atomic<ULONGLONG> took{0};
        std::atomic<unsigned long> readsAfterUnload{0};
        std::thread unloader([&] {
            if (WaitForSingleObject(gHold.holding, 10000) != WAIT_OBJECT_0)
                return;
            SpinMicroseconds(delayUs);
            const ULONGLONG start = NowMs();
            FreeLibrary(module);
            took = NowMs() - start;
            SetEvent(gHold.unloaded);
        });
        if (c.message == WM_QUIT)
            PostQuitMessage(0);
        else
            PostMessageA(nullptr, c.message, 0, 0);
        MSG message{};
        PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);
        unloader.join();

        ASSERT_TRUE(gHold.held) << "the loading thread was never held in the hook: inconclusive";
        EXPECT_EQ(gHold.faults.load(), 0) << "the hook's code was unmapped under its call";
        EXPECT_TRUE(gHold.codeMappedAfterUnload) << "the hook's code is gone while its call is under way";
        EXPECT_EQ(message.message, c.message) << "the message was not passed on";
        EXPECT_LT(took.load(), 4000u) << "the unload's wait for the hook is not bounded";
        EXPECT_FALSE(Pumping(Sim(), 1000)) << "the pump still drains after the unload";
        {
            QuarnLibrary again;
            ASSERT_TRUE(again);
            EXPECT_EQ(again.Get<int QUARN_CALL()>("TestDriver")(), 200);
        }
        EXPECT_FALSE(Pumping(Sim(), 500)) << "a pump drains after a later load and unload";
        if (HasFailure())
            break;
    }
    RemoveVectoredExceptionHandler(handler);
}

const HookHoldCase kHookHoldCases[] = {
    {"entry_other_message", HoldAt::kEntry, WM_USER, 8, 0, 30},
    {"entry_wm_quit", HoldAt::kEntry, WM_QUIT, 8, 0, 30},
    {"counted_wm_quit_briefly", HoldAt::kAfterCount, WM_QUIT, 6, 0, 300},
    // Kept mapped for the held call (the one case that pins): one round a run.
    {"counted_wm_quit_past_the_unloads_wait", HoldAt::kAfterCount, WM_QUIT, 1, 2300, 3000},
};

INSTANTIATE_TEST_SUITE_P(Lifecycle, UnloadWhileInTheHook, testing::ValuesIn(kHookHoldCases),
                         quarntest::CaseName());

// The same race as it comes: the loading thread retrieves messages without a
// pause while another thread unloads at a random moment, beside threads that
// keep every processor busy. A fault in the hook's code on the loading
// thread (first chance: the platform may swallow it) is counted.
struct RaceWatch {
    std::atomic<DWORD> thread{0};
    std::atomic<BYTE*> entry{nullptr};
    std::atomic<int> faults{0};
};
RaceWatch gRace;

LONG CALLBACK OnRaceFault(EXCEPTION_POINTERS* e)
{
    if (e->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || GetCurrentThreadId() != gRace.thread ||
        e->ExceptionRecord->ExceptionAddress != gRace.entry.load())
        return EXCEPTION_CONTINUE_SEARCH;
    ++gRace.faults;
    e->ContextRecord->Eip = reinterpret_cast<DWORD>(&StandInHook);
    return EXCEPTION_CONTINUE_EXECUTION;
}

TEST_F(SimTest, UnloadFromAnotherThreadWhileTheLoadingThreadRetrievesMessagesUnderLoad)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    std::atomic<bool> stopHogs{false};
    std::vector<std::thread> hogs;
    for (DWORD i = 0; i < 2 * system.dwNumberOfProcessors; ++i)
        hogs.emplace_back([&] {
            volatile unsigned spins = 0;
            while (!stopHogs)
                spins = spins + 1;
        });
    PVOID handler = AddVectoredExceptionHandler(1, OnRaceFault);
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    Watchdog watchdog(20000);
    constexpr int kRounds = 150;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        watchdog.Round(round);
        std::atomic<int> stage{0};  // 1 loaded and retrieving, 2 unloaded
        HMODULE module = nullptr;
        std::thread loader([&] {
            gRace.thread = GetCurrentThreadId();
            auto patch = std::make_unique<quarntest::ExportPatch>(
                GetModuleHandleA("user32.dll"), "SetWindowsHookExA", reinterpret_cast<void*>(&NoteHookProc));
            gRealSetHook = patch->Original<decltype(SetWindowsHookExA)>();
            module = LoadLibraryA(QuarnLibrary::Path().c_str());
            patch.reset();
            gRace.entry = reinterpret_cast<BYTE*>(gLoadedHookProc);
            stage = 1;
            MSG message;
            for (int after = 0; after < 20;) {
                PostMessageA(nullptr, (round & 1) != 0 ? WM_QUIT : WM_USER, 0, 0);
                PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);
                if (stage.load() == 2)
                    ++after;
            }
        });
        while (stage.load() == 0)
            Sleep(0);
        SpinMicroseconds(random() % 15000);
        FreeLibrary(module);
        stage = 2;
        loader.join();
        EXPECT_EQ(GetModuleHandleA("quarn.dll"), nullptr) << "round " << round << " seed " << seed;
    }
    RemoveVectoredExceptionHandler(handler);
    stopHogs = true;
    for (auto& hog : hogs)
        hog.join();
    EXPECT_EQ(gRace.faults.load(), 0) << "the hook's code was unmapped under a call, seed " << seed;
    EXPECT_FALSE(Pumping(Sim(), 300)) << "a pump drains after the last unload";
}

// ---- The quit hook leaves no frame of the library under the later hooks ------

// A host's own WH_GETMESSAGE hook on this thread. Installed before the
// library is loaded, it runs after the library's hook in the chain (the
// newest hook runs first); installed after, before it.
class HostHook {
public:
    using Action = void (*)(const MSG& message);

    explicit HostHook(Action action) : action_(action)
    {
        current_ = this;
        hook_ = SetWindowsHookExA(WH_GETMESSAGE, Proc, nullptr, GetCurrentThreadId());
    }
    ~HostHook()
    {
        UnhookWindowsHookEx(hook_);
        current_ = nullptr;
    }
    HostHook(const HostHook&) = delete;
    HostHook& operator=(const HostHook&) = delete;
    explicit operator bool() const { return hook_ != nullptr; }

    // Its action runs for the next message this thread retrieves, once.
    void Arm() { armed_ = true; }

private:
    static LRESULT CALLBACK Proc(int code, WPARAM wParam, LPARAM lParam)
    {
        HostHook* self = current_;
        if (self != nullptr && self->armed_.exchange(false))
            self->action_(*reinterpret_cast<MSG*>(lParam));
        return CallNextHookEx(self != nullptr ? self->hook_ : nullptr, code, wParam, lParam);
    }

    static inline HostHook* current_ = nullptr;
    Action action_;
    std::atomic<bool> armed_{false};
    HHOOK hook_ = nullptr;
};

// Retrieves one message of this kind on this thread, through the hooks.
void RetrieveThroughTheHooks(UINT message)
{
    if (message == WM_QUIT)
        PostQuitMessage(0);
    else
        PostMessageA(nullptr, message, 0, 0);
    MSG retrieved;
    PeekMessageA(&retrieved, nullptr, 0, 0, PM_REMOVE);
}

// Loads and unloads once more: an image that an earlier unload pinned would
// stay mapped, and the pump of a load onto it would go on after the unload.
void ExpectALaterLoadAndUnloadLeaveNothing(quarnsim::SimControl& sim, const char* name)
{
    {
        QuarnLibrary again;
        ASSERT_TRUE(again) << name;
        EXPECT_TRUE(Pumping(sim)) << name << ": a later load has no pump";
    }
    EXPECT_EQ(GetModuleHandleA("quarn.dll"), nullptr) << name << ": the image was pinned";
    const unsigned long before = SerialReads(sim);
    Sleep(300);
    EXPECT_EQ(SerialReads(sim) - before, 0u) << name << ": serial requests after the last unload";
}

struct FreeInHookCase {
    const char* name;
    bool hostHookRunsAfterTheLibrarys;
    UINT message;
};

QUARN_CASE_PRINTS_ITS_NAME(FreeInHookCase)

HMODULE gModuleToFree = nullptr;
std::atomic<bool> gUnmappedInsideTheHook{false};

void FreeTheLibrary(const MSG&)
{
    FreeLibrary(std::exchange(gModuleToFree, nullptr));
    gUnmappedInsideTheHook = GetModuleHandleA("quarn.dll") == nullptr;
}

class FreeInHook : public SimTest, public testing::WithParamInterface<FreeInHookCase> {};

// The host frees the library from its own hook on the loading thread, the
// library's only reference: the library goes at once, and nothing of it
// stays behind, not even for a later load.
TEST_P(FreeInHook, UnmapsTheLibraryAndALaterLoadLeavesNothingEither)
{
    const FreeInHookCase& c = GetParam();
    SCOPED_TRACE(c.name);
    std::unique_ptr<HostHook> host;
    if (c.hostHookRunsAfterTheLibrarys)
        host = std::make_unique<HostHook>(FreeTheLibrary);
    QuarnLibrary library;
    ASSERT_TRUE(library);
    if (!c.hostHookRunsAfterTheLibrarys)
        host = std::make_unique<HostHook>(FreeTheLibrary);
    ASSERT_TRUE(*host);
    ASSERT_TRUE(Pumping(Sim()));
    gModuleToFree = library.Module();
    library.Release();
    gUnmappedInsideTheHook = false;

    host->Arm();
    RetrieveThroughTheHooks(c.message);
    EXPECT_EQ(gModuleToFree, nullptr) << "the host's hook did not run";
    EXPECT_TRUE(gUnmappedInsideTheHook) << "the library stayed mapped";
    EXPECT_FALSE(Pumping(Sim(), 300)) << "the pump goes on";
    host.reset();
    ExpectALaterLoadAndUnloadLeaveNothing(Sim(), c.name);
}

const FreeInHookCase kFreeInHookCases[] = {
    {"after_the_librarys_hook_at_another_message", true, WM_USER},
    {"after_the_librarys_hook_at_wm_quit", true, WM_QUIT},
    {"before_the_librarys_hook_at_another_message", false, WM_USER},
    {"before_the_librarys_hook_at_wm_quit", false, WM_QUIT},
};

INSTANTIATE_TEST_SUITE_P(Lifecycle, FreeInHook, testing::ValuesIn(kFreeInHookCases),
                         quarntest::CaseName());

// Another thread unloads while the loading thread is held in a host's hook
// that runs after the library's (it takes far longer than the library's
// short wait): the unload waits for no hook, stops the pump, and the library
// goes at once.
HANDLE gInsideSlowHook = nullptr;

void SlowHostHook(const MSG&)
{
    SetEvent(gInsideSlowHook);
    Sleep(400);
}

class SlowHookAndUnload : public SimTest, public testing::WithParamInterface<UINT> {};

TEST_P(SlowHookAndUnload, UnmapsTheLibraryWithoutWaitingForTheHook)
{
    const UINT message = GetParam();
    HostHook host(SlowHostHook);
    ASSERT_TRUE(host);
    quarn::UniqueHandle inside(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    gInsideSlowHook = inside.Get();
    QuarnLibrary library;
    ASSERT_TRUE(library);
    ASSERT_TRUE(Pumping(Sim()));
    HMODULE module = library.Module();
    library.Release();

    ULONGLONG took = 0;
    std::atomic<bool> unmapped{false};
    std::thread unloader([&] {
        if (WaitForSingleObject(gInsideSlowHook, 5000) != WAIT_OBJECT_0)
            return;
        const ULONGLONG start = NowMs();
        FreeLibrary(module);
        took = NowMs() - start;
        unmapped = GetModuleHandleA("quarn.dll") == nullptr;
    });
    host.Arm();
    RetrieveThroughTheHooks(message);  // held in the host's hook, then straight back to the platform
    unloader.join();
    EXPECT_LT(took, 300u) << "the unload waited for the host's hook";
    EXPECT_TRUE(unmapped) << "the library was pinned for the host's hook";
    EXPECT_FALSE(Pumping(Sim(), 500)) << "the pump still runs after the unload";
    ExpectALaterLoadAndUnloadLeaveNothing(Sim(), "after the slow hook");
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, SlowHookAndUnload, testing::Values(WM_USER, WM_QUIT),
                         [](const auto& info) { return info.param == WM_QUIT ? "wm_quit" : "another_message"; });

// A host's hook after the library's that swallows WM_QUIT (it turns the
// message into WM_NULL, so neither the loop nor the hooks after it see it):
// the library has stopped its pump before it passed the message on.
void SwallowQuit(const MSG& message)
{
    const_cast<MSG&>(message).message = WM_NULL;
}

TEST_F(SimTest, AHookAfterTheLibrarysThatSwallowsWmQuitDoesNotKeepThePump)
{
    HostHook host(SwallowQuit);
    ASSERT_TRUE(host);
    QuarnLibrary library;
    ASSERT_TRUE(library);
    ASSERT_TRUE(Pumping(Sim()));
    host.Arm();
    RetrieveThroughTheHooks(WM_QUIT);
    EXPECT_FALSE(Pumping(Sim(), 500)) << "the pump goes on after WM_QUIT";
}

// ---- The quit hook's way out, as the processor sees it -------------------------

// What the harness below saw around one call of the hook's entry.
struct EntryCall {
    DWORD espBefore;
    DWORD espAfter;
    DWORD ebx, esi, edi, ebp;  // after the call
    DWORD result;
};

}  // namespace

extern "C" {
EntryCall gEntryCall;
void* gEntryToCall = nullptr;
DWORD gEntryArguments[3];  // code, wParam, lParam
void HarnessReturnPoint();
void CallEntryInHarness();
}

// Calls gEntryToCall(code, wParam, lParam) as a stdcall caller would, with
// known values in the registers that the callee must keep, and notes what
// they and esp are afterwards. No platform wrapper stands between: a wrong
// pop count or a clobbered register shows here.
asm(R"(
    .text
    .globl _CallEntryInHarness
_CallEntryInHarness:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl $0x0B0B0B0B, %ebx
    movl $0x51515151, %esi
    movl $0xD1D1D1D1, %edi
    movl $0xB9B9B9B9, %ebp
    movl %esp, _gEntryCall
    pushl _gEntryArguments+8
    pushl _gEntryArguments+4
    pushl _gEntryArguments
    call *_gEntryToCall
    .globl _HarnessReturnPoint
_HarnessReturnPoint:
    movl %esp, _gEntryCall+4
    movl %ebx, _gEntryCall+8
    movl %esi, _gEntryCall+12
    movl %edi, _gEntryCall+16
    movl %ebp, _gEntryCall+20
    movl %eax, _gEntryCall+24
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace {

static_assert(offsetof(EntryCall, espAfter) == 4 && offsetof(EntryCall, ebx) == 8 &&
              offsetof(EntryCall, ebp) == 20 && offsetof(EntryCall, result) == 24);

// The hook procedure and handle that the library installs.
HOOKPROC gInstalledProc = nullptr;
HHOOK gInstalledHook = nullptr;
decltype(&SetWindowsHookExA) gRealSetWindowsHookExA = nullptr;

HHOOK WINAPI NoteSetWindowsHookExA(int type, HOOKPROC proc, HINSTANCE module, DWORD thread)
{
    const HHOOK hook = gRealSetWindowsHookExA(type, proc, module, thread);
    gInstalledProc = proc;
    gInstalledHook = hook;
    return hook;
}

// What CallNextHookEx, as the library bound it, saw.
struct NextHookCall {
    int calls = 0;
    HHOOK hook = nullptr;
    int code = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    void* returnsTo = nullptr;
};
NextHookCall gNextHookCall;
std::atomic<bool> gNoteNextHook{false};
decltype(&CallNextHookEx) gRealCallNextHookEx = nullptr;

LRESULT WINAPI NoteCallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam)
{
    if (!gNoteNextHook)
        return gRealCallNextHookEx(hook, code, wParam, lParam);
    gNextHookCall = {gNextHookCall.calls + 1, hook, code, wParam, lParam, __builtin_return_address(0)};
    return 0x600D0000 + code;
}

class QuitHookEntryTest : public quarntest::QuarnTest {
protected:
    bool KeepPump() const override { return true; }
    void BeforeLoad() override
    {
        const HMODULE user32 = GetModuleHandleA("user32.dll");
        setHook_ = std::make_unique<quarntest::ExportPatch>(user32, "SetWindowsHookExA",
                                                            reinterpret_cast<void*>(&NoteSetWindowsHookExA));
        nextHook_ = std::make_unique<quarntest::ExportPatch>(user32, "CallNextHookEx",
                                                             reinterpret_cast<void*>(&NoteCallNextHookEx));
        ASSERT_TRUE(setHook_->Applied() && nextHook_->Applied());
        gRealSetWindowsHookExA = setHook_->Original<decltype(SetWindowsHookExA)>();
        gRealCallNextHookEx = nextHook_->Original<decltype(CallNextHookEx)>();
    }
    void SetUp() override
    {
        QuarnTest::SetUp();
        setHook_.reset();
        nextHook_.reset();
    }

    std::unique_ptr<quarntest::ExportPatch> setHook_;
    std::unique_ptr<quarntest::ExportPatch> nextHook_;
};

struct EntryCase {
    const char* name;
    int code;
    WPARAM wParam;
    UINT message;
};

QUARN_CASE_PRINTS_ITS_NAME(EntryCase)

class QuitHookEntryCall : public QuitHookEntryTest, public testing::WithParamInterface<EntryCase> {};

// The entry, called straight from a harness: it returns with the stack and
// the callee-saved registers as a stdcall call leaves them and with
// CallNextHookEx's result, and its way out is a jump into CallNextHookEx
// (the hook's own handle and arguments) that returns straight to the
// caller: no frame of the library stays under the later hooks.
TEST_P(QuitHookEntryCall, LeavesByAJumpIntoCallNextHookEx)
{
    const EntryCase& c = GetParam();
    SCOPED_TRACE(c.name);
    ASSERT_NE(gInstalledProc, nullptr);
    ASSERT_TRUE(Pumping(Sim()));

    MSG message{};
    message.message = c.message;
    gEntryToCall = reinterpret_cast<void*>(gInstalledProc);
    gEntryArguments[0] = static_cast<DWORD>(c.code);
    gEntryArguments[1] = c.wParam;
    gEntryArguments[2] = reinterpret_cast<DWORD>(&message);
    gNextHookCall = {};
    gNoteNextHook = true;
    CallEntryInHarness();
    gNoteNextHook = false;

    EXPECT_EQ(gEntryCall.espAfter, gEntryCall.espBefore) << "esp moved by the call";
    EXPECT_EQ(gEntryCall.ebx, 0x0B0B0B0Bu);
    EXPECT_EQ(gEntryCall.esi, 0x51515151u);
    EXPECT_EQ(gEntryCall.edi, 0xD1D1D1D1u);
    EXPECT_EQ(gEntryCall.ebp, 0xB9B9B9B9u);
    EXPECT_EQ(gEntryCall.result, static_cast<DWORD>(0x600D0000 + c.code)) << "not CallNextHookEx's result";

    EXPECT_EQ(gNextHookCall.calls, 1);
    EXPECT_EQ(gNextHookCall.hook, gInstalledHook);
    EXPECT_EQ(gNextHookCall.code, c.code);
    EXPECT_EQ(gNextHookCall.wParam, c.wParam);
    EXPECT_EQ(gNextHookCall.lParam, reinterpret_cast<LPARAM>(&message));
    EXPECT_EQ(gNextHookCall.returnsTo, reinterpret_cast<void*>(&HarnessReturnPoint))
        << "CallNextHookEx does not return straight to the hook's caller";
    EXPECT_FALSE(quarntest::InModule(Library().Module(), reinterpret_cast<void*>(gInstalledProc)))
        << "the hook's entry lies in the image that an unload takes away";

    // WM_QUIT stops the pump first; every other message leaves it be.
    EXPECT_EQ(Pumping(Sim(), 500), c.message != WM_QUIT);
}

const EntryCase kEntryCases[] = {
    {"another_message_removed", HC_ACTION, PM_REMOVE, WM_USER},
    {"another_message_peeked", HC_ACTION, PM_NOREMOVE, WM_TIMER},
    {"negative_code", -1, PM_REMOVE, WM_USER},
    {"wm_quit_removed", HC_ACTION, PM_REMOVE, WM_QUIT},
    {"wm_quit_peeked", HC_ACTION, PM_NOREMOVE, WM_QUIT},
};

INSTANTIATE_TEST_SUITE_P(Lifecycle, QuitHookEntryCall, testing::ValuesIn(kEntryCases),
                         quarntest::CaseName());

// The hook passes the next hook's result back to whoever called it, through
// its way out of the library.
HHOOK gOlderHook = nullptr;
HHOOK gNewerHook = nullptr;
LRESULT gResultSeen = 0;

LRESULT CALLBACK OlderHook(int code, WPARAM wParam, LPARAM lParam)
{
    CallNextHookEx(gOlderHook, code, wParam, lParam);
    return 0x5A5A1234;
}

LRESULT CALLBACK NewerHook(int code, WPARAM wParam, LPARAM lParam)
{
    gResultSeen = CallNextHookEx(gNewerHook, code, wParam, lParam);
    return gResultSeen;
}

TEST_F(SimTest, TheQuitHookPassesTheNextHooksResultBack)
{
    gOlderHook = SetWindowsHookExA(WH_GETMESSAGE, OlderHook, nullptr, GetCurrentThreadId());
    ASSERT_NE(gOlderHook, nullptr);
    {
        QuarnLibrary library;
        ASSERT_TRUE(library);
        gNewerHook = SetWindowsHookExA(WH_GETMESSAGE, NewerHook, nullptr, GetCurrentThreadId());
        ASSERT_NE(gNewerHook, nullptr);
        for (const UINT message : {static_cast<UINT>(WM_USER), static_cast<UINT>(WM_QUIT)}) {
            gResultSeen = 0;
            PostMessageA(nullptr, message, 0, 0);
            MSG retrieved;
            PeekMessageA(&retrieved, nullptr, 0, 0, PM_REMOVE);
            EXPECT_EQ(gResultSeen, 0x5A5A1234) << "message " << std::hex << message;
        }
        UnhookWindowsHookEx(gNewerHook);
    }
    UnhookWindowsHookEx(gOlderHook);
}

// ---- The end of a process: no waits, and the lock freed ------------------------

struct EndCase {
    const char* name;
    std::vector<std::string> steps;
    DWORD exitCode;
    const char* output;  // what the child prints before it ends
};

QUARN_CASE_PRINTS_ITS_NAME(EndCase)

class ProcessEnd : public SimTest, public testing::WithParamInterface<EndCase> {};

// A child that loads the library, whose loading thread is inside the quit
// hook when the process ends or the library is unloaded on that very thread.
TEST_P(ProcessEnd, InsideTheQuitHookCostsNoWait)
{
    const EndCase& c = GetParam();
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    const ULONGLONG start = NowMs();
    const auto run = quarntest::RunProgram("quarn_test_helper", args, 30000);
    const ULONGLONG took = NowMs() - start;
    ASSERT_TRUE(run.exitCode) << "did not end";
    EXPECT_EQ(*run.exitCode, c.exitCode) << "" << run.output;
    EXPECT_EQ(run.output, c.output);
    // Starting a process under Wine takes about a second of its own.
    EXPECT_LT(took, 4000u) << "the end waited for a hook call that cannot come back";
}

const EndCase kEndCases[] = {
    {"exit_inside_an_older_hook", {"hook:exit", "load", "sleep:200", "quit"}, 9, ""},
    {"exit_from_a_worker_while_the_loading_thread_is_inside_the_hook",
     {"hook:block", "load", "sleep:200", "worker-exit:300", "quit"}, 8, ""},
    {"unload_inside_an_older_hook_on_the_loading_thread",
     {"hook:unload", "load", "sleep:200", "quit", "print:alive", "exit:5"}, 5, "alive\n"},
};

INSTANTIATE_TEST_SUITE_P(Lifecycle, ProcessEnd, testing::ValuesIn(kEndCases),
                         quarntest::CaseName());

// A process that ends while its pump is inside a drain (which holds the
// cross-process lock) leaves the lock free for the processes that remain.
//
// Wine itself now and then never finishes ExitProcess while another thread
// of the process is inside a request to a kernel driver (seen with a program
// of a few lines and no library, about 1 in 50 ends on a busy machine): such
// a child is killed, which gives the library no say, and its round does not
// count.
TEST_F(SimTest, ProcessThatEndsDuringADrainLeavesTheLockFree)
{
    LockEvent lock;  // keeps the lock alive between the children
    ASSERT_TRUE(lock);
    ASSERT_TRUE(Sim().Stream(20000));
    int ended = 0;
    int platformHangs = 0;
    for (int i = 0; ended < 10 && i < 20; ++i) {
        auto child = ChildProcess::Start("quarn_test_helper", {"run", "load", "sleep:" + std::to_string(200 + 37 * i),
                                                               "exit:0"});
        ASSERT_TRUE(child);
        const auto code = child->Wait(10000);
        if (!code) {
            ++platformHangs;
            child->Kill();
            lock.Release();
            continue;
        }
        ++ended;
        EXPECT_EQ(*code, 0u) << child->Output();
        EXPECT_FALSE(lock.IsHeld()) << "round " << i << ": the lock was left taken";
    }
    RecordProperty("platform_hangs", platformHangs);
    EXPECT_EQ(ended, 10) << platformHangs << " children never ended";
}

// ---- What the host or the platform withholds -------------------------------------

// A host that uses every multimedia timer the platform gives a process.
TEST_F(SimTest, PumpRunsWhenTheHostHasTakenEveryMultimediaTimer)
{
    quarn::UniqueHandle fired(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    std::vector<UINT> timers;
    for (int i = 0; i < 64; ++i) {
        const UINT timer = timeSetEvent(100, 1, reinterpret_cast<LPTIMECALLBACK>(fired.Get()), 0,
                                        TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
        if (timer == 0)
            break;
        timers.push_back(timer);
    }
    ASSERT_FALSE(timers.empty());
    {
        QuarnLibrary library;
        ASSERT_TRUE(library);
        EXPECT_TRUE(Pumping(Sim())) << "no pump beside " << timers.size() << " host timers";
    }
    // And the host's timers are all still its own.
    for (const UINT timer : timers)
        EXPECT_EQ(timeKillEvent(timer), static_cast<MMRESULT>(TIMERR_NOERROR)) << "timer " << timer;
}

// A platform that refuses the library a second, executable view of its
// file (as where the file cannot be opened again): the pump begins in the
// image.
decltype(&MapViewOfFile) gRealMapView = nullptr;

LPVOID WINAPI NoExecutableView(HANDLE section, DWORD access, DWORD high, DWORD low, SIZE_T size)
{
    if (access & FILE_MAP_EXECUTE) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return gRealMapView(section, access, high, low, size);
}

TEST_F(SimTest, WithoutTheSecondViewThePumpStillRunsAndEarlyUnloadsDoNotCrash)
{
    quarntest::ExportPatch map(GetModuleHandleA("kernel32.dll"), "MapViewOfFile",
                               reinterpret_cast<void*>(&NoExecutableView));
    ASSERT_TRUE(map.Applied());
    gRealMapView = map.Original<decltype(MapViewOfFile)>();
    {
        QuarnLibrary library;
        ASSERT_TRUE(library);
        EXPECT_TRUE(Pumping(Sim())) << "no pump without the second view";
    }
    // Unloads that come before the pump has begun keep the library for it:
    // they pin the image. A load onto a pinned image starts no pump, since
    // the loader never tells it of its unload; a load onto a fresh one does.
    for (int i = 0; i < 5; ++i) {
        QuarnLibrary library;
        ASSERT_TRUE(library) << "round " << i;
    }
    Sleep(300);  // a thread that began in unmapped code would have crashed us by now
    const bool pinned = GetModuleHandleA("quarn.dll") != nullptr;
    RecordProperty("pinned", pinned ? 1 : 0);
    {
        QuarnLibrary library;
        ASSERT_TRUE(library);
        EXPECT_EQ(Pumping(Sim()), !pinned) << (pinned ? "a load onto the pinned image pumps"
                                                      : "no pump after the early unloads");
    }
    EXPECT_FALSE(Pumping(Sim(), 300)) << "a pump goes on after the last unload";
}

}  // namespace
