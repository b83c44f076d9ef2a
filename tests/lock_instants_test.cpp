// A holder of the lock ended at each instant of its take and its release:
// the next caller has the lock at once (well within 200 ms), with no error
// box and no probe run. The victim is a child process (quarn_lock_victim)
// whose imports of the library are patched so that it stands still exactly
// at the instant; it is ended there by TerminateProcess, or by
// TerminateThread with the next caller in its own process or in this one.
#include "tests/support/cases.h"
#include "tests/support/child_process.h"
#include "tests/support/import_patch.h"
#include "tests/support/lock_fakes.h"
#include "tests/support/quarn_fixture.h"
#include "tests/support/ring_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarntest::ChildProcess;
using quarntest::ImportPatch;
using quarntest::LockEvent;
using quarntest::NowMs;

// Well within: the next caller's first slice is 50 ms, a look and a free
// take a few more.
constexpr ULONGLONG kNextCallMs = 200;

std::atomic<int> gBoxes{0};
int WINAPI CountingBox(HWND, LPCSTR, LPCSTR, UINT)
{
    gBoxes++;
    return IDOK;
}

enum class End { kProcessKilled, kThreadEndedCallerThere, kThreadEndedCallerHere };

struct InstantCase {
    const char* name;
    const char* instant;  // as quarn_lock_victim names it
    End end;
};

QUARN_CASE_PRINTS_ITS_NAME(InstantCase)

// The child's events, under one prefix.
class VictimEvents {
public:
    VictimEvents()
    {
        static std::atomic<int> counter{0};
        prefix_ = "lock-victim-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
        for (int i = 0; i < 4; ++i)
            events_[i].Reset(CreateEventA(nullptr, FALSE, FALSE, (prefix_ + kSuffixes[i]).c_str()));
    }
    const std::string& Prefix() const { return prefix_; }
    bool At(DWORD ms) const { return WaitForSingleObject(events_[0].Get(), ms) == WAIT_OBJECT_0; }
    void EndTheThread() const { SetEvent(events_[1].Get()); }
    bool Ended(DWORD ms) const { return WaitForSingleObject(events_[2].Get(), ms) == WAIT_OBJECT_0; }
    void Go() const { SetEvent(events_[3].Get()); }

private:
    static constexpr const char* kSuffixes[4] = {"-at", "-end", "-ended", "-go"};
    std::string prefix_;
    quarn::UniqueHandle events_[4];
};

// The library's error boxes counted (and answered at once) in this
// process, and EEPROM byte 4 known, for the cases that kill a holder.
class BoxCountingTest : public quarntest::QuarnTest {
protected:
    void SetUp() override
    {
        QuarnTest::SetUp();
        if (HasFatalFailure())
            return;
        box_ = std::make_unique<ImportPatch>(Library().Module(), "user32.dll", "MessageBoxA",
                                             reinterpret_cast<void*>(&CountingBox));
        ASSERT_TRUE(box_->Applied());
        gBoxes = 0;
        ASSERT_TRUE(Sim().EepromSet(4, 0x44));
    }
    void TearDown() override
    {
        box_.reset();
        QuarnTest::TearDown();
    }

private:
    std::unique_ptr<ImportPatch> box_;
};

class LockInstantsTest : public BoxCountingTest, public ::testing::WithParamInterface<InstantCase> {
protected:

    // One DoEEPROMRead from this process: its time in ms.
    ULONGLONG TimedRead(int* result)
    {
        std::uint8_t value = 0;
        const ULONGLONG start = NowMs();
        *result = Dll().DoEEPROMRead(4, &value);
        return NowMs() - start;
    }
};

TEST_P(LockInstantsTest, NextCallerHasTheLockAtOnce)
{
    const InstantCase& c = GetParam();
    const bool inWait = std::string(c.instant) == "in-wait";
    LockEvent plain;
    // In its wait, the victim waits behind a holder that cannot end: this
    // test, holding the event as an older library would.
    if (inWait) {
        ASSERT_TRUE(plain.Take(5000));
    }

    VictimEvents events;
    auto victim = ChildProcess::Start("quarn_lock_victim", {c.instant, "caller", "quarn.dll", events.Prefix()});
    ASSERT_TRUE(victim);
    ASSERT_TRUE(events.At(10000)) << "the victim never reached the instant: " << victim->Output();

    if (c.end == End::kProcessKilled) {
        victim->Kill();
        ASSERT_TRUE(victim->Wait(5000));
    } else {
        events.EndTheThread();
        ASSERT_TRUE(events.Ended(5000)) << victim->Output();
    }
    if (inWait)
        plain.Release();

    int result = -1;
    ULONGLONG waited = 0;
    int boxes = 0;
    if (c.end == End::kThreadEndedCallerThere) {
        events.Go();
        ASSERT_TRUE(victim->Wait(30000));
        const std::string out = victim->Output();
        unsigned long long ms = 0;
        unsigned long code = 0;
        int childBoxes = 0;
        const std::size_t at = out.find("next-call ");
        ASSERT_NE(at, std::string::npos) << out;
        ASSERT_EQ(std::sscanf(out.c_str() + at, "next-call %llu %lu %d", &ms, &code, &childBoxes), 3) << out;
        waited = ms;
        result = static_cast<int>(code);
        boxes = childBoxes;
    } else {
        waited = TimedRead(&result);
        if (c.end == End::kThreadEndedCallerHere) {
            events.Go();
            victim->Wait(30000);
        }
    }
    std::printf("%s: the next call had the lock after %llu ms, result %d, boxes %d\n", c.name, waited, result,
                boxes + gBoxes.load());
    EXPECT_LT(waited, kNextCallMs) << "a holder ended there cost the next caller " << waited << " ms";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(boxes + gBoxes.load(), 0);
    EXPECT_FALSE(LockEvent().IsHeld()) << "the lock is held after the next call";
}

#define QUARN_INSTANT_ROWS(INSTANT, WORDS)                                                              \
    InstantCase{WORDS ", process killed", INSTANT, End::kProcessKilled},                                \
        InstantCase{WORDS ", thread ended, next caller in its process", INSTANT, End::kThreadEndedCallerThere}, \
        InstantCase{WORDS ", thread ended, next caller in another process", INSTANT, End::kThreadEndedCallerHere}

INSTANTIATE_TEST_SUITE_P(Caller, LockInstantsTest,
                         ::testing::Values(QUARN_INSTANT_ROWS("before-wait", "before the wait"),
                                           QUARN_INSTANT_ROWS("in-wait", "in the wait"),
                                           QUARN_INSTANT_ROWS("after-grant", "after the grant"),
                                           QUARN_INSTANT_ROWS("while-naming", "while naming"),
                                           QUARN_INSTANT_ROWS("named", "named"),
                                           QUARN_INSTANT_ROWS("after-clear", "after the clear"),
                                           QUARN_INSTANT_ROWS("before-set", "before the set"),
                                           QUARN_INSTANT_ROWS("after-set", "after the set")),
                         quarntest::CaseName());


// ---- The pump as the victim ---------------------------------------------------------
// The ring owner's pump, ended at an instant of one of its drains' take or
// release (its process started before this one, so that it owns the ring
// and this process's pump follows): this process's next call has the lock
// at once, and the ring moves again within a second (this process's pump
// takes the ring over, and the lock with it).
class LockPumpInstantsTest : public LockInstantsTest {
protected:
    bool KeepPump() const override { return true; }
    void BeforeLoad() override
    {
        ASSERT_TRUE(Sim().Stream(11520));
        victim_ = ChildProcess::Start("quarn_lock_victim", {GetParam().instant, "pump", "quarn.dll", events_.Prefix()});
        ASSERT_TRUE(victim_);
        ASSERT_TRUE(events_.At(10000)) << "the pump never reached the instant: " << victim_->Output();
    }
    VictimEvents events_;
    std::unique_ptr<ChildProcess> victim_;
};

TEST_P(LockPumpInstantsTest, NextCallerHasTheLockAndTheRingMovesAgain)
{
    const InstantCase& c = GetParam();
    auto ring = quarntest::RingReader::Open();
    ASSERT_TRUE(ring);
    const long before = ring.Position();
    if (c.end == End::kProcessKilled) {
        victim_->Kill();
        ASSERT_TRUE(victim_->Wait(5000));
    } else {
        events_.EndTheThread();
        ASSERT_TRUE(events_.Ended(5000)) << victim_->Output();
        events_.Go();
    }
    const ULONGLONG ended = NowMs();
    int result = -1;
    ULONGLONG waited = 0;
    int boxes = 0;
    if (c.end == End::kThreadEndedCallerThere) {
        ASSERT_TRUE(victim_->Wait(30000));
        const std::string out = victim_->Output();
        unsigned long long ms = 0;
        unsigned long code = 0;
        const std::size_t at = out.find("next-call ");
        ASSERT_NE(at, std::string::npos) << out;
        ASSERT_EQ(std::sscanf(out.c_str() + at, "next-call %llu %lu %d", &ms, &code, &boxes), 3) << out;
        waited = ms;
        result = static_cast<int>(code);
    } else {
        waited = TimedRead(&result);
    }
    const bool moved = quarntest::WaitUntil([&] { return ring.Position() != before; }, 1000);
    std::printf("%s: the next call had the lock after %llu ms, result %d, boxes %d; the ring moved again %s "
                "(%llu ms after the end)\n",
                c.name, waited, result, boxes + gBoxes.load(), moved ? "yes" : "no", NowMs() - ended);
    EXPECT_LT(waited, kNextCallMs);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(boxes + gBoxes.load(), 0);
    EXPECT_TRUE(moved) << "the ring stood still for a second after the pump was ended";
    if (c.end == End::kThreadEndedCallerHere) {
        victim_->Kill();
        victim_->Wait(5000);
    }
}

INSTANTIATE_TEST_SUITE_P(Pump, LockPumpInstantsTest,
                         ::testing::Values(QUARN_INSTANT_ROWS("after-grant", "after the grant"),
                                           QUARN_INSTANT_ROWS("while-naming", "while naming"),
                                           QUARN_INSTANT_ROWS("named", "named"),
                                           QUARN_INSTANT_ROWS("after-clear", "after the clear"),
                                           QUARN_INSTANT_ROWS("before-set", "before the set"),
                                           QUARN_INSTANT_ROWS("after-set", "after the set")),
                         quarntest::CaseName());

// ---- This release beside the last one ---------------------------------------------
// The last release (quarn_last_release.dll, built from its commit) keeps its
// own record under its own name, and this release its own: each takes the
// other's holders for holders that name nobody. Through the event they
// still exclude each other, and each one's probe frees the other's dead
// holder's lock.
class LockLastReleaseTest : public quarntest::QuarnTest {
protected:
    void SetUp() override
    {
        if (GetFileAttributesA(quarntest::QuarnLibrary::Path("quarn_last_release.dll").c_str()) ==
            INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "no quarn_last_release.dll beside the tests (the build could not make it from the last "
                            "release's commit: see the build's warnings)";
        QuarnTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(Sim().EepromSet(4, 0x44));
    }

    // A holder of the given build in another process, killed inside a request
    // that the device holds up: the lock stays taken.
    void KillAHolderOf(const std::string& build)
    {
        ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 15000));
        auto child = ChildProcess::Start("quarn_test_helper", {"run", "load-as:" + build, "quit", "read:4"});
        ASSERT_TRUE(child);
        ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 1; }, 10000)) << child->Output();
        child->Kill();
        child->Wait(5000);
        ASSERT_TRUE(Sim().ClearFault());
        ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 0; }, 20000));
        ASSERT_TRUE(LockEvent().IsHeld());
    }
};

TEST_F(LockLastReleaseTest, TheTwoReleasesNeverSendTogether)
{
    auto ours = ChildProcess::Start("quarn_test_helper", {"run", "load", "quit", "hammer:4", "sleep:forever"});
    auto theirs = ChildProcess::Start("quarn_test_helper",
                                      {"run", "load-as:quarn_last_release", "quit", "hammer:4", "sleep:forever"});
    ASSERT_TRUE(ours && theirs);
    ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().requests[8] > 200; }, 20000));
    int beside = 0, held = 0;
    for (int round = 0; round < 5; ++round) {
        // One request of whichever holder comes next is held up at the
        // device: while it is, nothing else may arrive there.
        ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 300));
        if (!quarntest::WaitUntil([&] { return Stats().delayed_pending == 1; }, 5000))
            continue;
        ++held;
        const unsigned long first = Stats().requests[8];
        Sleep(150);  // within the held request's 300 ms
        const SIM_STATS later = Stats();
        if (later.delayed_pending == 1 && later.requests[8] != first)
            ++beside;
        ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 0; }, 5000));
    }
    ours->Kill();
    theirs->Kill();
    ours->Wait(5000);
    theirs->Wait(5000);
    std::printf("this release and the last one calling together: %d held requests, %d with another request "
                "beside them\n",
                held, beside);
    EXPECT_GE(held, 3);
    EXPECT_EQ(beside, 0) << "the two releases sent to the device together";
    if (LockEvent().IsHeld()) {
        EXPECT_EQ(Dll().TestDriver(), 200);
    }
}

TEST_F(LockLastReleaseTest, EachOnesProbeFreesTheOthersKilledHolder)
{
    // The last release's holder killed: this release's probe frees it.
    KillAHolderOf("quarn_last_release");
    if (HasFatalFailure())
        return;
    EXPECT_EQ(Dll().TestDriver(), 200);
    int result = -1;
    std::uint8_t value = 0;
    const ULONGLONG start = NowMs();
    result = Dll().DoEEPROMRead(4, &value);
    const ULONGLONG first = NowMs() - start;

    // This release's holder killed: the last release's probe frees it.
    KillAHolderOf("quarn");
    if (HasFatalFailure())
        return;
    auto theirs = ChildProcess::Start("quarn_test_helper",
                                      {"run", "load-as:quarn_last_release", "quit", "probe", "read:4"});
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(theirs->Wait(30000));
    std::printf("the last release's killed holder, then this release's probe: next call %llu ms, result %d; this "
                "release's killed holder, then the last release's probe and call: %s",
                first, result, theirs->Output().c_str());
    EXPECT_LT(first, kNextCallMs);
    EXPECT_EQ(result, 0);
    EXPECT_NE(theirs->Output().find("probe 200\nread 0 68"), std::string::npos) << theirs->Output();
    EXPECT_FALSE(LockEvent().IsHeld());
}

// ---- Two copies of the library in one process ---------------------------------------
// A second copy of quarn.dll (another file name) in the same process is
// unloaded while a thread of the first holds the lock (its request held up
// at the device), beside a taker in another process and a probe: the copies
// share no takers' state, an unload frees nothing of the other copy's, and
// no request reaches the device while the held one is pending (the device's
// own counts).
class LockCopiesTest : public quarntest::QuarnTest {};

TEST_F(LockCopiesTest, UnloadingOneCopyLeavesTheOthersHolderAlone)
{
    const std::string copyName = "quarn_second_copy.dll";
    ASSERT_TRUE(CopyFileA(quarntest::QuarnLibrary::Path().c_str(), quarntest::QuarnLibrary::Path(copyName).c_str(),
                          FALSE));
    ASSERT_TRUE(Sim().EepromSet(4, 0x44));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto second = std::make_unique<quarntest::QuarnLibrary>(copyName);
        ASSERT_TRUE(*second);
        ASSERT_NE(second->Module(), Library().Module());
        quarntest::QuarnExports secondDll;
        ASSERT_TRUE(secondDll.Resolve(*second));
        // The second copy's own takers: calls from two threads of its own.
        for (int t = 0; t < 2; ++t) {
            std::uint8_t value = 0;
            std::thread([&] { EXPECT_EQ(secondDll.DoEEPROMRead(4, &value), 0); }).join();
        }

        // The first copy's holder, held up at the device.
        ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 1500));
        std::atomic<int> held{-1};
        std::thread holder([&] {
            std::uint8_t value = 0;
            held = Dll().DoEEPROMRead(4, &value);
        });
        ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 1; }, 5000));
        const SIM_STATS before = Stats();

        // A taker in another process, calling while the holder holds.
        auto taker = ChildProcess::Start("quarn_test_helper", {"run", "load", "quit", "loop-read:800"});
        ASSERT_TRUE(taker);
        Sleep(100);
        second->Unload();  // the second copy goes while the first copy's thread holds the lock
        EXPECT_EQ(Dll().TestDriver(), 200);  // a probe beside it all
        const SIM_STATS during = Stats();
        const bool stillPending = during.delayed_pending == 1;
        const unsigned long besideIt = during.requests[8] - before.requests[8];
        holder.join();
        ASSERT_TRUE(taker->Wait(30000));
        std::printf("round %d: requests that reached the device beside the held one %lu (held one still pending: "
                    "%d); the holder's result %d; the other process's taker: %s",
                    round, besideIt, stillPending, held.load(), taker->Output().c_str());
        EXPECT_TRUE(stillPending) << "the held request was answered too early for the case";
        EXPECT_EQ(besideIt, 0u) << "a request reached the device while another was in flight";
        EXPECT_EQ(held.load(), 0);
        EXPECT_NE(taker->Output().find("failed 0"), std::string::npos) << taker->Output();
        ASSERT_TRUE(Sim().ClearFault());
    }
    EXPECT_FALSE(LockEvent().IsHeld());
    DeleteFileA(quarntest::QuarnLibrary::Path(copyName).c_str());
}

// ---- A holder frozen past the time-out -------------------------------------------
// A holder of this library stands (suspended, as a frozen program would) at
// one instant of its hold, another caller's wait runs out (its clock made to
// run fast, so that 20 s pass in moments), a third caller takes the lock and
// is held up at the device, and then the frozen holder runs again. It sends
// nothing more (no request was past its last look at the word at any of
// these instants) and sets nothing: never two requests at the device.

namespace resumed {

enum class Stand { kAfterGrant, kWhileNaming, kNamed, kAfterClear, kBeforeSet };

std::atomic<DWORD> gVictim{0};
std::atomic<int> gStand{0};
HANDLE gAt = nullptr;
HANDLE gResume = nullptr;
std::atomic<DWORD> gFastClockThread{0};
std::atomic<int> gVictimSets{0};
std::atomic<int> gVictimRequests{0};
std::atomic<bool> gResumed{false};
thread_local bool tGranted = false;
thread_local bool tRequested = false;
ImportPatch* gWait = nullptr;
ImportPatch* gThreadId = nullptr;
ImportPatch* gCreateFile = nullptr;
ImportPatch* gReleaseMutex = nullptr;
ImportPatch* gSetEvent = nullptr;
ImportPatch* gTicks = nullptr;
ImportPatch* gDeviceIoControl = nullptr;

bool IsVictim()
{
    return GetCurrentThreadId() == gVictim.load();
}

void StandIf(Stand stand)
{
    if (IsVictim() && gStand.load() == static_cast<int>(stand) && !gResumed.load()) {
        SetEvent(gAt);
        WaitForSingleObject(gResume, INFINITE);
        gResumed = true;
    }
}

DWORD WINAPI Wait(DWORD count, const HANDLE* handles, BOOL all, DWORD ms)
{
    const DWORD result = gWait->Original<decltype(WaitForMultipleObjects)>()(count, handles, all, ms);
    if (all && IsVictim() && (result <= WAIT_OBJECT_0 + 1 || (result >= WAIT_ABANDONED_0 && result <= WAIT_ABANDONED_0 + 1))) {
        tGranted = true;
        StandIf(Stand::kAfterGrant);
    }
    return result;
}

DWORD WINAPI ThreadId()
{
    if (tGranted && !tRequested)
        StandIf(Stand::kWhileNaming);
    return gThreadId->Original<decltype(GetCurrentThreadId)>()();
}

HANDLE WINAPI CreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                         DWORD flags, HANDLE pattern)
{
    if (tGranted && IsVictim()) {
        StandIf(Stand::kNamed);
        tRequested = true;
    }
    return gCreateFile->Original<decltype(CreateFileA)>()(name, access, share, security, disposition, flags, pattern);
}

BOOL WINAPI Release(HANDLE mutex)
{
    if (tRequested)
        StandIf(Stand::kAfterClear);
    return gReleaseMutex->Original<decltype(ReleaseMutex)>()(mutex);
}

BOOL WINAPI Set(HANDLE event)
{
    if (tRequested && quarntest::IsNamedObject(event, quarn::kAccessLockName)) {
        StandIf(Stand::kBeforeSet);
        if (IsVictim() && gResumed.load())
            gVictimSets++;
    }
    return gSetEvent->Original<decltype(SetEvent)>()(event);
}

BOOL WINAPI Request(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                    LPOVERLAPPED overlapped)
{
    if (IsVictim() && gResumed.load())
        gVictimRequests++;
    return gDeviceIoControl->Original<decltype(DeviceIoControl)>()(device, code, in, inSize, out, outSize, returned,
                                                                   overlapped);
}

// The timing-out caller's clock runs five seconds a look.
ULONGLONG WINAPI Ticks()
{
    static thread_local ULONGLONG ahead = 0;
    const ULONGLONG now = gTicks->Original<decltype(GetTickCount64)>()();
    if (GetCurrentThreadId() != gFastClockThread.load())
        return now;
    ahead += 5000;
    return now + ahead;
}

DWORD WINAPI ReadOnce(LPVOID exports)
{
    std::uint8_t value = 0;
    return static_cast<DWORD>(static_cast<const quarntest::QuarnExports*>(exports)->DoEEPROMRead(4, &value));
}

}  // namespace resumed

struct ResumedCase {
    const char* name;
    resumed::Stand stand;
    bool freedByForce;  // the time-out frees the frozen holder's lock
};

QUARN_CASE_PRINTS_ITS_NAME(ResumedCase)

class LockResumedHolderCases : public BoxCountingTest, public ::testing::WithParamInterface<ResumedCase> {};

TEST_P(LockResumedHolderCases, SendsNothingMoreAndSetsNothing)
{
    using namespace resumed;
    const ResumedCase& c = GetParam();
    quarntest::InFlightCounter counting(Library().Module());
    ASSERT_TRUE(counting.Applied());
    const HMODULE dll = Library().Module();
    struct {
        const char* dll;
        const char* name;
        void* fake;
        ImportPatch** slot;
    } wanted[] = {
        {"kernel32.dll", "WaitForMultipleObjects", reinterpret_cast<void*>(&Wait), &gWait},
        {"kernel32.dll", "GetCurrentThreadId", reinterpret_cast<void*>(&ThreadId), &gThreadId},
        {"kernel32.dll", "CreateFileA", reinterpret_cast<void*>(&CreateFile), &gCreateFile},
        {"kernel32.dll", "ReleaseMutex", reinterpret_cast<void*>(&Release), &gReleaseMutex},
        {"kernel32.dll", "SetEvent", reinterpret_cast<void*>(&Set), &gSetEvent},
        {"kernel32.dll", "GetTickCount64", reinterpret_cast<void*>(&Ticks), &gTicks},
        {"kernel32.dll", "DeviceIoControl", reinterpret_cast<void*>(&Request), &gDeviceIoControl},
    };
    std::vector<std::unique_ptr<ImportPatch>> patches;
    for (const auto& w : wanted) {
        patches.push_back(std::make_unique<ImportPatch>(dll, w.dll, w.name, w.fake));
        ASSERT_TRUE(patches.back()->Applied()) << w.name;
        *w.slot = patches.back().get();
    }
    quarn::UniqueHandle at(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    quarn::UniqueHandle resume(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    gAt = at.Get();
    gResume = resume.Get();
    gStand = static_cast<int>(c.stand);
    gResumed = false;
    gVictimSets = 0;
    gVictimRequests = 0;

    DWORD id = 0;
    quarn::UniqueHandle victim(CreateThread(nullptr, 0, ReadOnce, const_cast<quarntest::QuarnExports*>(&Dll()),
                                            CREATE_SUSPENDED, &id));
    ASSERT_TRUE(victim);
    gVictim = id;
    ResumeThread(victim.Get());
    ASSERT_EQ(WaitForSingleObject(at.Get(), 5000), WAIT_OBJECT_0) << "the holder never reached the instant";

    // The time-out of another caller, its clock running fast.
    quarn::UniqueHandle waiter(CreateThread(nullptr, 0, ReadOnce, const_cast<quarntest::QuarnExports*>(&Dll()),
                                            CREATE_SUSPENDED, &id));
    gFastClockThread = id;
    ResumeThread(waiter.Get());
    ASSERT_EQ(WaitForSingleObject(waiter.Get(), 30000), WAIT_OBJECT_0);
    DWORD waiterResult = 0;
    GetExitCodeThread(waiter.Get(), &waiterResult);
    gFastClockThread = 0;

    // A third caller, held up at the device while the frozen holder runs
    // again (when the lock was freed; otherwise it waits behind the holder).
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 1000));
    quarn::UniqueHandle third(CreateThread(nullptr, 0, ReadOnce, const_cast<quarntest::QuarnExports*>(&Dll()), 0, &id));
    const bool thirdAtTheDevice = quarntest::WaitUntil([&] { return Stats().delayed_pending == 1; }, 2000);
    SetEvent(resume.Get());
    ASSERT_EQ(WaitForSingleObject(victim.Get(), 10000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(third.Get(), 10000), WAIT_OBJECT_0);
    DWORD victimResult = 0, thirdResult = 0;
    GetExitCodeThread(victim.Get(), &victimResult);
    GetExitCodeThread(third.Get(), &thirdResult);
    ASSERT_TRUE(Sim().ClearFault());
    patches.clear();

    std::printf("%s: the time-out's caller %lu (boxes %d); the third caller at the device while the holder was "
                "frozen %d, result %lu; the holder, run again: result %lu, requests %d, sets %d; most requests at "
                "once %d\n",
                c.name, waiterResult, gBoxes.load(), thirdAtTheDevice, thirdResult, victimResult,
                gVictimRequests.load(), gVictimSets.load(), counting.Most());
    EXPECT_EQ(waiterResult, 1u) << "the caller's wait did not time out";
    EXPECT_EQ(gBoxes.load(), 1);
    EXPECT_EQ(counting.Most(), 1) << "two requests at the device together";
    EXPECT_EQ(thirdResult, 0u);
    EXPECT_EQ(thirdAtTheDevice, c.freedByForce);
    if (c.freedByForce) {
        EXPECT_EQ(victimResult, 1u) << "the frozen holder went on as if it held the lock";
        EXPECT_EQ(gVictimRequests.load(), 0) << "the frozen holder sent a request after its lock was freed";
        EXPECT_EQ(gVictimSets.load(), 0) << "the frozen holder set the event after its lock was freed";
    }
    EXPECT_FALSE(LockEvent().IsHeld());
}

INSTANTIATE_TEST_SUITE_P(
    Instants, LockResumedHolderCases,
    ::testing::Values(ResumedCase{"after the grant", resumed::Stand::kAfterGrant, true},
                      ResumedCase{"while naming", resumed::Stand::kWhileNaming, true},
                      ResumedCase{"named", resumed::Stand::kNamed, true},
                      // Inside its release a holder that runs is not freed:
                      // its own set is on its way.
                      ResumedCase{"after the clear", resumed::Stand::kAfterClear, false},
                      ResumedCase{"before the set", resumed::Stand::kBeforeSet, false}),
    quarntest::CaseName());

}  // namespace
