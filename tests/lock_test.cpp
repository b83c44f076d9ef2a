// The access lock across real processes: a holder in another process that
// never releases, one that ended holding the lock, and the error box as the
// user sees it.
#include "tests/support/child_process.h"
#include "tests/support/import_patch.h"
#include "tests/support/lock_fakes.h"
#include "tests/support/quarn_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarntest::ChildProcess;
using quarntest::NamedEvent;
using quarntest::NowMs;
using quarntest::QuarnTest;
using quarntest::SimTest;

constexpr ULONGLONG kLockTimeoutMs = 20000;
// Well under the time-out: the lock was there to take.
constexpr ULONGLONG kAtOnceMs = 5000;
// How soon a waiter has a lock whose holder no longer runs.
constexpr ULONGLONG kGoneHolderMs = 200;
// How long the device holds up the request during which a holder is ended.
constexpr unsigned long kHeldRequestMs = 15000;

const char kBoxText[] = "\xCE\xD8\xC7\xC6\xED\x20\xE5\xE3\xD2\xE3\xC7\xE4\xED\x20\xCF\xD1"
                        "\x20\xC7\xD3\xCA\xDD\xC7\xCF\xE5\x20\xC7\xD2\x20\xDE\xDD\xE1";

std::unique_ptr<ChildProcess> StartHolder(bool thenExit = false)
{
    NamedEvent ready("lock-held");
    std::vector<std::string> args = {"hold-lock", ready.Name()};
    if (thenExit)
        args.push_back("exit");
    auto holder = ChildProcess::Start("quarn_test_helper", args);
    if (holder && !ready.Wait(20000)) {
        ADD_FAILURE() << "the holder did not take the lock: " << holder->Output();
        return nullptr;
    }
    return holder;
}

// MessageBoxA of quarn.dll: counted, and held on screen until released.
std::atomic<int> gBoxes{0};
HANDLE gBoxDismiss = nullptr;

int WINAPI CountingBox(HWND, LPCSTR, LPCSTR caption, UINT)
{
    gBoxes++;
    if (gBoxDismiss != nullptr)
        WaitForSingleObject(gBoxDismiss, 60000);
    return caption ? IDOK : IDCANCEL;
}

class LockTest : public QuarnTest {
protected:
    void SetUp() override
    {
        QuarnTest::SetUp();
        if (HasFatalFailure())
            return;
        box_ = std::make_unique<quarntest::ImportPatch>(Library().Module(), "user32.dll", "MessageBoxA",
                                                        reinterpret_cast<void*>(&CountingBox));
        ASSERT_TRUE(box_->Applied());
        gBoxes = 0;
        gBoxDismiss = nullptr;
    }
    void TearDown() override
    {
        box_.reset();
        QuarnTest::TearDown();
    }

    // Waits until the device holds a delayed request: its caller holds the lock.
    bool RequestHeldAtTheDevice()
    {
        return quarntest::WaitUntil([&] { return Stats().delayed_pending == 1; }, 10000);
    }

    std::unique_ptr<quarntest::ImportPatch> box_;
};

TEST_F(LockTest, HolderThatNeverReleasesCostsOneTimeOutThenTheLockIsFree)
{
    auto holder = StartHolder();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(Sim().EepromSet(4, 0x44));

    std::uint8_t value = 0;
    ULONGLONG start = NowMs();
    EXPECT_EQ(Dll().DoEEPROMRead(4, &value), 1);
    const ULONGLONG waited = NowMs() - start;
    EXPECT_GE(waited, kLockTimeoutMs - 100);
    EXPECT_EQ(gBoxes.load(), 1);
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(Requests().empty()) << "a timed-out call sent a request";

    start = NowMs();
    EXPECT_EQ(Dll().DoEEPROMRead(4, &value), 0);
    EXPECT_LT(NowMs() - start, kAtOnceMs) << "the forced release did not free the lock";
    EXPECT_EQ(value, 0x44);
    EXPECT_EQ(gBoxes.load(), 1);
}

TEST_F(LockTest, SecondTimeOutWhileTheBoxShowsReturnsWithoutASecondBox)
{
    quarn::UniqueHandle dismiss(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    gBoxDismiss = dismiss.Get();
    quarntest::LockEvent lock;
    ASSERT_TRUE(lock.Take(5000));  // held, and never released by its holder

    int firstResult = -1;
    std::thread first([&] { firstResult = Dll().DoEEPROMWrite(1, 1); });
    while (gBoxes.load() == 0 && firstResult == -1)
        Sleep(50);
    ASSERT_EQ(gBoxes.load(), 1);
    ASSERT_TRUE(lock.Take(kAtOnceMs)) << "the forced release left the lock taken";

    const ULONGLONG start = NowMs();
    std::uint8_t value = 0;
    EXPECT_EQ(Dll().DoEEPROMRead2(1, &value), 1000);
    const ULONGLONG waited = NowMs() - start;
    EXPECT_GE(waited, kLockTimeoutMs - 100);
    EXPECT_LT(waited, kLockTimeoutMs + kAtOnceMs) << "the second time-out waited for the box";
    EXPECT_EQ(gBoxes.load(), 1) << "a second box while the first still shows";
    EXPECT_EQ(firstResult, -1) << "the first caller returned before its box was dismissed";

    SetEvent(dismiss.Get());
    first.join();
    EXPECT_EQ(firstResult, 1);
    EXPECT_FALSE(lock.IsHeld());
}

TEST_F(LockTest, SuccessfulProbeFreesALockLeftByAnEndedHolder)
{
    auto holder = StartHolder(true);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->Wait(10000));
    quarntest::LockEvent lock;
    ASSERT_TRUE(lock.IsHeld()) << "the lock should outlive its holder";

    EXPECT_EQ(Dll().TestDriver(), 200);
    const ULONGLONG start = NowMs();
    std::uint8_t port = 0;
    EXPECT_EQ(Dll().DoGetInDataPort(&port), 0);
    EXPECT_LT(NowMs() - start, kAtOnceMs);
    EXPECT_EQ(gBoxes.load(), 0);
}

// ---- Holders that no longer run ------------------------------------------------

// A thread of this process that calls DoEEPROMRead and is held up inside
// its request (the device delays the answer) while it holds the lock.
struct HeldCaller {
    static DWORD WINAPI Run(LPVOID exports)
    {
        std::uint8_t value;
        static_cast<const quarntest::QuarnExports*>(exports)->DoEEPROMRead(4, &value);
        return 0;
    }
    quarn::UniqueHandle thread;
};

TEST_F(LockTest, HolderEndedByTerminateThreadHandsTheLockOnAtOnce)
{
    ASSERT_TRUE(Sim().EepromSet(4, 0x44));
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, kHeldRequestMs));
    HeldCaller caller;
    caller.thread.Reset(CreateThread(nullptr, 0, HeldCaller::Run, const_cast<quarntest::QuarnExports*>(&Dll()), 0,
                                     nullptr));
    ASSERT_TRUE(caller.thread);
    ASSERT_TRUE(RequestHeldAtTheDevice());
    ASSERT_TRUE(quarntest::LockEvent().IsHeld());
    ASSERT_TRUE(TerminateThread(caller.thread.Get(), 0));
    ASSERT_EQ(WaitForSingleObject(caller.thread.Get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));

    const ULONGLONG start = NowMs();
    std::uint8_t value = 0;
    EXPECT_EQ(Dll().DoEEPROMRead(4, &value), 0);
    EXPECT_LT(NowMs() - start, kGoneHolderMs) << "the ended holder's lock was not taken over";
    EXPECT_EQ(value, 0x44);
    EXPECT_EQ(gBoxes.load(), 0);
}

TEST_F(LockTest, HolderKilledWithItsProcessHandsTheLockOnAtOnce)
{
    ASSERT_TRUE(Sim().EepromSet(4, 0x44));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, kHeldRequestMs));
        // The child stops its own pump first, so that its read meets the delay.
        auto child = ChildProcess::Start("quarn_test_helper", {"run", "load", "quit", "read:4"});
        ASSERT_TRUE(child);
        ASSERT_TRUE(RequestHeldAtTheDevice()) << child->Output();
        ASSERT_TRUE(quarntest::LockEvent().IsHeld());
        child->Kill();

        const ULONGLONG start = NowMs();
        std::uint8_t value = 0;
        EXPECT_EQ(Dll().DoEEPROMRead(4, &value), 0);
        EXPECT_LT(NowMs() - start, kGoneHolderMs) << "the killed holder's lock was not taken over";
        EXPECT_EQ(value, 0x44);
        EXPECT_EQ(gBoxes.load(), 0);
        ASSERT_TRUE(Sim().ClearFault());
        ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().delayed_pending == 0; }, kHeldRequestMs + 5000));
    }
}

// A probe frees only a lock whose holder no longer runs: a holder of this
// library that is at work keeps it, whoever probes.
TEST_F(LockTest, ProbeLeavesALiveHolderItsLock)
{
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 3000));
    HeldCaller caller;
    caller.thread.Reset(CreateThread(nullptr, 0, HeldCaller::Run, const_cast<quarntest::QuarnExports*>(&Dll()), 0,
                                     nullptr));
    ASSERT_TRUE(caller.thread);
    ASSERT_TRUE(RequestHeldAtTheDevice());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Dll().TestDriver(), 200);
    EXPECT_EQ(Stats().delayed_pending, 1u);
    EXPECT_TRUE(quarntest::LockEvent().IsHeld()) << "a probe freed the lock under a live holder";
    EXPECT_EQ(WaitForSingleObject(caller.thread.Get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(quarntest::LockEvent().IsHeld());
}

// Under a storm of probes, 16 callers still hold the lock one at a time:
// no two requests are ever at the device together.
TEST_F(LockTest, ProbeStormBesideSixteenCallersNeverMakesTwoHolders)
{
    quarntest::InFlightCounter counting(Library().Module());
    ASSERT_TRUE(counting.Applied());
    ASSERT_TRUE(Sim().EepromSet(4, 0x44));

    std::atomic<bool> going{true};
    std::atomic<int> wrong{0};
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            while (going) {
                std::uint8_t value = 0;
                wrong += Dll().DoEEPROMRead2(4, &value) != 0x44;
                ++calls;
            }
        });
    // About a thousand probes a second from each thread: under Wine a storm
    // of device opens much faster than that (two threads opening and closing
    // the device path without a pause, no library involved) starves the
    // device's other requests (27 calls of 16 callers in 3 s, against 3768
    // without it), which would leave nothing here to hold the lock.
    std::atomic<int> probes{0};
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (going) {
                wrong += Dll().TestDriver() != 200;
                ++probes;
                Sleep(1);
            }
        });
    Sleep(3000);
    going = false;
    for (auto& thread : threads)
        thread.join();

    EXPECT_GT(calls.load(), 100);
    EXPECT_GT(probes.load(), 100);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(counting.Most(), 1) << "two holders of the lock were at the device together";
    EXPECT_EQ(gBoxes.load(), 0);
}

// An older library takes and releases the plain event: it is kept out while
// this library holds the lock, as this library is kept out while it holds
// it (a dead one of its holders costs the time-out, as before).
TEST_F(LockTest, APlainEventTakerIsKeptOutWhileTheLibraryHoldsTheLock)
{
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_DELAY, 1, 3000));
    HeldCaller caller;
    caller.thread.Reset(CreateThread(nullptr, 0, HeldCaller::Run, const_cast<quarntest::QuarnExports*>(&Dll()), 0,
                                     nullptr));
    ASSERT_TRUE(caller.thread);
    ASSERT_TRUE(RequestHeldAtTheDevice());

    NamedEvent ready("lock-held");
    auto older = ChildProcess::Start("quarn_test_helper", {"hold-lock", ready.Name(), "exit"});
    ASSERT_TRUE(older);
    EXPECT_FALSE(ready.Wait(1000)) << "the plain taker got in beside the library's holder";
    ASSERT_EQ(WaitForSingleObject(caller.thread.Get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ready.Wait(5000)) << "the plain taker never had the lock once it was released";
    EXPECT_TRUE(older->Wait(10000));
    // It ended holding the lock and named no holder: a probe frees it.
    EXPECT_EQ(Dll().TestDriver(), 200);
    EXPECT_FALSE(quarntest::LockEvent().IsHeld());
}

TEST_F(SimTest, LoadingTheLibraryLeavesAHeldLockHeld)
{
    auto holder = StartHolder();
    ASSERT_TRUE(holder);
    quarntest::QuarnLibrary library;
    ASSERT_TRUE(library);
    quarntest::LockEvent lock;
    EXPECT_TRUE(lock.IsHeld()) << "attach changed the state of an existing lock";
}

TEST_F(SimTest, LoadingTheLibraryFirstCreatesAFreeLock)
{
    quarntest::QuarnLibrary library;
    ASSERT_TRUE(library);
    quarn::UniqueHandle event(OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, quarn::kAccessLockName));
    ASSERT_TRUE(event) << "no lock named " << quarn::kAccessLockName;
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "not an auto-reset event";
    SetEvent(event.Get());
}

// The box as the user sees it: a real window on the display, found by its
// caption, with the text in the Arabic code page, dismissed with OK.
TEST_F(QuarnTest, ErrorBoxIsARealWindowThatTheUserDismisses)
{
    auto holder = StartHolder();
    ASSERT_TRUE(holder);

    std::atomic<int> result{-1};
    const ULONGLONG start = NowMs();
    std::thread caller([&] {
        std::uint8_t ports[4];
        result = Dll().DoGetInDataPorts(&ports[0], &ports[1], &ports[2], &ports[3]);
    });
    HWND box = quarntest::WaitForWindow("#32770", "Error", kLockTimeoutMs + 20000);
    const ULONGLONG shownAfter = NowMs() - start;
    char text[64] = {};
    if (box != nullptr) {
        GetDlgItemTextA(box, 0xFFFF, text, sizeof(text));
        Sleep(300);
        EXPECT_EQ(result.load(), -1) << "the call returned while its box was on screen";
        PostMessageA(box, WM_COMMAND, IDOK, 0);
    }
    caller.join();
    ASSERT_NE(box, nullptr) << "no error box appeared";
    EXPECT_GE(shownAfter, kLockTimeoutMs - 100);
    EXPECT_STREQ(text, kBoxText);
    EXPECT_STREQ(QUARN_ERROR_BOX_TEXT, kBoxText) << "quarn.h gives hosts another text";
    EXPECT_EQ(result.load(), 1);
}

}  // namespace
