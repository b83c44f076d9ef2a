// The ring's one writer across real processes: attaching, handing over on
// unload, taking over from a killed owner, a loading thread that ends, and a
// reader that follows the stream across changes of owner.
#include "sim/pattern.h"
#include "tests/support/child_process.h"
#include "tests/support/quarn_fixture.h"
#include "tests/support/ring_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

using quarntest::ChildProcess;
using quarntest::NamedEvent;
using quarntest::RingReader;
using quarntest::SimTest;
using Bytes = std::vector<std::uint8_t>;

Bytes Counting(std::size_t count, unsigned seed)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 29 + seed);
    return bytes;
}

// A child that runs the helper's steps; ready is set once it has loaded.
std::unique_ptr<ChildProcess> StartHost(const std::vector<std::string>& steps)
{
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), steps.begin(), steps.end());
    return ChildProcess::Start("quarn_test_helper", args);
}

bool Ready(NamedEvent& event, ChildProcess& child)
{
    if (event.Wait(20000))
        return true;
    ADD_FAILURE() << "the child did not get ready: " << child.Output();
    return false;
}

// A test's own view of the ring, which keeps the section alive between
// owners, as a reader program does.
class OwnershipTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        ring_ = RingReader::Create();
        ASSERT_TRUE(ring_);
    }

    // A child that loads the library and stays until killed.
    std::unique_ptr<ChildProcess> Host(const char* role, std::vector<std::string> after = {"sleep:forever"})
    {
        NamedEvent ready(role);
        std::vector<std::string> steps = {"load", "signal:" + ready.Name()};
        steps.insert(steps.end(), after.begin(), after.end());
        auto child = StartHost(steps);
        if (!child || !Ready(ready, *child))
            return nullptr;
        return child;
    }

    // Feeds bytes and waits until the ring holds them after the position.
    void FeedAndExpect(const Bytes& bytes, long from)
    {
        ASSERT_TRUE(Sim().Feed(bytes));
        const long to = static_cast<long>((from + bytes.size()) % quarn::RingSize);
        ASSERT_TRUE(ring_.WaitForPosition(to, 5000)) << "position " << ring_.Position() << ", wanted " << to;
        EXPECT_EQ(ring_.Between(from, to), bytes);
    }

    RingReader ring_;
};

TEST_F(OwnershipTest, SecondProcessAttachesWithoutTouchingTheSection)
{
    auto owner = Host("owner");
    ASSERT_TRUE(owner);
    FeedAndExpect(Counting(300, 1), 0);
    const Bytes before = ring_.Snapshot();

    auto follower = Host("follower");
    ASSERT_TRUE(follower);
    Sleep(300);
    EXPECT_TRUE(ring_.Snapshot() == before) << "a second process's attach changed the section";
    FeedAndExpect(Counting(50, 2), 300);
}

TEST_F(OwnershipTest, OwnerUnloadsAndTheWaitingFollowerContinuesAtThePosition)
{
    NamedEvent unload("unload");
    NamedEvent unloaded("unloaded");
    auto owner = Host("owner", {"wait:" + unload.Name(), "unload", "signal:" + unloaded.Name(), "sleep:forever"});
    ASSERT_TRUE(owner);
    FeedAndExpect(Counting(1000, 3), 0);
    auto follower = Host("follower");
    ASSERT_TRUE(follower);

    unload.Set();
    ASSERT_TRUE(unloaded.Wait(10000)) << owner->Output();
    FeedAndExpect(Counting(500, 4), 1000);
    EXPECT_EQ(Stats().dropped, 0u);
}

TEST_F(OwnershipTest, KilledOwnerIsTakenOverByAFollower)
{
    auto owner = Host("owner");
    ASSERT_TRUE(owner);
    FeedAndExpect(Counting(700, 5), 0);
    auto follower = Host("follower");
    ASSERT_TRUE(follower);

    owner->Kill();
    ASSERT_TRUE(owner->Wait(10000));
    // A holder killed in the middle of a drain left the lock taken: the
    // follower's pump takes it over without help.
    FeedAndExpect(Counting(300, 6), 700);
}

// ---- Owners killed during a stream ------------------------------------------------

// Follows the ring's position every millisecond and keeps the longest time
// it stood still.
class StandstillWatch {
public:
    explicit StandstillWatch(const RingReader& ring) : ring_(ring), thread_([this] { Run(); }) {}
    ~StandstillWatch() { Stop(); }
    ULONGLONG Stop()
    {
        going_ = false;
        if (thread_.joinable())
            thread_.join();
        return longest_;
    }

private:
    void Run()
    {
        long last = ring_.Position();
        ULONGLONG since = quarntest::NowMs();
        while (going_) {
            const long now = ring_.Position();
            const ULONGLONG at = quarntest::NowMs();
            if (now != last) {
                longest_ = std::max(longest_, at - since);
                last = now;
                since = at;
            }
            Sleep(1);
        }
    }

    const RingReader& ring_;
    std::atomic<bool> going_{true};
    ULONGLONG longest_ = 0;
    std::thread thread_;
};

bool ErrorBoxShown()
{
    return FindWindowA("#32770", "Error") != nullptr;
}

class OwnerKilledDuringAStream : public OwnershipTest, public testing::WithParamInterface<unsigned long> {};

// The owner is killed by TerminateProcess in the middle of a stream: the
// follower takes over the ring and the lock the killed pump held, the ring
// moves again within a second, and at most the reply the killed pump had in
// flight is missing, beyond what the device itself dropped.
TEST_P(OwnerKilledDuringAStream, RingMovesAgainWithinASecondLosingAtMostOneReply)
{
    const unsigned long rate = GetParam();
    constexpr unsigned long kSeconds = 4;
    constexpr unsigned long kReplyBytes = 254;
    auto owner = Host("owner");
    ASSERT_TRUE(owner);
    auto follower = Host("follower");
    ASSERT_TRUE(follower);

    quarntest::RingCollector collector(ring_);
    ASSERT_TRUE(Sim().Stream(rate, kSeconds));
    StandstillWatch watch(ring_);
    Sleep(1000);
    const unsigned long killedNear = Stats().stream_position;
    owner->Kill();
    ASSERT_TRUE(owner->Wait(10000));
    ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().stream_rate == 0; }, (kSeconds + 5) * 1000));
    const ULONGLONG standstill = watch.Stop();
    ASSERT_TRUE(quarntest::StreamEndedAndPublished(Sim(), 3000)) << "the pump sent nothing after the stream";
    const Bytes got = collector.Finish();

    const SIM_STATS stats = Stats();
    const quarntest::StreamPlacement placement = quarntest::PlaceInStream(got, stats.stream_position);
    EXPECT_LT(standstill, 1000u) << "the ring stood still after the owner was killed";
    EXPECT_EQ(placement.misplaced, 0u);
    EXPECT_LE(placement.missing, stats.dropped + kReplyBytes)
        << "missing " << placement.missing << " of " << stats.stream_position << ", device dropped " << stats.dropped
        << "; gaps at stream offset+count:" << placement.gaps << "; killed near offset " << killedNear;
    EXPECT_FALSE(ErrorBoxShown());
}

INSTANTIATE_TEST_SUITE_P(Ownership, OwnerKilledDuringAStream, testing::Values(5000ul, 11520ul, 100000ul),
                         [](const auto& info) { return std::to_string(info.param) + "_bytes_a_second"; });

// Owners killed every 0.3 to 1 s while the stream goes on: each kill hands
// the ring and the lock on, and the ring keeps moving.
TEST_F(OwnershipTest, OwnersKilledOneAfterAnotherLeaveTheRingMoving)
{
    std::vector<std::unique_ptr<ChildProcess>> hosts;
    for (int i = 0; i < 3; ++i) {
        hosts.push_back(Host(("host-" + std::to_string(i)).c_str()));
        ASSERT_TRUE(hosts.back());
    }
    constexpr unsigned long kSeconds = 10;
    ASSERT_TRUE(Sim().Stream(11520, kSeconds));
    StandstillWatch watch(ring_);
    std::srand(static_cast<unsigned>(GetTickCount()));
    int kills = 0;
    const ULONGLONG end = quarntest::NowMs() + (kSeconds - 2) * 1000;
    for (int next = 3; quarntest::NowMs() < end; ++next) {
        Sleep(300 + std::rand() % 700);
        // The oldest host owns the ring: the others wait for it in order.
        hosts.front()->Kill();
        ASSERT_TRUE(hosts.front()->Wait(10000));
        hosts.erase(hosts.begin());
        ++kills;
        hosts.push_back(Host(("host-" + std::to_string(next)).c_str()));
        ASSERT_TRUE(hosts.back());
    }
    ASSERT_TRUE(quarntest::WaitUntil([&] { return Stats().stream_rate == 0; }, 10000));
    const ULONGLONG standstill = watch.Stop();
    EXPECT_GE(kills, 5);
    EXPECT_LT(standstill, 1000u) << "the ring stood still after " << kills << " kills";
    EXPECT_FALSE(ErrorBoxShown());
}

// The thread that loaded the library ends while the library stays loaded:
// the process still writes the ring, and no other process writes beside it.
TEST_F(OwnershipTest, LoadingThreadThatEndsLeavesOneWriter)
{
    NamedEvent ready("thread-loaded");
    auto first = StartHost({"load-on-thread", "signal:" + ready.Name(), "sleep:forever"});
    ASSERT_TRUE(first);
    ASSERT_TRUE(Ready(ready, *first));
    FeedAndExpect(Counting(200, 7), 0);
    auto second = Host("second");
    ASSERT_TRUE(second);

    quarntest::RingCollector collector(ring_);
    ASSERT_TRUE(Sim().Stream(5000, 2));
    Sleep(2500);
    const Bytes got = collector.Finish();
    const SIM_STATS stats = Stats();
    ASSERT_EQ(stats.stream_position, 10000u);
    EXPECT_EQ(stats.dropped, 0u);
    ASSERT_EQ(got.size(), 10000u) << "two writers, or bytes lost";
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], SimPatternByte(static_cast<unsigned long>(i))) << "at byte " << i;
    EXPECT_EQ(ring_.Position(), 10200);
}

// What a reader program sees while the writer changes twice: first owner
// unloads, its follower takes over, a new follower comes, the second owner
// unloads, the third takes over.
TEST_F(OwnershipTest, ReaderSeesOneContinuousStreamAcrossTwoChangesOfOwner)
{
    NamedEvent unloadA("unload-a"), unloadedA("unloaded-a"), unloadB("unload-b"), unloadedB("unloaded-b");
    auto a = Host("a", {"wait:" + unloadA.Name(), "unload", "signal:" + unloadedA.Name(), "sleep:forever"});
    ASSERT_TRUE(a);
    auto b = Host("b", {"wait:" + unloadB.Name(), "unload", "signal:" + unloadedB.Name(), "sleep:forever"});
    ASSERT_TRUE(b);

    quarntest::RingCollector collector(ring_);
    ASSERT_TRUE(Sim().Stream(4000, 4));
    Sleep(1000);
    unloadA.Set();
    ASSERT_TRUE(unloadedA.Wait(10000));
    auto c = Host("c");
    ASSERT_TRUE(c);
    Sleep(1000);
    unloadB.Set();
    ASSERT_TRUE(unloadedB.Wait(10000));
    Sleep(2500);

    const Bytes got = collector.Finish();
    const SIM_STATS stats = Stats();
    ASSERT_EQ(stats.stream_position, 16000u);
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(stats.waiting, 0u);
    ASSERT_EQ(got.size(), 16000u);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        mismatches += got[i] != SimPatternByte(static_cast<unsigned long>(i));
    EXPECT_EQ(mismatches, 0u) << "bytes lost, duplicated or reordered";
    EXPECT_GT(collector.PositionsSeen(), 100u);
}

}  // namespace
