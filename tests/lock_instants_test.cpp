// A holder of the lock ended at each instant of its take and its release:
// the next caller has the lock at once (well within 200 ms), with no error
// box and no probe run. The victim is a child process (quarn_lock_victim)
// whose imports of the library are patched so that it stands still exactly
// at the instant; it is ended there by TerminateProcess, or by
// TerminateThread with the next caller in its own process or in this one.
#include "tests/support/cases.h"
#include "tests/support/child_process.h"
#include "tests/support/import_patch.h"
#include "tests/support/quarn_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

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

class LockInstantsTest : public quarntest::QuarnTest, public ::testing::WithParamInterface<InstantCase> {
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

    // One DoEEPROMRead from this process: its time in ms.
    ULONGLONG TimedRead(int* result)
    {
        std::uint8_t value = 0;
        const ULONGLONG start = NowMs();
        *result = Dll().DoEEPROMRead(4, &value);
        return NowMs() - start;
    }

    std::unique_ptr<ImportPatch> box_;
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

}  // namespace
