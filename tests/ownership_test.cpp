// The ring's one writer across real processes: attaching, handing over on
// unload, taking over from a killed owner, a loading thread that ends, and a
// reader that follows the stream across changes of owner.
#include "sim/pattern.h"
#include "tests/support/child_process.h"
#include "tests/support/quarn_fixture.h"
#include "tests/support/ring_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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
        const long to = static_cast<long>((from + bytes.size()) % quarntest::kRingSize);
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
    // A holder killed in the middle of a drain leaves the lock taken.
    quarntest::LockEvent lock;
    lock.Release();
    FeedAndExpect(Counting(300, 6), 700);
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
