// The access lock's gaps: the moments in which the lock is held and no
// holder is named (between a take and its record, while naming, between a
// clear and its set), a record left by a killed holder, a lock stuck behind
// a holder that never lets go, a waiter ended in its wait, and probes beside
// all of them. Where a case needs a thread to stand still at one exact point
// (as a busy machine would hold it there), the library's imports are
// intercepted in this process.
#include "tests/support/cases.h"
#include "tests/support/child_process.h"
#include "tests/support/import_patch.h"
#include "tests/support/lock_fakes.h"
#include "tests/support/quarn_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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
using quarntest::QuarnTest;

constexpr ULONGLONG kGoneHolderMs = 200;

std::atomic<int> gBoxes{0};
int WINAPI CountingBox(HWND, LPCSTR, LPCSTR, UINT)
{
    gBoxes++;
    return IDOK;
}

// ---- Interceptions ------------------------------------------------------------

// GetThreadTimes of the library: the victim thread, looking up its own
// creation time (which it does once a thread, at its first take, after it
// was granted the lock and before its name goes into the word), signals and
// stands still there.
std::atomic<DWORD> gNamingVictim{0};
HANDLE gInNaming = nullptr;
ImportPatch* gRealGetThreadTimes = nullptr;

BOOL WINAPI StallingGetThreadTimes(HANDLE thread, LPFILETIME a, LPFILETIME b, LPFILETIME c, LPFILETIME d)
{
    if (GetCurrentThreadId() == gNamingVictim.load() && thread == GetCurrentThread()) {
        SetEvent(gInNaming);
        Sleep(INFINITE);
    }
    return gRealGetThreadTimes->Original<decltype(GetThreadTimes)>()(thread, a, b, c, d);
}

// WaitForMultipleObjects of the library: when the victim's timed wait for
// the lock (the event and the owner mutex, wait-all) is granted, it signals
// and then stands still for gGrantStallMs (INFINITE: until it is ended), as
// a thread that the scheduler does not run at once would.
std::atomic<DWORD> gGrantVictim{0};
std::atomic<DWORD> gGrantStallMs{0};
std::atomic<bool> gStallOver{false};
HANDLE gGranted = nullptr;
ImportPatch* gRealWait = nullptr;

DWORD WINAPI StallingWait(DWORD count, const HANDLE* handles, BOOL all, DWORD ms)
{
    const DWORD result = gRealWait->Original<decltype(WaitForMultipleObjects)>()(count, handles, all, ms);
    const bool granted = result < WAIT_OBJECT_0 + count || (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count);
    if (all && granted && ms != 0 && GetCurrentThreadId() == gGrantVictim.load()) {
        gGrantVictim = 0;
        gStallOver = false;
        SetEvent(gGranted);
        Sleep(gGrantStallMs.load());
        gStallOver = true;
    }
    return result;
}

// SetEvent of the library: the victim, releasing the lock (its record
// already cleared), signals and stands still before the event is set.
std::atomic<DWORD> gReleaseVictim{0};
HANDLE gReleasing = nullptr;
ImportPatch* gRealSetEvent = nullptr;

BOOL WINAPI StallingSetEvent(HANDLE event)
{
    if (GetCurrentThreadId() == gReleaseVictim.load()) {
        SetEvent(gReleasing);
        Sleep(INFINITE);
    }
    return gRealSetEvent->Original<decltype(SetEvent)>()(event);
}

DWORD WINAPI ReadOnce(LPVOID exports)
{
    std::uint8_t value = 0;
    return static_cast<const quarntest::QuarnExports*>(exports)->DoEEPROMRead(4, &value);
}

class LockGapsTest : public QuarnTest {
protected:
    // The lock's record, as the library lays it out.
    const volatile quarn::LockRecord* Record()
    {
        if (!recordView_) {
            recordMapping_.Reset(OpenFileMappingA(FILE_MAP_READ, FALSE, quarn::kLockRecordName));
            if (recordMapping_)
                recordView_.Reset(static_cast<quarn::LockRecord*>(
                    MapViewOfFile(recordMapping_.Get(), FILE_MAP_READ, 0, 0, sizeof(quarn::LockRecord))));
        }
        return recordView_.Get();
    }
    LONG64 Word() { return Record() ? quarn::ReadLockWord(*Record()) : 0; }
    quarn::UniqueHandle recordMapping_;
    quarn::UniqueView<quarn::LockRecord> recordView_;

    void SetUp() override
    {
        QuarnTest::SetUp();
        if (HasFatalFailure())
            return;
        box_ = std::make_unique<ImportPatch>(Library().Module(), "user32.dll", "MessageBoxA",
                                             reinterpret_cast<void*>(&CountingBox));
        ASSERT_TRUE(box_->Applied());
        gBoxes = 0;
        signal_.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        gInNaming = gGranted = gReleasing = signal_.Get();
        ASSERT_TRUE(Sim().EepromSet(4, 0x44));
    }
    void TearDown() override
    {
        gNamingVictim = 0;
        gGrantVictim = 0;
        gReleaseVictim = 0;
        box_.reset();
        QuarnTest::TearDown();
    }

    // Starts a thread that calls DoEEPROMRead once.
    quarn::UniqueHandle StartReader(DWORD* id)
    {
        return quarn::UniqueHandle(
            CreateThread(nullptr, 0, ReadOnce, const_cast<quarntest::QuarnExports*>(&Dll()), CREATE_SUSPENDED, id));
    }

    // Time of one DoEEPROMRead from this thread, in ms; result in *result.
    ULONGLONG TimedRead(int* result)
    {
        std::uint8_t value = 0;
        const ULONGLONG start = NowMs();
        *result = Dll().DoEEPROMRead(4, &value);
        return NowMs() - start;
    }

    // A holder of this library in another process, killed while it holds
    // the lock (inside a request the device holds up): its record stays.
    void LeaveARecordOfAKilledHolder()
    {
        ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 15000));
        auto child = ChildProcess::Start("quarn_test_helper", {"run", "load", "quit", "read:4"});
        ASSERT_TRUE(child);
        ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 1; }, 10000)) << child->Output();
        child->Kill();
        child->Wait(5000);
        ASSERT_TRUE(Sim().ClearFault());
        ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 0; }, 20000));
        ASSERT_TRUE(LockEvent().IsHeld());
    }

    // Starts a thread that calls DoEEPROMRead once, lets it run until the
    // interception that victim arms stands it still (and signals), and ends
    // it there (TerminateThread).
    void EndAReaderStoodStill(std::atomic<DWORD>& victim)
    {
        DWORD id = 0;
        quarn::UniqueHandle reader = StartReader(&id);
        ASSERT_TRUE(reader);
        victim = id;
        ResumeThread(reader.Get());
        ASSERT_EQ(WaitForSingleObject(signal_.Get(), 5000), WAIT_OBJECT_0);
        ASSERT_TRUE(TerminateThread(reader.Get(), 0));
        ASSERT_EQ(WaitForSingleObject(reader.Get(), 5000), WAIT_OBJECT_0);
    }

    // A thread of this library ended (TerminateThread) in its wait for the
    // lock behind a holder of this library, which then releases as usual:
    // the ended waiter's entry in the takers' table says it was taking.
    void EndAWaiterInItsWait()
    {
        ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 600));
        DWORD id = 0;
        quarn::UniqueHandle holder = StartReader(&id);
        ASSERT_TRUE(holder);
        ResumeThread(holder.Get());
        ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 1; }, 5000));
        quarn::UniqueHandle waiter = StartReader(&id);
        ASSERT_TRUE(waiter);
        ResumeThread(waiter.Get());
        Sleep(100);  // in its wait, behind the holder
        ASSERT_TRUE(TerminateThread(waiter.Get(), 0));
        ASSERT_EQ(WaitForSingleObject(holder.Get(), 5000), WAIT_OBJECT_0);
    }

    std::unique_ptr<ImportPatch> box_;
    quarn::UniqueHandle signal_;
};

// A holder ended (TerminateThread) while it names itself (granted the event
// and the owner mutex, its name not yet in the word): its mutex is
// abandoned, and a probe, or the next caller without one, frees the lock at
// once.
TEST_F(LockGapsTest, HolderEndedWhileNamingItselfIsHandedOnAtOnce)
{
    ImportPatch times(Library().Module(), "kernel32.dll", "GetThreadTimes",
                      reinterpret_cast<void*>(&StallingGetThreadTimes));
    ASSERT_TRUE(times.Applied());
    gRealGetThreadTimes = &times;

    ASSERT_NO_FATAL_FAILURE(EndAReaderStoodStill(gNamingVictim));

    EXPECT_EQ(Dll().TestDriver(), 200);
    const bool heldAfterProbe = LockEvent().IsHeld();
    int result = -1;
    const ULONGLONG waited = TimedRead(&result);
    std::printf("after a holder ended while naming: held after a probe %d, next call %llu ms, result %d, "
                "boxes %d\n",
                heldAfterProbe, waited, result, gBoxes.load());
    EXPECT_FALSE(heldAfterProbe) << "a probe left the lock of an ended holder taken";
    EXPECT_LT(waited, kGoneHolderMs);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(gBoxes.load(), 0);
}

// A holder ended (TerminateThread) after its wait took the event and the
// owner mutex, before it named itself: the word names nobody, the mutex is
// abandoned, and a probe frees the lock at once.
TEST_F(LockGapsTest, HolderEndedBetweenItsTakeAndItsRecordIsFreedByAProbe)
{
    ImportPatch wait(Library().Module(), "kernel32.dll", "WaitForMultipleObjects",
                     reinterpret_cast<void*>(&StallingWait));
    ASSERT_TRUE(wait.Applied());
    gRealWait = &wait;
    gGrantStallMs = INFINITE;

    ASSERT_NO_FATAL_FAILURE(EndAReaderStoodStill(gGrantVictim));

    // A probe, which sees that no thread of this library that still runs
    // is at that moment, frees it at once.
    EXPECT_EQ(Dll().TestDriver(), 200);
    int result = -1;
    const ULONGLONG waited = TimedRead(&result);
    std::printf("after a holder ended between take and record: next call %llu ms, result %d, boxes %d\n",
                waited, result, gBoxes.load());
    EXPECT_LT(waited, kGoneHolderMs);
    EXPECT_EQ(gBoxes.load(), 0);
}

// A holder ended (TerminateThread) after it let go of the owner mutex and
// before its SetEvent: the word's releasing mark and its identity tell that
// it ended, and a probe frees the lock at once.
TEST_F(LockGapsTest, HolderEndedBetweenItsClearAndItsSetIsFreedByAProbe)
{
    ImportPatch set(Library().Module(), "kernel32.dll", "SetEvent", reinterpret_cast<void*>(&StallingSetEvent));
    ASSERT_TRUE(set.Applied());
    gRealSetEvent = &set;

    ASSERT_NO_FATAL_FAILURE(EndAReaderStoodStill(gReleaseVictim));
    gReleaseVictim = 0;

    // A probe, which sees that no thread of this library that still runs
    // is at that moment, frees it at once.
    EXPECT_EQ(Dll().TestDriver(), 200);
    int result = -1;
    const ULONGLONG waited = TimedRead(&result);
    std::printf("after a holder ended between clear and set: next call %llu ms, result %d, boxes %d\n",
                waited, result, gBoxes.load());
    EXPECT_LT(waited, kGoneHolderMs);
    EXPECT_EQ(gBoxes.load(), 0);
}

// A holder ended in one of the two gaps, and no probe: the next caller, in
// this process or another, frees the lock well before the time-out and
// without the box. Ended between its take and its name, it left its owner
// mutex abandoned; ended between letting go of the mutex and its set, it
// left the releasing mark, and its thread is gone.
enum class Gap { kTakeToRecord, kClearToSet };
struct EndedInAGapCase {
    const char* name;
    Gap gap;
    bool nextCallerInAnotherProcess;
};

QUARN_CASE_PRINTS_ITS_NAME(EndedInAGapCase)

class LockGapsWaiterTest : public LockGapsTest, public ::testing::WithParamInterface<EndedInAGapCase> {};

TEST_P(LockGapsWaiterTest, HolderEndedInAGapIsFreedByTheNextWaiter)
{
    const EndedInAGapCase& c = GetParam();
    constexpr ULONGLONG kWaiterFreesMs = 1000;

    // The other process's caller is ready to call before the holder ends, as
    // a standby pump is when its owner is killed.
    quarntest::NamedEvent ready("caller-ready");
    quarntest::NamedEvent go("caller-go");
    std::unique_ptr<ChildProcess> caller;
    if (c.nextCallerInAnotherProcess) {
        caller = ChildProcess::Start("quarn_test_helper",
                                     {"run", "load", "quit", "signal:" + ready.Name(), "wait:" + go.Name(), "read:4"});
        ASSERT_TRUE(caller);
        ASSERT_TRUE(ready.Wait(20000)) << caller->Output();
    }

    std::unique_ptr<ImportPatch> stall;
    if (c.gap == Gap::kTakeToRecord) {
        stall = std::make_unique<ImportPatch>(Library().Module(), "kernel32.dll", "WaitForMultipleObjects",
                                              reinterpret_cast<void*>(&StallingWait));
        gRealWait = stall.get();
        gGrantStallMs = INFINITE;
    } else {
        stall = std::make_unique<ImportPatch>(Library().Module(), "kernel32.dll", "SetEvent",
                                              reinterpret_cast<void*>(&StallingSetEvent));
        gRealSetEvent = stall.get();
    }
    ASSERT_TRUE(stall->Applied());
    ASSERT_NO_FATAL_FAILURE(EndAReaderStoodStill(c.gap == Gap::kTakeToRecord ? gGrantVictim : gReleaseVictim));
    gReleaseVictim = 0;
    stall.reset();
    ASSERT_TRUE(LockEvent().IsHeld());
    ASSERT_NE(quarn::MarkOf(Word()), quarn::LockMark::kNamed) << "the gap names nobody";

    const ULONGLONG start = NowMs();
    std::atomic<bool> done{false};
    std::atomic<int> result{-1};
    std::thread call([&] {
        if (c.nextCallerInAnotherProcess) {
            go.Set();
            caller->Wait(60000);
            result = caller->Output().find("read 0 68") != std::string::npos ? 0 : 1;
        } else {
            int here = -1;
            TimedRead(&here);
            result = here;
        }
        done = true;
    });
    const bool inTime = quarntest::WaitUntil([&] { return done.load(); }, kWaiterFreesMs);
    const ULONGLONG waited = NowMs() - start;
    if (!inTime)
        EXPECT_EQ(Dll().TestDriver(), 200);  // so that the call ends
    call.join();
    std::printf("%s: the next call had the lock after %llu ms\n", c.name, NowMs() - start);
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(inTime) << "a holder ended in the gap cost the next caller " << waited << " ms";
    if (!c.nextCallerInAnotherProcess)
        EXPECT_EQ(gBoxes.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, LockGapsWaiterTest,
    ::testing::Values(EndedInAGapCase{"take to name, caller here", Gap::kTakeToRecord, false},
                      EndedInAGapCase{"take to name, caller in another process", Gap::kTakeToRecord, true},
                      EndedInAGapCase{"clear to set, caller here", Gap::kClearToSet, false},
                      EndedInAGapCase{"clear to set, caller in another process", Gap::kClearToSet, true}),
    quarntest::CaseName());

// A thread of this library ended in its wait, a moment or long ago, is no
// sign of who holds a lock that names nobody now: a live older library's
// holder (here inside a request the device holds up) keeps it from the
// waiters; only the time-out or a probe frees it.
class LockGapsPlainHolderTest : public LockGapsTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(LockGapsPlainHolderTest, WaiterEndedInItsWaitIsNoLicenceToFreeAPlainHoldersLock)
{
    const DWORD sinceEndMs = GetParam();
    EndAWaiterInItsWait();
    if (HasFatalFailure())
        return;
    Sleep(sinceEndMs);

    quarntest::NamedEvent held("plain-held");
    auto plain = ChildProcess::Start("quarn_test_helper", {"hold-lock", held.Name()});
    ASSERT_TRUE(plain);
    ASSERT_TRUE(held.Wait(20000));
    std::atomic<bool> done{false};
    std::thread caller([&] {
        int result = -1;
        TimedRead(&result);
        done = true;
    });
    // Well past the two looks a waiter takes: the live plain holder still
    // holds the lock alone.
    const bool freed = quarntest::WaitUntil([&] { return done.load(); }, 1500);
    std::printf("a plain holder %lu ms after a waiter ended in its wait: the caller got the lock within 1500 ms: "
                "%d\n",
                sinceEndMs, freed);
    EXPECT_FALSE(freed) << "a waiter freed a live plain holder's lock";
    plain->Kill();
    plain->Wait(5000);
    EXPECT_EQ(Dll().TestDriver(), 200);  // frees the killed plain holder's lock
    caller.join();
}

INSTANTIATE_TEST_SUITE_P(SinceTheEnd, LockGapsPlainHolderTest, ::testing::Values(0u, 1500u),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                             return "After" + std::to_string(info.param) + "ms";
                         });

// A lock stuck behind a holder that never lets go costs one time-out. A
// waiter that began behind a holder of this library that then released
// normally, after which an older library's taker took the lock and never
// lets go, sees a word that stood still over its last slice at its
// time-out: it frees the lock by force, and the calls after it have the
// lock at once.
TEST_F(LockGapsTest, StuckLockIsFreeAfterOneTimeOut)
{
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 400));
    DWORD id = 0;
    quarn::UniqueHandle holder = StartReader(&id);  // a normal holder, named, for 400 ms
    ASSERT_TRUE(holder);
    ResumeThread(holder.Get());
    ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 1; }, 5000));
    // A plain taker (an older library's caller) queued before the waiter:
    // it has the lock once the holder releases, and keeps it.
    LockEvent lock;
    std::atomic<bool> stuckHolds{false};
    std::thread stuck([&] { stuckHolds = lock.Take(5000); });
    Sleep(20);
    const ULONGLONG start = NowMs();
    int result = -1;
    std::uint8_t value = 0;
    std::thread firstWaiter([&] { result = Dll().DoEEPROMRead(4, &value); });
    stuck.join();
    ASSERT_TRUE(stuckHolds.load()) << "the plain taker did not get the lock after the holder";
    firstWaiter.join();
    const ULONGLONG first = NowMs() - start;
    const bool freed = !lock.IsHeld();
    int second = -1;
    const ULONGLONG secondMs = TimedRead(&second);
    std::printf("stuck plain holder behind a normal one: first waiter %llu ms (result %d), lock freed by "
                "its time-out: %d; the next call %llu ms (result %d); boxes %d\n",
                first, result, freed, secondMs, second, gBoxes.load());
    int third = -1;
    const ULONGLONG thirdMs = TimedRead(&third);
    std::printf("  the call after that: %llu ms (result %d)\n", thirdMs, third);
    EXPECT_TRUE(freed) << "the first time-out left a stuck lock held";
    EXPECT_LT(secondMs, 5000u);
    EXPECT_EQ(second, 0);
    EXPECT_LT(thirdMs, 5000u);
    EXPECT_EQ(third, 0);
    ASSERT_EQ(WaitForSingleObject(holder.Get(), 5000), WAIT_OBJECT_0);
}

// A holder of this library that has been granted the lock but has not yet
// run on (a busy machine) owns the owner mutex: a probe leaves its lock
// alone, however long the stall.
TEST_F(LockGapsTest, ProbeNeverFreesAHolderThatHasNotRunSinceItsTake)
{
    ImportPatch wait(Library().Module(), "kernel32.dll", "WaitForMultipleObjects",
                     reinterpret_cast<void*>(&StallingWait));
    ASSERT_TRUE(wait.Applied());
    gRealWait = &wait;

    for (DWORD stall : {2u, 4u, 8u, 30u}) {
        int freed = 0;
        const int rounds = 10;
        for (int round = 0; round < rounds; ++round) {
            gGrantStallMs = stall;
            DWORD id = 0;
            quarn::UniqueHandle victim = StartReader(&id);
            ASSERT_TRUE(victim);
            gGrantVictim = id;
            ResumeThread(victim.Get());
            ASSERT_EQ(WaitForSingleObject(gGranted, 5000), WAIT_OBJECT_0);
            EXPECT_EQ(Dll().TestDriver(), 200);
            LockEvent lock;
            // Taken while the victim still stands between its take and its
            // record: the lock was freed under it.
            if (lock.Take(0)) {
                if (!gStallOver.load())
                    ++freed;  // this thread now holds the lock beside the victim
                lock.Release();
            }
            ASSERT_EQ(WaitForSingleObject(victim.Get(), 5000), WAIT_OBJECT_0);
            Sleep(20);
        }
        std::printf("holder stalled %lu ms after its take: a probe freed its lock in %d of %d rounds\n",
                    stall, freed, rounds);
        EXPECT_EQ(freed, 0) << "stall " << stall << " ms";
    }
}

// The probe storm beside 16 callers, with CPU hogs beside them (threads at
// the callers' own priority that never wait): on a busy machine a caller is
// not always run at once after its wait was satisfied.
TEST_F(LockGapsTest, ProbeStormOnABusyMachineNeverMakesTwoHolders)
{
    quarntest::InFlightCounter counting(Library().Module());
    ASSERT_TRUE(counting.Applied());

    char hogsText[16] = {};
    const int hogs = GetEnvironmentVariableA("LOCK_GAPS_HOGS", hogsText, sizeof(hogsText)) ? std::atoi(hogsText) : 8;
    char secondsText[16] = {};
    const int seconds =
        GetEnvironmentVariableA("LOCK_GAPS_SECONDS", secondsText, sizeof(secondsText)) ? std::atoi(secondsText) : 10;

    std::atomic<bool> going{true};
    std::atomic<int> wrong{0}, calls{0}, probes{0}, twice{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < hogs; ++t)
        threads.emplace_back([&] {
            volatile unsigned spin = 0;
            while (going)
                ++spin;
        });
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            while (going) {
                std::uint8_t value = 0;
                wrong += Dll().DoEEPROMRead2(4, &value) != 0x44;
                ++calls;
            }
        });
    // About a thousand probes a second from each thread, as in the lock
    // test's storm: under Wine two threads opening the device path without a
    // pause starve the device's other requests by themselves (no library
    // involved), and the callers would time out behind the device, not the
    // lock.
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (going) {
                wrong += Dll().TestDriver() != 200;
                ++probes;
                Sleep(1);
            }
        });
    const ULONGLONG end = NowMs() + seconds * 1000ULL;
    int last = 0;
    while (NowMs() < end) {
        Sleep(50);
        if (counting.Most() > 1 && last == 0)
            last = 1, twice++;
    }
    going = false;
    for (auto& thread : threads)
        thread.join();
    std::printf("busy machine (%d hogs, %d s): %d calls, %d probes, most requests at once %d, boxes %d\n",
                hogs, seconds, calls.load(), probes.load(), counting.Most(), gBoxes.load());
    EXPECT_EQ(twice.load(), 0) << "a look during the storm found two requests at the device";
    EXPECT_EQ(counting.Most(), 1) << "two holders of the lock were at the device together";
    EXPECT_EQ(wrong.load(), 0);
}

// An older library's probe (a plain SetEvent) frees the lock of a killed
// holder of this library, whose name stays in the word. A caller of this
// library then is granted the event with the abandoned owner mutex, names
// itself over the dead holder and releases as usual: the lock is free after
// each call, and an older library's caller that follows has it at once.
TEST_F(LockGapsTest, CallAfterAPlainSetOverAStaleRecordLeavesTheLockFree)
{
    LeaveARecordOfAKilledHolder();
    if (HasFatalFailure())
        return;
    LockEvent lock;
    for (int round = 0; round < 3; ++round) {
        lock.Release();  // an older library's TestDriver, or its forced release
        int result = -1;
        const ULONGLONG waited = TimedRead(&result);
        const bool held = lock.IsHeld();
        std::printf("round %d: call after a plain set: %llu ms, result %d; lock held after it: %d\n", round,
                    waited, result, held);
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(held) << "the call's release did not free the lock";
    }
    // An older library's caller: it has no slices, only its 20 s time-out.
    const ULONGLONG start = NowMs();
    const bool took = lock.Take(3000);
    std::printf("plain taker after that: took %d after %llu ms\n", took, NowMs() - start);
    EXPECT_TRUE(took);
    lock.Release();
}

// The same stale name: a caller of this library that holds the lock after
// an older library's probe set it (its request held up at the device) is
// joined neither by the next waiter nor by a probe: it owns the owner
// mutex.
TEST_F(LockGapsTest, UnnamedHolderOverAStaleRecordIsNotJoinedByAWaiterOrAProbe)
{
    for (bool byProbe : {false, true}) {
        SCOPED_TRACE(byProbe ? "probe" : "waiter");
        LeaveARecordOfAKilledHolder();
        if (HasFatalFailure())
            return;
        LockEvent().Release();  // an older library's probe

        ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 3000));
        DWORD id = 0;
        quarn::UniqueHandle first = StartReader(&id);
        ASSERT_TRUE(first);
        ResumeThread(first.Get());
        ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 1; }, 5000));

        if (byProbe)
            EXPECT_EQ(Dll().TestDriver(), 200);
        int result = -1;
        const ULONGLONG waited = TimedRead(&result);
        const bool besideTheFirst = Stats().delayed_pending == 1;
        std::printf("%s over a stale record: second call %llu ms, result %d, the first still at the "
                    "device: %d\n",
                    byProbe ? "probe" : "waiter", waited, result, besideTheFirst);
        EXPECT_FALSE(besideTheFirst) << "a second holder ran beside the first";
        ASSERT_EQ(WaitForSingleObject(first.Get(), 10000), WAIT_OBJECT_0);
        if (LockEvent().IsHeld())
            LockEvent().Release();
    }
}

// Processes of this library whose threads call the exports without a
// pause (quarn_test_helper's hammer), killed (TerminateProcess) at random
// moments beside callers of this process, and a probe after each kill: the
// lock of a killed holder is handed on within moments, never after the
// time-out.
TEST_F(LockGapsTest, KilledCallerProcessesWithAProbeNeverCostTheTimeOut)
{
    char text[16] = {};
    const int rounds = GetEnvironmentVariableA("LOCK_GAPS_ROUNDS", text, sizeof(text)) ? std::atoi(text) : 20;
    quarntest::NamedEvent ready("hammer-ready");
    std::atomic<bool> going{true};
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t)
        callers.emplace_back([&] {
            while (going) {
                std::uint8_t value = 0;
                Dll().DoEEPROMRead2(4, &value);
            }
        });
    int stalls = 0;
    ULONGLONG longest = 0;
    srand(GetTickCount());
    for (int round = 0; round < rounds; ++round) {
        auto child = ChildProcess::Start("quarn_test_helper", {"run", "load", "quit", "hammer:4", "signal:" + ready.Name(),
                                                               "sleep:forever"});
        ASSERT_TRUE(child);
        ASSERT_TRUE(ready.Wait(20000)) << child->Output();
        Sleep(50 + rand() % 250);
        child->Kill();
        child->Wait(5000);
        const LONG64 word = Word();
        // A killed caller left its owner mutex abandoned (or, between letting
        // go of it and its set, its releasing mark): the probe, or the next
        // waiter, frees the lock.
        EXPECT_EQ(Dll().TestDriver(), 200);
        int result = -1;
        const ULONGLONG waited = TimedRead(&result);
        longest = std::max(longest, waited);
        if (waited > 1000) {
            ++stalls;
            std::printf("kill round %d: the next call took %llu ms (result %d); the word right after the "
                        "kill: generation %lu, mark %u, ticket %lu (child %lu)\n",
                        round, waited, result, static_cast<unsigned long>(quarn::GenerationOf(word)),
                        static_cast<unsigned>(quarn::MarkOf(word)), static_cast<unsigned long>(quarn::TicketOf(word)),
                        child->Id());
        }
    }
    going = false;
    for (auto& caller : callers)
        caller.join();
    std::printf("%d kills of a calling process: %d stalls over 1 s, longest next call %llu ms, boxes %d\n",
                rounds, stalls, longest, gBoxes.load());
    EXPECT_EQ(stalls, 0);
    EXPECT_EQ(gBoxes.load(), 0);
}

// A holder ended inside a request that the device holds up: its request is
// gone from the device before the next holder (which had the lock once the
// ended holder's mutex was abandoned) sends its own. Windows does not signal
// a thread's end before its synchronous requests are cancelled or done.
TEST_F(LockGapsTest, EndedHoldersRequestIsGoneBeforeTheNextHolderSends)
{
    for (bool wholeProcess : {false, true}) {
        SCOPED_TRACE(wholeProcess ? "process killed" : "thread ended");
        ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 5000));
        std::unique_ptr<ChildProcess> child;
        quarn::UniqueHandle thread;
        if (wholeProcess) {
            child = ChildProcess::Start("quarn_test_helper", {"run", "load", "quit", "read:4"});
            ASSERT_TRUE(child);
        } else {
            DWORD id = 0;
            thread = StartReader(&id);
            ASSERT_TRUE(thread);
            ResumeThread(thread.Get());
        }
        ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 1; }, 10000));
        if (wholeProcess) {
            child->Kill();
            child->Wait(5000);
        } else {
            ASSERT_TRUE(TerminateThread(thread.Get(), 0));
            ASSERT_EQ(WaitForSingleObject(thread.Get(), 5000), WAIT_OBJECT_0);
        }
        const unsigned long pendingAtEnd = Stats().delayed_pending;
        int result = -1;
        const ULONGLONG waited = TimedRead(&result);
        const unsigned long pendingAfterNext = Stats().delayed_pending;
        std::printf("%s: the ended holder's request at the device when it ended %lu, after the next "
                    "holder's call (%llu ms, result %d) %lu\n",
                    wholeProcess ? "process killed" : "thread ended", pendingAtEnd, waited, result,
                    pendingAfterNext);
        EXPECT_EQ(pendingAfterNext, 0u) << "the next holder's request ran beside the ended holder's";
        ASSERT_TRUE(Sim().ClearFault());
        ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 0; }, 10000));
    }
}

// A lock left taken by a holder that named nobody (an older library's, ended
// holding it) is free after a probe, also while a thread of this library
// waits for the lock, and after a waiting thread was ended (TerminateThread)
// in its wait.
std::unique_ptr<ChildProcess> PlainHolderThatEnds()
{
    quarntest::NamedEvent ready("lock-held");
    auto child = ChildProcess::Start("quarn_test_helper", {"hold-lock", ready.Name(), "exit"});
    if (!child || !ready.Wait(20000))
        return nullptr;
    child->Wait(10000);
    return child;
}

TEST_F(LockGapsTest, ProbeFreesAPlainHoldersLockAfterAWaiterWasEndedInItsWait)
{
    EndAWaiterInItsWait();
    if (HasFatalFailure())
        return;
    ASSERT_FALSE(LockEvent().IsHeld());

    auto plain = PlainHolderThatEnds();
    ASSERT_TRUE(plain);
    ASSERT_TRUE(LockEvent().IsHeld());
    EXPECT_EQ(Dll().TestDriver(), 200);
    const bool held = LockEvent().IsHeld();
    std::printf("a waiter ended in its wait, then a plain holder ended holding the lock: held after a "
                "probe %d\n",
                held);
    EXPECT_FALSE(held) << "the probe left the lock of a holder that no longer runs taken";
    if (held)
        LockEvent().Release();
}

// A waiter's time-out frees the lock by force only from a holder that held
// it all through the wait. Here an older library's holder keeps the lock
// for most of two callers' waits; the holder that has it next (one of them,
// or one of two callers that call on) is named, runs, and is held up by the
// device past their time-outs. A time-out that freed its lock then would
// let a caller that calls on send beside it: two requests at the device at
// once.
TEST_F(LockGapsTest, TimeOutLeavesALiveHolderThatTookTheLockDuringTheWaitAlone)
{
    constexpr ULONGLONG kLockTimeoutMs = 20000;
    constexpr ULONGLONG kPlainHoldMs = kLockTimeoutMs - 1500;
    constexpr unsigned long kHeldRequestMs = 3000;  // from the plain release to well past the time-outs
    quarntest::InFlightCounter counting(Library().Module());
    ASSERT_TRUE(counting.Applied());

    LockEvent plain;
    ASSERT_TRUE(plain.Take(5000));
    const ULONGLONG start = NowMs();
    // Each waiter's result, and whether the device still held the next
    // holder's request when the waiter's call returned.
    struct Waiter {
        std::atomic<int> result{-1};
        std::atomic<bool> heldAtReturn{false};
    } waiting[2];
    std::vector<std::thread> waiters;
    for (auto& w : waiting)
        waiters.emplace_back([&] {
            auto sim = quarnsim::SimControl::Open();
            std::uint8_t value = 0;
            w.result = Dll().DoEEPROMRead(4, &value);
            const auto stats = sim ? sim->Stats() : std::nullopt;
            w.heldAtReturn = stats && stats->delayed_pending == 1;
        });
    // The schedule of the case, not a wait for a condition: the plain holder
    // lets go 1.5 s before the waiters' time-outs.
    Sleep(static_cast<DWORD>(kPlainHoldMs - std::min(kPlainHoldMs, NowMs() - start)));
    // From here on the threads are joined whatever fails.
    EXPECT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, kHeldRequestMs));
    // Two callers more, calling on: whoever holds the lock next, one of
    // them is waiting when a time-out comes.
    std::atomic<bool> going{true};
    std::atomic<int> laterCalls{0};
    std::vector<std::thread> later;
    for (int t = 0; t < 2; ++t)
        later.emplace_back([&] {
            while (going) {
                std::uint8_t value = 0;
                Dll().DoEEPROMRead(4, &value);
                ++laterCalls;
            }
        });
    plain.Release();
    EXPECT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 1; }, 1000))
        << "nobody took the lock the plain holder let go";
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 0; }, kHeldRequestMs + 2000));
    EXPECT_TRUE(quarntest::WaitUntil([&] { return laterCalls.load() > 0; }, 5000));
    going = false;
    for (auto& thread : later)
        thread.join();

    int timedOutBesideHolder = 0;
    for (const auto& w : waiting)
        timedOutBesideHolder += w.result == 1 && w.heldAtReturn;
    std::printf("a live holder took the lock 1.5 s before two waiters' time-outs: results %d and %d, timed out "
                "while its request was held up %d; most requests at the device at once %d; boxes %d\n",
                waiting[0].result.load(), waiting[1].result.load(), timedOutBesideHolder, counting.Most(),
                gBoxes.load());
    EXPECT_GE(timedOutBesideHolder, 1) << "no waiter met its time-out while the holder was held up: no case";
    EXPECT_EQ(counting.Most(), 1) << "a time-out freed the lock under a live holder";
    EXPECT_GE(gBoxes.load(), 1);
    EXPECT_FALSE(LockEvent().IsHeld());
}

class LockGapsPumpTest : public LockGapsTest {
protected:
    bool KeepPump() const override { return true; }
};

TEST_F(LockGapsPumpTest, ProbeFreesAPlainHoldersLockWhileThePumpWaitsForIt)
{
    auto plain = PlainHolderThatEnds();
    ASSERT_TRUE(plain);
    Sleep(300);  // the pump's next drain now waits for the lock
    EXPECT_EQ(Dll().TestDriver(), 200);
    // The pump, which waited, may hold the lock for a drain now: the next
    // call has it within moments, not after the time-out.
    int result = -1;
    const ULONGLONG waited = TimedRead(&result);
    std::printf("a plain holder ended holding the lock while the pump runs: next call after a probe %llu ms\n",
                waited);
    EXPECT_EQ(result, 0);
    EXPECT_LT(waited, 1000u) << "the probe left the lock of a holder that no longer runs taken";
    EXPECT_EQ(gBoxes.load(), 0);
}

// What the platform does with the record's section when another object
// holds its name first.

}  // namespace
