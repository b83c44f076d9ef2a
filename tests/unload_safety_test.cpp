// What a host that loads, unloads and ends must never meet because of the
// library: a load that hangs, code of the library that runs after it is
// gone, a wait at the end of the process, a lock left taken by a process
// that ended, a pump that needs what the host or the platform withholds
// (multimedia timers, executable memory), memory left behind by every load.
#include "tests/support/child_process.h"
#include "tests/support/export_patch.h"
#include "tests/support/import_patch.h"
#include "tests/support/quarn_fixture.h"

#include <gtest/gtest.h>
#include <mmsystem.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarntest::ChildProcess;
using quarntest::LockEvent;
using quarntest::NowMs;
using quarntest::QuarnLibrary;
using quarntest::SimTest;
using quarntest::WaitUntil;

unsigned long SerialReads(quarnsim::SimControl& sim)
{
    const auto stats = sim.Stats();
    return stats ? stats->requests[SIM_FUNC_RS232_READ] : 0;
}

// True when the pump drains: more than a few serial reads within a while.
bool Pumping(quarnsim::SimControl& sim, DWORD timeoutMs = 3000)
{
    const unsigned long before = SerialReads(sim);
    return WaitUntil([&] { return SerialReads(sim) - before > 5; }, timeoutMs);
}

// This process's own memory that can be executed, and of it what can also
// be written.
struct ExecutableMemory {
    int regions = 0;
    int writable = 0;
};

ExecutableMemory ScanExecutableMemory()
{
    constexpr DWORD kExecutable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    constexpr DWORD kWritableExecutable = PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    ExecutableMemory found;
    MEMORY_BASIC_INFORMATION region{};
    for (auto* at = static_cast<const BYTE*>(nullptr);
         VirtualQuery(at, &region, sizeof(region)) == sizeof(region);
         at = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize) {
        if (region.State != MEM_COMMIT)
            continue;
        if (region.Protect & kWritableExecutable)
            ++found.writable;  // anywhere: an image's pages too
        if (region.Type == MEM_PRIVATE && (region.Protect & kExecutable))
            ++found.regions;
    }
    return found;
}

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

void PrintTo(const RoundsCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoadAndUnload : public SimTest, public testing::WithParamInterface<RoundsCase> {};

TEST_P(LoadAndUnload, NeverHangsLeavesNothingBehindAndThePumpRunsAfter)
{
    const RoundsCase& c = GetParam();
    if (c.streamRate != 0) {
        ASSERT_TRUE(Sim().Stream(c.streamRate));
    }
    LoadLibraryA("winmm.dll");  // as the library's own imports stay, so they do not count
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
        ASSERT_TRUE(library) << c.name << " round " << i << " seed " << seed;
        SpinMicroseconds(delay(random));
        EXPECT_TRUE(library.Unload()) << c.name << " round " << i << " seed " << seed;
        EXPECT_EQ(GetModuleHandleA("quarn.dll"), nullptr) << c.name << " round " << i << ": left mapped";
        EXPECT_LT(NowMs() - start, 6000u) << c.name << " round " << i << " seed " << seed;
    }
    // A cancelled start frees itself once its thread begins.
    EXPECT_TRUE(WaitUntil([&] { return ScanExecutableMemory().regions <= before.regions; }, 3000))
        << c.name << ": executable regions " << ScanExecutableMemory().regions << ", before " << before.regions;

    QuarnLibrary library;
    ASSERT_TRUE(library);
    EXPECT_TRUE(Pumping(Sim())) << c.name << ": the pump does not run after all that";
    EXPECT_EQ(ScanExecutableMemory().writable, 0) << "memory writable and executable at once";
}

const RoundsCase kRoundsCases[] = {
    {"at_once", 200, 0, 0},
    {"within_two_ms", 100, 2000, 0},
    {"within_twenty_ms", 40, 20000, 0},
    {"within_five_ms_while_streaming", 60, 5000, 20000},
};

INSTANTIATE_TEST_SUITE_P(Lifecycle, LoadAndUnload, testing::ValuesIn(kRoundsCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
// thread unloads the library: the count of calls under way drops in the
// platform's code, and nothing of the library runs after it.
DWORD gLoadingThread = 0;
HANDLE gLeaving = nullptr;
HANDLE gUnloaded = nullptr;
std::atomic<bool> gSlowLeave{false};
using DecrementFunction = LONG WINAPI(LONG volatile*);
DecrementFunction* gRealDecrement = nullptr;

LONG WINAPI SlowLeavingDecrement(LONG volatile* count)
{
    const LONG left = gRealDecrement(count);
    if (GetCurrentThreadId() == gLoadingThread && gSlowLeave.exchange(false)) {
        SetEvent(gLeaving);
        WaitForSingleObject(gUnloaded, 10000);
        Sleep(50);
    }
    return left;
}

TEST_F(SimTest, AnUnloadWhileTheLoadingThreadLeavesTheQuitHookRunsNoCodeOfTheLibraryAfter)
{
    LoadLibraryA("winmm.dll");  // bound before the patch, so only quarn.dll sees it
    auto patch = std::make_unique<quarntest::ExportPatch>(GetModuleHandleA("kernel32.dll"), "InterlockedDecrement",
                                                          reinterpret_cast<void*>(&SlowLeavingDecrement));
    ASSERT_TRUE(patch->Applied());
    gRealDecrement = patch->Original<DecrementFunction>();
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
    PostMessageA(nullptr, WM_USER, 0, 0);
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);  // through the hook
    unloader.join();
    EXPECT_TRUE(unloadedWhileLeaving) << "the hook's call did not leave through the platform";
    EXPECT_EQ(message.message, static_cast<UINT>(WM_USER));
}

// Another thread unloads while the loading thread is held in a host's own
// hook, older than the library's, for another message than WM_QUIT: the
// unload does not wait for the host's hook, still stops the pump, and keeps
// the library for the call that will return into it.
HANDLE gInsideSlowHook = nullptr;
std::atomic<bool> gHookSlow{false};
HHOOK gSlowHook = nullptr;

LRESULT CALLBACK SlowOlderHook(int code, WPARAM wParam, LPARAM lParam)
{
    if (gHookSlow.exchange(false)) {
        SetEvent(gInsideSlowHook);
        Sleep(1500);
    }
    return CallNextHookEx(gSlowHook, code, wParam, lParam);
}

TEST_F(SimTest, AnUnloadWhileAHostsHookHoldsTheLoadingThreadStopsThePumpWithoutWaitingForIt)
{
    gSlowHook = SetWindowsHookExA(WH_GETMESSAGE, SlowOlderHook, nullptr, GetCurrentThreadId());
    ASSERT_NE(gSlowHook, nullptr);
    quarn::UniqueHandle inside(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    gInsideSlowHook = inside.Get();
    QuarnLibrary library;
    ASSERT_TRUE(library);
    ASSERT_TRUE(Pumping(Sim()));
    HMODULE module = library.Module();
    library.Release();

    ULONGLONG took = 0;
    std::thread unloader([&] {
        if (WaitForSingleObject(gInsideSlowHook, 5000) != WAIT_OBJECT_0)
            return;
        const ULONGLONG start = NowMs();
        FreeLibrary(module);
        took = NowMs() - start;
    });
    gHookSlow = true;
    PostMessageA(nullptr, WM_USER, 0, 0);
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);  // held in the host's hook, then back through the library's
    unloader.join();
    UnhookWindowsHookEx(gSlowHook);
    EXPECT_LT(took, 1000u) << "the unload waited for the host's hook";
    EXPECT_FALSE(Pumping(Sim(), 500)) << "the pump still runs after the unload";
}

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

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProcessEnd : public SimTest, public testing::WithParamInterface<EndCase> {};

// A child that loads the library, whose loading thread is inside the quit
// hook when the process ends or the library is unloaded on that very thread.
TEST_P(ProcessEnd, InsideTheQuitHookCostsNoWait)
{
    const EndCase& c = GetParam();
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    const ULONGLONG start = NowMs();
    const auto run = quarntest::RunProgram("quarn_test_helper", args, 30000);
    const ULONGLONG took = NowMs() - start;
    ASSERT_TRUE(run.exitCode) << c.name << ": did not end";
    EXPECT_EQ(*run.exitCode, c.exitCode) << c.name << ": " << run.output;
    EXPECT_EQ(run.output, c.output) << c.name;
    // Starting a process under Wine takes about a second of its own.
    EXPECT_LT(took, 4000u) << c.name << ": the end waited for a hook call that cannot come back";
}

const EndCase kEndCases[] = {
    {"exit_inside_an_older_hook", {"hook:exit", "load", "sleep:200", "quit"}, 9, ""},
    {"exit_from_a_worker_while_the_loading_thread_is_inside_the_hook",
     {"hook:block", "load", "sleep:200", "worker-exit:300", "quit"}, 8, ""},
    {"unload_inside_an_older_hook_on_the_loading_thread",
     {"hook:unload", "load", "sleep:200", "quit", "print:alive", "exit:5"}, 5, "alive\n"},
};

INSTANTIATE_TEST_SUITE_P(Lifecycle, ProcessEnd, testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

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

// Arbitrary Code Guard: the platform refuses every executable page.
BOOL WINAPI NoExecutableProtect(LPVOID address, SIZE_T size, DWORD protection, PDWORD old);
LPVOID WINAPI NoExecutableAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protection);
decltype(&VirtualProtect) gRealProtect = nullptr;
decltype(&VirtualAlloc) gRealAlloc = nullptr;

// As Windows reports it; older headers lack the name.
constexpr DWORD kDynamicCodeBlocked = 1655;
constexpr DWORD kAnyExecute = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

BOOL WINAPI NoExecutableProtect(LPVOID address, SIZE_T size, DWORD protection, PDWORD old)
{
    if (protection & kAnyExecute) {
        SetLastError(kDynamicCodeBlocked);
        return FALSE;
    }
    return gRealProtect(address, size, protection, old);
}

LPVOID WINAPI NoExecutableAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protection)
{
    if (protection & kAnyExecute) {
        SetLastError(kDynamicCodeBlocked);
        return nullptr;
    }
    return gRealAlloc(address, size, type, protection);
}

TEST_F(SimTest, WithoutExecutableMemoryThePumpStillRunsAndEarlyUnloadsDoNotCrash)
{
    LoadLibraryA("winmm.dll");
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    quarntest::ExportPatch protect(kernel32, "VirtualProtect", reinterpret_cast<void*>(&NoExecutableProtect));
    quarntest::ExportPatch alloc(kernel32, "VirtualAlloc", reinterpret_cast<void*>(&NoExecutableAlloc));
    ASSERT_TRUE(protect.Applied() && alloc.Applied());
    gRealProtect = protect.Original<BOOL WINAPI(LPVOID, SIZE_T, DWORD, PDWORD)>();
    gRealAlloc = alloc.Original<LPVOID WINAPI(LPVOID, SIZE_T, DWORD, DWORD)>();
    {
        QuarnLibrary library;
        ASSERT_TRUE(library);
        EXPECT_TRUE(Pumping(Sim())) << "no pump where the platform gives no executable memory";
    }
    // Unloads that come before the pump has begun keep the library for it.
    for (int i = 0; i < 5; ++i) {
        QuarnLibrary library;
        ASSERT_TRUE(library) << "round " << i;
    }
    Sleep(300);  // a thread that began in unmapped code would have crashed us by now
    QuarnLibrary library;
    ASSERT_TRUE(library);
    EXPECT_TRUE(Pumping(Sim())) << "no pump after the early unloads";
}

}  // namespace
