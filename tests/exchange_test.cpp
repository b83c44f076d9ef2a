// The request exchange and the access lock as the library uses the
// platform: quarn.dll's imports are replaced in this process so that a test
// can script each DeviceIoControl answer, make a wait time out or fail, and
// capture what MessageBoxA receives.
//
// Only threads that install a script see the fakes; every other call passes
// through to the platform.
#include "tests/support/cases.h"
#include "tests/support/import_patch.h"
#include "tests/support/patching.h"
#include "tests/support/quarn_fixture.h"

#include <gtest/gtest.h>
#include <x86intrin.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarntest::ImportPatch;
using quarntest::QuarnTest;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kPoison = 0xA5;

// One scripted answer of DeviceIoControl.
struct Answer {
    BOOL result;
    std::optional<DWORD> count;  // written to bytes-returned; empty: left as it was
    Bytes reply = {};            // written to the output buffer
    DWORD error = ERROR_GEN_FAILURE;  // the last error of a failing call
};

struct Script {
    std::vector<Answer> answers;
    bool failOpen = false;
    DWORD lockWait = WAIT_OBJECT_0;      // what waiting for the lock returns
    bool letIn = false;                  // the lock is had at once, held or not (as after a forced release)
    HANDLE replied = nullptr;            // set once the reply is written
    HANDLE holdAfterReply = nullptr;     // an event to wait for once the reply is written
    std::atomic<int>* boxBarrier = nullptr;  // threads still to arrive before the box check
    std::atomic<unsigned long long>* boxRelease = nullptr;  // when they all go on
    DWORD boxShowsMs = 0;

    // What the library asked.
    int deviceIoControlCalls = 0;
    std::vector<DWORD> outputSizes;
    std::vector<Bytes> packets;
    HANDLE device = INVALID_HANDLE_VALUE;
    int deviceCloses = 0;
    int otherCloses = 0;
};

thread_local Script* tScript = nullptr;
// A scripted time-out lets the time it waited pass on the clock of the
// thread, so that the lock's 20 s deadline is met at once.
thread_local ULONGLONG tClockAheadMs = 0;
thread_local ULONGLONG tClockBase = 0;

struct BoxCall {
    HWND owner;
    std::string text;
    std::string caption;
    UINT style;
};
std::atomic<int> gBoxes{0};
std::mutex gBoxMutex;
std::vector<BoxCall> gBoxCalls;

ImportPatch* gCreateFile = nullptr;
ImportPatch* gDeviceIoControl = nullptr;
ImportPatch* gCloseHandle = nullptr;
ImportPatch* gWait = nullptr;
ImportPatch* gSetEvent = nullptr;
ImportPatch* gTickCount = nullptr;

HANDLE WINAPI FakeCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile)
{
    if (tScript != nullptr && tScript->failOpen) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = gCreateFile->Original<decltype(CreateFileA)>()(path, access, share, security, disposition, flags,
                                                                   templateFile);
    if (tScript != nullptr)
        tScript->device = handle;
    return handle;
}

BOOL WINAPI FakeDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                LPDWORD returned, LPOVERLAPPED overlapped)
{
    Script* s = tScript;
    if (s == nullptr)
        return gDeviceIoControl->Original<decltype(DeviceIoControl)>()(device, code, in, inSize, out, outSize,
                                                                       returned, overlapped);
    const int call = s->deviceIoControlCalls++;
    s->outputSizes.push_back(outSize);
    s->packets.emplace_back(static_cast<std::uint8_t*>(in), static_cast<std::uint8_t*>(in) + inSize);
    const Answer answer = call < static_cast<int>(s->answers.size()) ? s->answers[call] : Answer{TRUE, 0};
    std::memcpy(out, answer.reply.data(), std::min<std::size_t>(answer.reply.size(), outSize));
    if (answer.count)
        *returned = *answer.count;
    if (s->replied != nullptr)
        SetEvent(s->replied);
    if (s->holdAfterReply != nullptr)
        WaitForSingleObject(s->holdAfterReply, 30000);
    SetLastError(answer.result ? 0 : answer.error);
    return answer.result;
}

BOOL WINAPI FakeCloseHandle(HANDLE handle)
{
    if (tScript != nullptr)
        (handle == tScript->device ? tScript->deviceCloses : tScript->otherCloses)++;
    return gCloseHandle->Original<decltype(CloseHandle)>()(handle);
}

DWORD WINAPI FakeWaitForSingleObject(HANDLE handle, DWORD timeout)
{
    if (tScript != nullptr && tScript->letIn)
        return WAIT_OBJECT_0;
    if (tScript == nullptr || tScript->lockWait == WAIT_OBJECT_0)
        return gWait->Original<decltype(WaitForSingleObject)>()(handle, timeout);
    if (tScript->lockWait == WAIT_FAILED)
        SetLastError(ERROR_INVALID_HANDLE);
    if (tScript->lockWait == WAIT_TIMEOUT)
        tClockAheadMs += timeout;
    return tScript->lockWait;
}

// The lock's wait: the event and the owner mutex in one wait-all, scripted
// as the single waits are.
ImportPatch* gWaitMany = nullptr;

DWORD WINAPI FakeWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD timeout)
{
    if (tScript != nullptr && tScript->letIn)
        return WAIT_OBJECT_0;
    if (tScript == nullptr || tScript->lockWait == WAIT_OBJECT_0)
        return gWaitMany->Original<decltype(WaitForMultipleObjects)>()(count, handles, all, timeout);
    if (tScript->lockWait == WAIT_FAILED)
        SetLastError(ERROR_INVALID_HANDLE);
    if (tScript->lockWait == WAIT_TIMEOUT)
        tClockAheadMs += timeout;
    return tScript->lockWait;
}

// Threads that time out together leave their wait together, so that they
// meet at the box check right after it: the look at the clock that finds
// the deadline passed waits until all have arrived, then for one moment of
// the processors' shared time-stamp counter.
thread_local bool tMetAtTheDeadline = false;

void MeetAtTheDeadline(Script& s)
{
    std::atomic<unsigned long long>& release = *s.boxRelease;
    if (s.boxBarrier->fetch_sub(1) == 1)
        release = __rdtsc() + 2000000;
    while (release.load() == 0)
        YieldProcessor();
    const unsigned long long at = release.load();
    while (__rdtsc() < at) {
    }
}

ULONGLONG WINAPI FakeGetTickCount64()
{
    if (tScript != nullptr && tScript->boxBarrier != nullptr && tClockAheadMs >= 20000 && !tMetAtTheDeadline) {
        tMetAtTheDeadline = true;
        MeetAtTheDeadline(*tScript);
    }
    // The clock of a scripted thread stands still but for its waits, so that
    // its deadline comes exactly after 20 s of them.
    if (tScript != nullptr) {
        if (tClockBase == 0)
            tClockBase = gTickCount->Original<decltype(GetTickCount64)>()();
        return tClockBase + tClockAheadMs;
    }
    return gTickCount->Original<decltype(GetTickCount64)>()();
}

BOOL WINAPI FakeSetEvent(HANDLE event)
{
    return gSetEvent->Original<decltype(SetEvent)>()(event);
}

int WINAPI FakeMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style)
{
    gBoxes++;
    {
        std::lock_guard<std::mutex> hold(gBoxMutex);
        gBoxCalls.push_back({owner, text ? text : "", caption ? caption : "", style});
    }
    Sleep(tScript != nullptr ? tScript->boxShowsMs : 0);
    return IDOK;
}

// Replaces quarn.dll's imports for the length of a test.
class ExchangeTest : public QuarnTest {
protected:
    void SetUp() override
    {
        QuarnTest::SetUp();
        if (HasFatalFailure())
            return;
        HMODULE dll = Library().Module();
        patches_.push_back(quarntest::PatchImport(dll, "kernel32.dll", "CreateFileA", &FakeCreateFileA, &gCreateFile));
        patches_.push_back(quarntest::PatchImport(dll, "kernel32.dll", "DeviceIoControl", &FakeDeviceIoControl, &gDeviceIoControl));
        patches_.push_back(quarntest::PatchImport(dll, "kernel32.dll", "CloseHandle", &FakeCloseHandle, &gCloseHandle));
        patches_.push_back(quarntest::PatchImport(dll, "kernel32.dll", "WaitForSingleObject", &FakeWaitForSingleObject, &gWait));
        patches_.push_back(quarntest::PatchImport(dll, "kernel32.dll", "WaitForMultipleObjects", &FakeWaitForMultipleObjects, &gWaitMany));
        patches_.push_back(quarntest::PatchImport(dll, "kernel32.dll", "SetEvent", &FakeSetEvent, &gSetEvent));
        patches_.push_back(quarntest::PatchImport(dll, "kernel32.dll", "GetTickCount64", &FakeGetTickCount64, &gTickCount));
        patches_.push_back(quarntest::PatchImport(dll, "user32.dll", "MessageBoxA", &FakeMessageBoxA, nullptr));
        for (const auto& patch : patches_)
            ASSERT_TRUE(patch->Applied());
        gBoxes = 0;
        gBoxCalls.clear();
    }

    void TearDown() override
    {
        tScript = nullptr;
        patches_.clear();  // before the library goes
        QuarnTest::TearDown();
    }

private:
    std::vector<std::unique_ptr<ImportPatch>> patches_;
};

// ---- The attempt rule -------------------------------------------------------

struct AttemptCase {
    const char* name;
    std::vector<Answer> answers;
    int calls;
    int result;  // of DoEEPROMRead
    std::uint8_t value;
};

QUARN_CASE_PRINTS_ITS_NAME(AttemptCase)

class Attempts : public ExchangeTest, public testing::WithParamInterface<AttemptCase> {};

// Only a success that brought no bytes is tried again. A failing call ends
// the attempts, whatever it left in bytes-returned (Wine writes 0 there,
// Windows may leave it as it was): both come out the same. A cancelled
// request (a stop cancels the pump's) is a failure like any other.
TEST_P(Attempts, RetryOnlyEmptySuccessesAndCloseOnce)
{
    const AttemptCase& c = GetParam();
    SCOPED_TRACE(c.name);
    Script script;
    script.answers = c.answers;
    tScript = &script;
    std::uint8_t value = kPoison;
    const int result = Dll().DoEEPROMRead(0x0102, &value);
    tScript = nullptr;

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(script.deviceIoControlCalls, c.calls);
    EXPECT_EQ(script.outputSizes, std::vector<DWORD>(c.calls, 1)) << "each attempt offers the same room";
    EXPECT_EQ(script.packets, std::vector<Bytes>(c.calls, Bytes{8, 2, 1, 0, 0}));
    EXPECT_EQ(script.deviceCloses, 1);
}

const AttemptCase kAttemptCases[] = {
    {"three_empty_successes", {{TRUE, 0}, {TRUE, 0}, {TRUE, 0}}, 3, 1, kPoison},
    {"empty_then_one_byte", {{TRUE, 0}, {TRUE, 1, {0x5C}}}, 2, 0, 0x5C},
    {"two_empty_then_one_byte", {{TRUE, 0}, {TRUE, 0}, {TRUE, 1, {0x5D}}}, 3, 0, 0x5D},
    {"failure_without_a_count", {{FALSE, std::nullopt}}, 1, 1, kPoison},
    {"failure_with_a_count", {{FALSE, 1, {0x77}}}, 1, 1, kPoison},
    {"failure_writing_zero", {{FALSE, 0}, {TRUE, 1, {0x5E}}}, 1, 1, kPoison},
    {"cancelled", {{FALSE, 0, {}, ERROR_OPERATION_ABORTED}, {TRUE, 1, {0x5F}}}, 1, 1, kPoison},
    {"cancelled_leaving_the_count", {{FALSE, std::nullopt, {}, ERROR_OPERATION_ABORTED}, {TRUE, 1, {0x5F}}}, 1, 1,
     kPoison},
    {"empty_then_failure", {{TRUE, 0}, {FALSE, std::nullopt}, {TRUE, 1, {0x60}}}, 2, 1, kPoison},
};

INSTANTIATE_TEST_SUITE_P(Exchange, Attempts, testing::ValuesIn(kAttemptCases),
                         quarntest::CaseName());

TEST_F(ExchangeTest, PortsAskForThreeAndTakeAShortReply)
{
    Script script;
    script.answers = {{TRUE, 2, {0x0A, 0x0B}}};
    tScript = &script;
    Bytes b(4, kPoison);
    EXPECT_EQ(Dll().DoGetInDataPorts(&b[0], &b[1], &b[2], &b[3]), 0);
    tScript = nullptr;
    EXPECT_EQ(script.outputSizes, std::vector<DWORD>{3});
    EXPECT_EQ(b, (Bytes{0x0A, 0x0B, kPoison, 3}));
}

TEST_F(ExchangeTest, FailedOpenSendsNothingAndClosesNothing)
{
    Script script;
    script.failOpen = true;
    tScript = &script;
    std::uint8_t value = kPoison;
    EXPECT_EQ(Dll().DoEEPROMRead(1, &value), 1);
    EXPECT_EQ(Dll().DoEEPROMWrite(1, 2), 1);
    EXPECT_EQ(Dll().DoEEPROMRead2(1, &value), 1000);
    EXPECT_EQ(Dll().TestDriver(), 100);
    tScript = nullptr;
    EXPECT_EQ(script.deviceIoControlCalls, 0);
    EXPECT_EQ(script.deviceCloses + script.otherCloses, 0);
    EXPECT_EQ(value, kPoison);
}

// ---- The lock's failures and the error box ----------------------------------

TEST_F(ExchangeTest, LockTimeOutShowsTheBoxAndSendsNothing)
{
    Script script;
    script.lockWait = WAIT_TIMEOUT;
    tScript = &script;
    std::uint8_t value = kPoison;
    EXPECT_EQ(Dll().DoEEPROMRead2(1, &value), 1000);
    tScript = nullptr;

    EXPECT_EQ(script.deviceIoControlCalls, 0);
    EXPECT_EQ(value, kPoison);
    ASSERT_EQ(gBoxCalls.size(), 1u);
    const BoxCall& box = gBoxCalls[0];
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.text, "\xCE\xD8\xC7\xC6\xED\x20\xE5\xE3\xD2\xE3\xC7\xE4\xED\x20\xCF\xD1"
                        "\x20\xC7\xD3\xCA\xDD\xC7\xCF\xE5\x20\xC7\xD2\x20\xDE\xDD\xE1");
    EXPECT_EQ(box.text.size(), 31u);
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.style, 0x42010u);
}

TEST_F(ExchangeTest, FailedLockWaitFailsWithoutRequestOrBox)
{
    Script script;
    script.lockWait = WAIT_FAILED;
    tScript = &script;
    Bytes b(4, kPoison);
    EXPECT_EQ(Dll().DoEEPROMRead(1, &b[0]), 1);
    EXPECT_EQ(Dll().DoEEPROMRead2(1, &b[0]), 1000);
    EXPECT_EQ(Dll().DoEEPROMWrite(1, 1), 1);
    EXPECT_EQ(Dll().DoGetInDataPorts(&b[0], &b[1], &b[2], &b[3]), 1);
    tScript = nullptr;
    EXPECT_EQ(script.deviceIoControlCalls, 0) << "a request went out without the lock";
    EXPECT_EQ(gBoxes.load(), 0);
    EXPECT_EQ(b, Bytes(4, kPoison));
}

TEST_F(ExchangeTest, ThreadsTimingOutTogetherShowOneBox)
{
    constexpr int kThreads = 12;
    for (int round = 0; round < 50; ++round) {
        gBoxes = 0;
        gBoxCalls.clear();
        std::atomic<int> barrier{kThreads};
        std::atomic<unsigned long long> release{0};
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                Script script;
                script.lockWait = WAIT_TIMEOUT;
                script.boxBarrier = &barrier;
                script.boxRelease = &release;
                script.boxShowsMs = 300;  // long beside the one forced release that a thread makes first
                tScript = &script;
                tClockAheadMs = 0;
                tMetAtTheDeadline = false;
                std::uint8_t value;
                failures += Dll().DoEEPROMRead(1, &value) == 1;
                tScript = nullptr;
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(failures.load(), kThreads);
        ASSERT_EQ(gBoxes.load(), 1) << "round " << round << ": threads that timed out together showed several boxes";
    }
}

// ---- Two requests of one process ------------------------------------------

// A second request that starts while a first is still inside the exchange
// (here let in as a forced release after a time-out, or an older library's
// probe, would let it in) must not touch the first one's reply or handle.
TEST_F(ExchangeTest, ConcurrentRequestsKeepTheirOwnReplies)
{
    quarn::UniqueHandle releaseFirst(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    quarn::UniqueHandle firstAnswered(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Script first;
    first.answers = {{TRUE, 1, {0xAA}}};
    first.replied = firstAnswered.Get();
    first.holdAfterReply = releaseFirst.Get();

    std::uint8_t firstValue = kPoison;
    int firstResult = -1;
    std::thread firstThread([&] {
        tScript = &first;
        // The reply is written, then the exchange is held up inside
        // DeviceIoControl until the second request is done.
        firstResult = Dll().DoEEPROMRead(1, &firstValue);
        tScript = nullptr;
    });
    if (WaitForSingleObject(firstAnswered.Get(), 10000) != WAIT_OBJECT_0) {
        SetEvent(releaseFirst.Get());
        firstThread.join();
        FAIL() << "the first request never reached the device";
    }

    Script second;
    second.answers = {{TRUE, 1, {0xBB}}};
    second.letIn = true;
    tScript = &second;
    std::uint8_t secondValue = kPoison;
    EXPECT_EQ(Dll().DoEEPROMRead(2, &secondValue), 0);
    tScript = nullptr;

    SetEvent(releaseFirst.Get());
    firstThread.join();
    EXPECT_EQ(secondValue, 0xBB);
    EXPECT_EQ(firstResult, 0);
    EXPECT_EQ(firstValue, 0xAA) << "the first request took the second one's reply";
    EXPECT_NE(first.device, second.device);
    EXPECT_EQ(first.deviceCloses, 1) << "the first request did not close its own handle";
    EXPECT_EQ(second.deviceCloses, 1);
}


// ---- Why a call failed: the thread's last error -------------------------------

enum class Call { kRead, kRead2, kWrite, kPorts, kPort, kProbe, kReadNull, kRead2Null, kPortsNullMask };

int Make(const quarntest::QuarnExports& dll, Call call)
{
    std::uint8_t b[4] = {kPoison, kPoison, kPoison, kPoison};
    switch (call) {
    case Call::kRead: return dll.DoEEPROMRead(1, &b[0]);
    case Call::kRead2: return dll.DoEEPROMRead2(1, &b[0]);
    case Call::kWrite: return dll.DoEEPROMWrite(1, 1);
    case Call::kPorts: return dll.DoGetInDataPorts(&b[0], &b[1], &b[2], &b[3]);
    case Call::kPort: return dll.DoGetInDataPort(&b[0]);
    case Call::kProbe: return dll.TestDriver();
    case Call::kReadNull: return dll.DoEEPROMRead(1, nullptr);
    case Call::kRead2Null: return dll.DoEEPROMRead2(1, nullptr);
    case Call::kPortsNullMask: return dll.DoGetInDataPorts(&b[0], &b[1], &b[2], nullptr);
    }
    return -1;
}

struct LastErrorCase {
    const char* name;
    Call call;
    std::vector<Answer> answers;
    bool failOpen;
    DWORD lockWait;
    int result;
    DWORD lastError;
};

QUARN_CASE_PRINTS_ITS_NAME(LastErrorCase)

class LastError : public ExchangeTest, public testing::WithParamInterface<LastErrorCase> {};

// Every failure leaves its cause in the thread's last error, whatever the
// clean-up after it (closing the device, releasing the lock, the box) did;
// the result is the one the call has always given.
TEST_P(LastError, NamesTheCauseOfEveryFailure)
{
    const LastErrorCase& c = GetParam();
    Script script;
    script.answers = c.answers;
    script.failOpen = c.failOpen;
    script.lockWait = c.lockWait;
    tScript = &script;
    SetLastError(0xDEADBEEF);
    const int result = Make(Dll(), c.call);
    const DWORD error = GetLastError();
    tScript = nullptr;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(error, c.lastError);
}

const LastErrorCase kLastErrorCases[] = {
    {"null_value", Call::kReadNull, {}, false, WAIT_OBJECT_0, 1, ERROR_INVALID_PARAMETER},
    {"null_value_read2", Call::kRead2Null, {}, false, WAIT_OBJECT_0, 1000, ERROR_INVALID_PARAMETER},
    {"null_port_mask", Call::kPortsNullMask, {}, false, WAIT_OBJECT_0, 1, ERROR_INVALID_PARAMETER},
    {"lock_time_out", Call::kRead, {}, false, WAIT_TIMEOUT, 1, ERROR_TIMEOUT},
    {"lock_time_out_read2", Call::kRead2, {}, false, WAIT_TIMEOUT, 1000, ERROR_TIMEOUT},
    {"lock_wait_failed", Call::kWrite, {}, false, WAIT_FAILED, 1, ERROR_INVALID_HANDLE},
    {"device_not_opened", Call::kPorts, {}, true, WAIT_OBJECT_0, 1, ERROR_FILE_NOT_FOUND},
    {"probe_not_opened", Call::kProbe, {}, true, WAIT_OBJECT_0, 100, ERROR_FILE_NOT_FOUND},
    {"request_failed", Call::kRead, {{FALSE, std::nullopt}}, false, WAIT_OBJECT_0, 1, ERROR_GEN_FAILURE},
    {"request_failed_io_device", Call::kWrite, {{FALSE, 0, {}, ERROR_IO_DEVICE}}, false, WAIT_OBJECT_0, 1,
     ERROR_IO_DEVICE},
    {"request_cancelled", Call::kPort, {{FALSE, 0, {}, ERROR_OPERATION_ABORTED}}, false, WAIT_OBJECT_0, 1,
     ERROR_OPERATION_ABORTED},
    {"no_reply_bytes", Call::kRead2, {{TRUE, 0}, {TRUE, 0}, {TRUE, 0}}, false, WAIT_OBJECT_0, 1000,
     ERROR_INVALID_DATA},
};

INSTANTIATE_TEST_SUITE_P(Exchange, LastError, testing::ValuesIn(kLastErrorCases),
                         quarntest::CaseName());

// The same causes from the simulated device itself: unplugged, and a
// request it fails.
TEST_F(ExchangeTest, TheDevicesOwnFailuresNameTheirCause)
{
    std::uint8_t value = kPoison;
    ASSERT_TRUE(Sim().SetPlugged(false));
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(Dll().DoEEPROMRead(1, &value), 1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "unplugged";
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(Dll().TestDriver(), 100);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "unplugged, probed";
    ASSERT_TRUE(Sim().SetPlugged(true));

    ASSERT_TRUE(Sim().Fault(SIM_FAULT_FAIL, 1));
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(Dll().DoEEPROMWrite(1, 2), 1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE)) << "a request the device failed";
    ASSERT_TRUE(Sim().Fault(SIM_FAULT_EMPTY, 3));
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(Dll().DoEEPROMRead2(1, &value), 1000);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA)) << "three answers with no bytes";
    EXPECT_EQ(value, kPoison);
}

}  // namespace
