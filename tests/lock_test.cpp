// The access lock across real processes: a holder in another process that
// never releases, one that ended holding the lock, and the error box as the
// user sees it.
#include "tests/support/child_process.h"
#include "tests/support/import_patch.h"
#include "tests/support/quarn_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

using quarntest::ChildProcess;
using quarntest::NamedEvent;
using quarntest::NowMs;
using quarntest::QuarnTest;
using quarntest::SimTest;

constexpr ULONGLONG kLockTimeoutMs = 20000;
// Well under the time-out: the lock was there to take.
constexpr ULONGLONG kAtOnceMs = 5000;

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
    quarn::UniqueHandle event(OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, quarntest::kAccessLockName));
    ASSERT_TRUE(event) << "no lock named " << quarntest::kAccessLockName;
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
    EXPECT_EQ(result.load(), 1);
}

}  // namespace
