// The ring reader of include/quarn_ring.h, as a host program uses it: against
// a ring written by the test itself, where every position is chosen (across
// the end, a whole ring behind, lapped between two looks), and against the
// library's own pump in real processes, across the ring's end and a change of
// owner, and with a reader that falls behind a stream.
#include "include/quarn_ring.h"
#include "sim/pattern.h"
#include "tests/support/cases.h"
#include "tests/support/child_process.h"
#include "tests/support/ring_reader.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/windows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using quarntest::ChildProcess;
using quarntest::NamedEvent;
using quarntest::RingReader;
using quarntest::SimTest;
using Bytes = std::vector<std::uint8_t>;

// A QuarnRing that closes itself.
struct OpenRing {
    QuarnRing ring;
    int result;
    OpenRing() : result(QuarnRingOpen(&ring)) {}
    ~OpenRing() { QuarnRingClose(&ring); }
};

// Reads until count bytes have come or the time is up.
Bytes Collect(QuarnRing& ring, std::size_t count, DWORD timeoutMs)
{
    Bytes got;
    std::vector<std::uint8_t> buffer(4096);
    const ULONGLONG deadline = quarntest::NowMs() + timeoutMs;
    while (got.size() < count && quarntest::NowMs() < deadline) {
        if (!QuarnRingWait(&ring, 100))
            continue;
        const long want = static_cast<long>(std::min<std::size_t>(buffer.size(), count - got.size()));
        const long read = QuarnRingRead(&ring, buffer.data(), want);
        got.insert(got.end(), buffer.begin(), buffer.begin() + read);
    }
    return got;
}

std::size_t PatternMismatches(const Bytes& bytes, unsigned long first)
{
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        mismatches += bytes[i] != SimPatternByte(first + static_cast<unsigned long>(i));
    return mismatches;
}

// ---- A ring that the test writes, as the owner's pump would ------------------

// Stores the check pattern at the write position, then publishes the new
// position: the owner's order.
class FakeWriter {
public:
    explicit FakeWriter(RingReader& ring) : ring_(ring) {}
    void Write(long count)
    {
        long at = ring_.Position();
        for (long i = 0; i < count; ++i, at = (at + 1) % QUARN_RING_SIZE)
            ring_.MutableData()[at] = SimPatternByte(written_++);
        ring_.SetPosition(at);
    }
    unsigned long Written() const { return written_; }

private:
    RingReader& ring_;
    unsigned long written_ = 0;
};

class RingReaderTest : public testing::Test {
protected:
    void SetUp() override
    {
        ring_ = RingReader::Create();
        ASSERT_TRUE(ring_);
    }
    RingReader ring_;
};

TEST(RingReaderOpenTest, TellsWhenNoProcessHasTheSectionYet)
{
    {
        OpenRing none;
        EXPECT_EQ(none.result, QUARN_RING_NOT_YET) << "a section exists although no program has it";
    }
    RingReader created = RingReader::Create();
    ASSERT_TRUE(created);
    created.SetPosition(4242);
    OpenRing opened;
    ASSERT_EQ(opened.result, QUARN_RING_OK);
    EXPECT_EQ(opened.ring.position, 4242) << "reading starts at the write position";
    EXPECT_EQ(QuarnRingPending(&opened.ring), 0);
}

struct FallBehindCase {
    const char* name;
    long start;                // the write position when the reader opens
    std::vector<long> writes;  // bytes written before each look
    long read;                 // what the reader then gets: the newest bytes
    unsigned long overruns;
    unsigned long lost;
};

QUARN_CASE_PRINTS_ITS_NAME(FallBehindCase)

const FallBehindCase kFallBehind[] = {
    {"across_the_end", 99990, {30}, 30, 0, 0},
    {"exactly_at_the_end", 99971, {30}, 30, 0, 0},
    {"a_whole_ring_but_one_byte", 7, {60000, 40000}, 100000, 0, 0},
    {"one_byte_more_than_the_ring", 7, {60000, 40001}, 0, 1, 100001},
    {"far_behind_over_several_looks", 99000, {50000, 50000, 50000}, 0, 1, 100000 + 50000},
    // The positions say 10 bytes: the lap between two looks cannot be seen.
    {"lapped_between_two_looks", 7, {100011}, 10, 0, 0},
};

class RingReaderFallBehind : public RingReaderTest, public testing::WithParamInterface<FallBehindCase> {};

TEST_P(RingReaderFallBehind, ReadsWhatThePositionsShowAndCountsOverruns)
{
    const FallBehindCase& c = GetParam();
    SCOPED_TRACE(c.name);
    ring_.SetPosition(c.start);
    OpenRing reader;
    ASSERT_EQ(reader.result, QUARN_RING_OK);
    FakeWriter writer(ring_);
    for (long count : c.writes) {
        writer.Write(count);
        QuarnRingPending(&reader.ring);
    }
    Bytes got(200000, 0xA5);
    const long read = QuarnRingRead(&reader.ring, got.data(), static_cast<long>(got.size()));
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(reader.ring.overruns, c.overruns);
    EXPECT_EQ(reader.ring.lost, c.lost);
    got.resize(static_cast<std::size_t>(std::max(read, 0L)));
    EXPECT_EQ(PatternMismatches(got, writer.Written() - static_cast<unsigned long>(got.size())), 0u)
        << "not the newest bytes in arrival order";
    EXPECT_EQ(QuarnRingRead(&reader.ring, got.data(), 1), 0) << "nothing more to read";

    // Whatever happened, the reader goes on with the bytes that come next.
    writer.Write(25);
    Bytes next(25);
    ASSERT_EQ(QuarnRingRead(&reader.ring, next.data(), 100), 25);
    EXPECT_EQ(PatternMismatches(next, writer.Written() - 25), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RingReaderFallBehind, testing::ValuesIn(kFallBehind),
                         quarntest::CaseName());

// The writer goes on at about 200 KB/s while the reader looks; then it goes
// exactly one lap (its position ends where it was) while the reader is held
// up for 1 s, long enough for a lap at twice that rate (and still at twice
// 60 KB/s, should the machine's sleeps be slow). The positions
// show nothing; the time since the last look does.
TEST_F(RingReaderTest, AHoldUpLongEnoughForALapAtTheRateSeenCountsAPossibleLap)
{
    OpenRing reader;
    ASSERT_EQ(reader.result, QUARN_RING_OK);
    FakeWriter writer(ring_);
    Bytes buffer(QUARN_RING_SIZE);
    const ULONGLONG start = quarntest::NowMs();
    while (quarntest::NowMs() - start < 300) {
        writer.Write(2000);
        QuarnRingRead(&reader.ring, buffer.data(), static_cast<long>(buffer.size()));
        Sleep(10);
    }
    EXPECT_EQ(reader.ring.possibleLaps, 0u) << "a reader that keeps looking; longest gap "
                                            << reader.ring.longestGapMs << " ms";
    writer.Write(QUARN_RING_SIZE);
    Sleep(1000);  // the hold-up is the case itself
    writer.Write(7);
    ASSERT_EQ(QuarnRingRead(&reader.ring, buffer.data(), static_cast<long>(buffer.size())), 7);
    EXPECT_EQ(PatternMismatches(Bytes(buffer.begin(), buffer.begin() + 7), writer.Written() - 7), 0u)
        << "the newest bytes, in order";
    EXPECT_EQ(reader.ring.possibleLaps, 1u);
    EXPECT_GE(reader.ring.longestGapMs, 1000u);
    EXPECT_EQ(reader.ring.overruns, 0u) << "the positions showed no overrun";

    // A reader that has seen no bytes has no rate to judge by.
    OpenRing quiet;
    Sleep(400);
    writer.Write(5);
    EXPECT_EQ(QuarnRingRead(&quiet.ring, buffer.data(), static_cast<long>(buffer.size())), 5);
    EXPECT_EQ(quiet.ring.possibleLaps, 0u);
}

TEST_F(RingReaderTest, ReadsInPiecesNoLargerThanItsBuffer)
{
    ring_.SetPosition(99995);
    OpenRing reader;
    ASSERT_EQ(reader.result, QUARN_RING_OK);
    FakeWriter writer(ring_);
    writer.Write(13);
    Bytes got;
    std::uint8_t piece[4];
    for (long read; (read = QuarnRingRead(&reader.ring, piece, sizeof piece)) > 0;) {
        EXPECT_LE(read, 4);
        got.insert(got.end(), piece, piece + read);
    }
    EXPECT_EQ(got.size(), 13u);
    EXPECT_EQ(PatternMismatches(got, 0), 0u);
}

DWORD WINAPI WriteLater(LPVOID writer)
{
    Sleep(100);
    static_cast<FakeWriter*>(writer)->Write(3);
    return 0;
}

TEST_F(RingReaderTest, WaitReturnsWhenBytesArriveAndTimesOutWhenNoneDo)
{
    OpenRing reader;
    ASSERT_EQ(reader.result, QUARN_RING_OK);
    ULONGLONG start = quarntest::NowMs();
    EXPECT_EQ(QuarnRingWait(&reader.ring, 300), 0);
    EXPECT_GE(quarntest::NowMs() - start, 290u) << "the wait gave up early";

    FakeWriter writer(ring_);
    quarn::UniqueHandle thread(CreateThread(nullptr, 0, WriteLater, &writer, 0, nullptr));
    ASSERT_TRUE(thread);
    start = quarntest::NowMs();
    // The test's writer does not signal, as an older library's pump.
    EXPECT_EQ(QuarnRingWait(&reader.ring, 20000), QUARN_RING_WAIT_UNSIGNALLED);
    EXPECT_LT(quarntest::NowMs() - start, 20000u);
    EXPECT_EQ(reader.ring.pending, 3);
    WaitForSingleObject(thread.Get(), INFINITE);
}

// ---- The library's own pump, in other processes ------------------------------

std::unique_ptr<ChildProcess> Host(NamedEvent& ready, const std::vector<std::string>& after)
{
    std::vector<std::string> args = {"run", "load", "signal:" + ready.Name()};
    args.insert(args.end(), after.begin(), after.end());
    auto child = ChildProcess::Start("quarn_test_helper", args);
    if (child && !ready.Wait(20000)) {
        ADD_FAILURE() << "the host did not load the library: " << child->Output();
        return nullptr;
    }
    return child;
}

class RingReaderPumpTest : public SimTest {};

// The test holds the owner mutex as an owner that has written up to just
// before the ring's end; a host's pump takes over there when it is released,
// then hands over to another host.
TEST_F(RingReaderPumpTest, FollowsThePumpAcrossTheEndAndAChangeOfOwner)
{
    RingReader section = RingReader::Create();
    ASSERT_TRUE(section);
    section.SetPosition(99000);
    quarn::UniqueHandle owner(CreateMutexA(nullptr, TRUE, quarn::kRingOwnerMutexName));
    ASSERT_TRUE(owner);
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "another process owns the ring";

    NamedEvent readyA("a"), unloadA("unload-a"), unloadedA("unloaded-a"), readyB("b");
    auto a = Host(readyA, {"wait:" + unloadA.Name(), "unload", "signal:" + unloadedA.Name(), "sleep:forever"});
    ASSERT_TRUE(a);
    OpenRing reader;
    ASSERT_EQ(reader.result, QUARN_RING_OK);
    ASSERT_EQ(reader.ring.position, 99000);
    ASSERT_TRUE(ReleaseMutex(owner.Get()));  // host a takes over at 99000

    ASSERT_TRUE(Sim().Stream(2000, 5));
    const Bytes first = Collect(reader.ring, 3000, 10000);
    ASSERT_EQ(first.size(), 3000u);
    EXPECT_EQ(PatternMismatches(first, 0), 0u);
    EXPECT_EQ(reader.ring.position, (99000 + 3000) % QUARN_RING_SIZE) << "the reader crossed the ring's end";

    auto b = Host(readyB, {"sleep:forever"});
    ASSERT_TRUE(b);
    unloadA.Set();  // host b takes over mid-stream
    ASSERT_TRUE(unloadedA.Wait(10000)) << a->Output();
    const Bytes second = Collect(reader.ring, 7000, 10000);
    ASSERT_EQ(second.size(), 7000u);
    EXPECT_EQ(PatternMismatches(second, 3000), 0u) << "bytes lost, doubled or reordered at the change of owner";
    EXPECT_EQ(reader.ring.overruns, 0u);
    EXPECT_EQ(Stats().dropped, 0u);
}

// A reader that looks at the position often but reads nothing falls a whole
// ring behind a stream: the overrun is counted, exactly, and reading goes on
// with the bytes that follow.
TEST_F(RingReaderPumpTest, ReaderThatFallsBehindIsToldAndGoesOn)
{
    NamedEvent ready("host");
    auto host = Host(ready, {"sleep:forever"});
    ASSERT_TRUE(host);
    OpenRing reader;
    ASSERT_EQ(reader.result, QUARN_RING_OK);
    ASSERT_TRUE(Sim().Stream(50000, 4));
    const ULONGLONG deadline = quarntest::NowMs() + 20000;
    while (reader.ring.overruns == 0 && quarntest::NowMs() < deadline) {
        QuarnRingPending(&reader.ring);
        Sleep(2);
    }
    ASSERT_EQ(reader.ring.overruns, 1u);
    EXPECT_GE(reader.ring.lost, static_cast<unsigned long>(QUARN_RING_SIZE));
    const unsigned long skipped = reader.ring.lost;

    const Bytes next = Collect(reader.ring, 20000, 10000);
    ASSERT_EQ(next.size(), 20000u);
    EXPECT_EQ(PatternMismatches(next, skipped), 0u) << "after skipping " << skipped << " bytes";
    EXPECT_EQ(reader.ring.overruns, 1u);
    EXPECT_EQ(Stats().dropped, 0u);
}

}  // namespace
