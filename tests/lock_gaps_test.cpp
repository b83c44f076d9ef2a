// The access lock's gaps: the moments in which the lock is held and no
// holder is named (between a take and its record, while naming, between a
// clear and its set), a record left by a killed holder, a lock stuck behind
// a holder that never lets go, and probes beside all of them. Where a case
// needs a thread to stand still at one exact point (as a busy machine would
// hold it there), the library's imports are intercepted in this process.
#include "tests/support/child_process.h"
#include "tests/support/import_patch.h"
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
constexpr char kRecordName[] = "KelvorinDLLEventHolderRecord";

std::atomic<int> gBoxes{0};
int WINAPI CountingBox(HWND, LPCSTR, LPCSTR, UINT)
{
    gBoxes++;
    return IDOK;
}

// ---- Interceptions ------------------------------------------------------------

// WaitForSingleObject of the library: when the victim's timed wait is
// satisfied (it has just taken the lock's event), it signals and then stands
// still for gGrantStallMs (INFINITE: until it is ended), as a thread that
// the scheduler does not run at once would.
std::atomic<DWORD> gGrantVictim{0};
std::atomic<DWORD> gGrantStallMs{0};
std::atomic<bool> gStallOver{false};
HANDLE gGranted = nullptr;
ImportPatch* gRealWait = nullptr;

DWORD WINAPI StallingWait(HANDLE handle, DWORD ms)
{
    const DWORD result = gRealWait->Original<decltype(WaitForSingleObject)>()(handle, ms);
    if (result == WAIT_OBJECT_0 && ms != 0 && GetCurrentThreadId() == gGrantVictim.load()) {
        gGrantVictim = 0;
        gStallOver = false;
        SetEvent(gGranted);
        Sleep(gGrantStallMs.load());
        gStallOver = true;
    }
    return result;
}

// DeviceIoControl of the library: counts the requests at the device at once.
std::atomic<int> gInFlight{0};
std::atomic<int> gMostInFlight{0};
ImportPatch* gRealDeviceIoControl = nullptr;

BOOL WINAPI CountingDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                    LPDWORD returned, LPOVERLAPPED overlapped)
{
    const int now = ++gInFlight;
    for (int most = gMostInFlight.load(); now > most && !gMostInFlight.compare_exchange_weak(most, now);) {
    }
    Sleep(1);
    const BOOL result = gRealDeviceIoControl->Original<decltype(DeviceIoControl)>()(device, code, in, inSize, out,
                                                                                    outSize, returned, overlapped);
    --gInFlight;
    return result;
}

DWORD WINAPI ReadOnce(LPVOID exports)
{
    std::uint8_t value = 0;
    return static_cast<const quarntest::QuarnExports*>(exports)->DoEEPROMRead(4, &value);
}

class LockGapsTest : public QuarnTest {
protected:
    // The holder record's words, as the library lays them out (version,
    // tickets issued, ticket, process id, thread id, creation time).
    const LONG* RecordWords()
    {
        if (!recordView_) {
            recordMapping_.Reset(OpenFileMappingA(FILE_MAP_READ, FALSE, kRecordName));
            if (recordMapping_)
                recordView_ = static_cast<const LONG*>(MapViewOfFile(recordMapping_.Get(), FILE_MAP_READ, 0, 0, 64));
        }
        return recordView_;
    }
    quarn::UniqueHandle recordMapping_;
    const LONG* recordView_ = nullptr;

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
        gGranted = signal_.Get();
        ASSERT_TRUE(Sim().EepromSet(4, 0x44));
    }
    void TearDown() override
    {
        gGrantVictim = 0;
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

    std::unique_ptr<ImportPatch> box_;
    quarn::UniqueHandle signal_;
};




// A waiter's time-out frees the lock only if the record shows the same
// ticket as at its first slice. A waiter that began behind a holder that
// then released normally, after which another holder took the lock and
// never lets go (an older library's, or one that is frozen), sees a changed
// record at its time-out: it frees nothing, and the lock costs the next
// waiter a second time-out.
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
    ASSERT_EQ(WaitForSingleObject(holder.Get(), 5000), WAIT_OBJECT_0);
}

// A probe that finds the lock held and the record empty frees it after its
// 5 ms second look. A holder of this library that has taken the event but
// has not yet run (a busy machine) is freed under: two holders.
TEST_F(LockGapsTest, ProbeNeverFreesAHolderThatHasNotRunSinceItsTake)
{
    ImportPatch wait(Library().Module(), "kernel32.dll", "WaitForSingleObject",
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
    ImportPatch counting(Library().Module(), "kernel32.dll", "DeviceIoControl",
                         reinterpret_cast<void*>(&CountingDeviceIoControl));
    ASSERT_TRUE(counting.Applied());
    gRealDeviceIoControl = &counting;
    gInFlight = 0;
    gMostInFlight = 0;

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
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (going) {
                wrong += Dll().TestDriver() != 200;
                ++probes;
            }
        });
    const ULONGLONG end = NowMs() + seconds * 1000ULL;
    int last = 0;
    while (NowMs() < end) {
        Sleep(50);
        if (gMostInFlight.load() > 1 && last == 0)
            last = 1, twice++;
    }
    going = false;
    for (auto& thread : threads)
        thread.join();
    gRealDeviceIoControl = nullptr;
    std::printf("busy machine (%d hogs, %d s): %d calls, %d probes, most requests at once %d, boxes %d\n",
                hogs, seconds, calls.load(), probes.load(), gMostInFlight.load(), gBoxes.load());
    EXPECT_EQ(gMostInFlight.load(), 1) << "two holders of the lock were at the device together";
    EXPECT_EQ(wrong.load(), 0);
}

// An older library's probe (a plain SetEvent) frees the lock of a killed
// holder of this library, whose record stays. A caller of this library then
// takes the event and cannot name itself (the dead holder is named), so its
// release leaves the event unset: an older library's caller that follows
// waits for its time-out.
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

// The same stale record: a caller of this library that holds the event
// without a record (its request held up at the device) is taken over beside
// by the next waiter, which finds the dead holder named; and a probe frees
// it.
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

// A holder ended inside a request that the device holds up: its request is
// still at the device when the next holder (which took the lock over from
// it) sends its own. Windows does not signal a thread's end before its
// synchronous requests are cancelled or done.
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

}  // namespace
