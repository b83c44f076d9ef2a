// Readers that wait for the ring's bytes with include/quarn_ring.h's
// QuarnRingWait instead of polling: woken by the pump's signal of each
// publication, in many threads of many processes at once, across a stream
// that starts, stops and changes owner; and, beside a writer that does not
// signal (an older library's pump), still seeing every byte by polling.
#include "include/quarn_ring.h"
#include "sim/pattern.h"
#include "tests/support/cases.h"
#include "tests/support/child_process.h"
#include "tests/support/ring_reader.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/windows.h"

#include <gtest/gtest.h>

#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarntest::ChildProcess;
using quarntest::NamedEvent;
using quarntest::RingReader;
using quarntest::SimTest;
using Bytes = std::vector<std::uint8_t>;

constexpr unsigned long kReplyBytes = 254;  // the most a killed owner's reply in flight holds

LONGLONG Qpc()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double QpcMs(LONGLONG ticks)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// The signal's section as a writer sees it.
class SignalSection {
public:
    SignalSection()
        : mapping_(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, quarn::kRingSignalSectionSize,
                                      quarn::kRingSignalSectionName)),
          view_(mapping_ ? static_cast<quarn::RingSignalSection*>(MapViewOfFile(
                               mapping_.Get(), FILE_MAP_WRITE, 0, 0, quarn::kRingSignalSectionSize))
                         : nullptr),
          semaphore_(CreateSemaphoreA(nullptr, 0, quarn::kRingSignalSemaphoreMost, quarn::kRingSignalSemaphoreName))
    {
    }
    explicit operator bool() const { return view_ && semaphore_; }
    std::atomic_ref<std::uint32_t> Word(std::uint32_t quarn::RingSignalSection::*field)
    {
        return std::atomic_ref<std::uint32_t>(view_.Get()->*field);
    }
    // What a pump of this library does after a publication that moved the
    // position.
    void Signal()
    {
        const std::uint32_t waiters = Word(&quarn::RingSignalSection::Waiters).exchange(0);
        Word(&quarn::RingSignalSection::Sequence).fetch_add(1);
        if (waiters > 0)
            ReleaseSemaphore(semaphore_.Get(), static_cast<LONG>(waiters), nullptr);
    }

private:
    quarn::UniqueHandle mapping_;
    quarn::UniqueView<quarn::RingSignalSection> view_;
    quarn::UniqueHandle semaphore_;
};

// ---- A writer of the test's own, with and without the signal ----------------

struct WriterCase {
    const char* name;
    bool signals;
    int expected;  // what the reader's waits return
};

QUARN_CASE_PRINTS_ITS_NAME(WriterCase)

const WriterCase kWriters[] = {
    {"a_pump_that_signals", true, QUARN_RING_WAIT_MOVED},
    {"an_older_pump_that_does_not_signal", false, QUARN_RING_WAIT_UNSIGNALLED},
};

class RingWaitWriterTest : public testing::TestWithParam<WriterCase> {};

struct FakePump {
    RingReader& ring;
    SignalSection& signal;
    bool signals;
    unsigned long total;
    std::atomic<unsigned long> written{0};

    // Pieces of 1 to 600 bytes at random pauses of 0 to 3 ms (about 200 KB/s
    // at the most: the ring laps in half a second), with pauses of 60 to 200
    // ms now and then, longer than the reader's slice on the semaphore.
    void Run()
    {
        std::mt19937 random(static_cast<unsigned>(GetTickCount()));
        long at = ring.Position();
        while (written < total) {
            const unsigned long piece = std::min<unsigned long>(1 + random() % 600, total - written);
            for (unsigned long i = 0; i < piece; ++i, at = (at + 1) % QUARN_RING_SIZE)
                ring.MutableData()[at] = SimPatternByte(written + i);
            ring.SetPosition(at);
            written += piece;
            if (signals)
                signal.Signal();
            Sleep(random() % 50 == 0 ? 60 + random() % 140 : random() % 4);
        }
    }
};

// Three laps of the ring, read by two waiting readers, every byte in order;
// every wait that found bytes says whether their writer signals.
TEST_P(RingWaitWriterTest, WaitingReadersSeeEveryByteAndTellWhetherTheWriterSignals)
{
    const WriterCase& c = GetParam();
    SCOPED_TRACE(c.name);
    RingReader ring = RingReader::Create();
    ASSERT_TRUE(ring);
    SignalSection signal;
    ASSERT_TRUE(signal);
    ring.SetPosition(99000);

    struct Reader {
        QuarnRing ring;
        Bytes bytes;
        std::map<int, unsigned long> results;
    };
    Reader readers[2];
    for (Reader& reader : readers)
        ASSERT_EQ(QuarnRingOpen(&reader.ring), QUARN_RING_OK);
    FakePump pump{ring, signal, c.signals, 3 * QUARN_RING_SIZE};
    std::thread writer([&] { pump.Run(); });
    const auto read = [](Reader& reader) {
        std::uint8_t chunk[8192];
        const ULONGLONG deadline = quarntest::NowMs() + 30000;
        while (reader.bytes.size() < 3 * QUARN_RING_SIZE && quarntest::NowMs() < deadline) {
            const int result = QuarnRingWait(&reader.ring, 100);
            ++reader.results[result];
            for (long got; (got = QuarnRingRead(&reader.ring, chunk, sizeof chunk)) > 0;)
                reader.bytes.insert(reader.bytes.end(), chunk, chunk + got);
        }
    };
    std::thread first(read, std::ref(readers[0])), second(read, std::ref(readers[1]));
    first.join();
    second.join();
    writer.join();

    for (Reader& reader : readers) {
        ASSERT_EQ(reader.bytes.size(), 3u * QUARN_RING_SIZE);
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < reader.bytes.size(); ++i)
            mismatches += reader.bytes[i] != SimPatternByte(static_cast<unsigned long>(i));
        EXPECT_EQ(mismatches, 0u) << "bytes lost, doubled or reordered";
        EXPECT_EQ(reader.ring.overruns, 0u);
        EXPECT_EQ(reader.ring.possibleLaps, 0u) << "longest gap " << reader.ring.longestGapMs << " ms";
        const int other = c.expected == QUARN_RING_WAIT_MOVED ? QUARN_RING_WAIT_UNSIGNALLED : QUARN_RING_WAIT_MOVED;
        EXPECT_GT(reader.results[c.expected], 0u);
        // Without a signal, the bytes before the first slice's end are found
        // as any signalled bytes: at most that one wait says so.
        EXPECT_LE(reader.results[other], c.signals ? 0u : 1u);
        QuarnRingClose(&reader.ring);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, RingWaitWriterTest, testing::ValuesIn(kWriters), quarntest::CaseName());

// A reader that waits with nothing coming wakes only at its slices, and a
// signal that comes while it waits wakes it at once, also the first after a
// long quiet.
TEST(RingWaitSignalTest, AQuietWaitEndsAtItsTimeOutAndASignalEndsItAtOnce)
{
    RingReader ring = RingReader::Create();
    ASSERT_TRUE(ring);
    SignalSection signal;
    ASSERT_TRUE(signal);
    QuarnRing reader;
    ASSERT_EQ(QuarnRingOpen(&reader), QUARN_RING_OK);
    const ULONGLONG start = quarntest::NowMs();
    EXPECT_EQ(QuarnRingWait(&reader, 300), QUARN_RING_WAIT_TIMED_OUT);
    EXPECT_GE(quarntest::NowMs() - start, 290u) << "the wait gave up early";
    EXPECT_EQ(signal.Word(&quarn::RingSignalSection::Waiters).load(), 1u)
        << "a reader counts itself once for all its slices";

    std::atomic<LONGLONG> published{0};
    std::thread later([&] {
        Sleep(110);  // early in the reader's third slice of 50 ms
        ring.MutableData()[ring.Position()] = 0x5A;
        ring.SetPosition(ring.Position() + 1);
        published = Qpc();
        signal.Signal();
    });
    EXPECT_EQ(QuarnRingWait(&reader, 20000), QUARN_RING_WAIT_MOVED);
    const LONGLONG woken = Qpc();
    later.join();
    EXPECT_LT(QpcMs(woken - published), 20.0) << "woken at a slice's end, not by the signal";
    EXPECT_EQ(reader.pending, 1);
    QuarnRingClose(&reader);
}

// ---- The library's pump, many readers in other processes ---------------------

// The write position as a poller sees it every millisecond, with when each
// new position was first seen, and the bytes up to it.
class PositionLog {
public:
    explicit PositionLog(const RingReader& ring)
        : ring_(ring), stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          thread_(CreateThread(nullptr, 0, &PositionLog::Run, this, 0, nullptr))
    {
        SetThreadPriority(thread_.Get(), THREAD_PRIORITY_TIME_CRITICAL);
    }
    ~PositionLog() { Stop(); }
    void Stop()
    {
        SetEvent(stop_.Get());
        if (thread_)
            WaitForSingleObject(thread_.Get(), INFINITE);
        thread_.Reset();
    }
    struct Seen {
        LONGLONG qpc;
        unsigned long offset;  // bytes from the first position seen
    };
    const std::vector<Seen>& Changes() const { return changes_; }
    const Bytes& Collected() const { return bytes_; }
    long First() const { return first_; }

private:
    static DWORD WINAPI Run(LPVOID parameter)
    {
        auto& self = *static_cast<PositionLog*>(parameter);
        timeBeginPeriod(1);
        long last = self.first_ = self.ring_.Position();
        for (;;) {
            const bool stopping = WaitForSingleObject(self.stop_.Get(), 1) == WAIT_OBJECT_0;
            const long now = self.ring_.Position();
            if (now != last) {
                const LONGLONG at = Qpc();
                const Bytes fresh = self.ring_.Between(last, now);
                self.bytes_.insert(self.bytes_.end(), fresh.begin(), fresh.end());
                self.changes_.push_back({at, static_cast<unsigned long>(self.bytes_.size())});
                last = now;
            }
            if (stopping)
                break;
        }
        timeEndPeriod(1);
        return 0;
    }
    const RingReader& ring_;
    quarn::UniqueHandle stop_;
    quarn::UniqueHandle thread_;
    long first_ = 0;
    std::vector<Seen> changes_;
    Bytes bytes_;
};

// What a ring-readers child printed.
struct ReaderReport {
    struct Wake {
        LONGLONG qpc;
        long from, to;
        int result;
    };
    std::vector<Wake> wakes;
    Bytes bytes;
};

std::vector<ReaderReport> ParseReaders(const std::string& output, int threads)
{
    std::vector<ReaderReport> reports(static_cast<std::size_t>(threads));
    std::istringstream lines(output);
    for (std::string word; lines >> word;) {
        int thread = 0;
        if (word == "frequency") {
            lines >> word;
        } else if (word == "wake") {
            ReaderReport::Wake wake{};
            lines >> thread >> wake.qpc >> wake.from >> wake.to >> wake.result;
            reports.at(static_cast<std::size_t>(thread)).wakes.push_back(wake);
        } else if (word == "bytes") {
            std::string hex;
            lines >> thread;
            std::getline(lines, hex);
            Bytes& bytes = reports.at(static_cast<std::size_t>(thread)).bytes;
            for (std::size_t i = 1; i + 1 < hex.size(); i += 2)
                bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
    }
    return reports;
}

// A host of the library (or of another build of it, beside the tests) that
// stays until it is killed.
std::unique_ptr<ChildProcess> Host(const char* role, const std::string& library = "")
{
    NamedEvent ready(role);
    auto child = ChildProcess::Start("quarn_test_helper", {"run", library.empty() ? "load" : "load:" + library,
                                                           "signal:" + ready.Name(), "sleep:forever"});
    if (child && !ready.Wait(20000)) {
        ADD_FAILURE() << "the host did not load the library: " << child->Output();
        return nullptr;
    }
    return child;
}

// Processes of waiting readers (the helper's ring-readers), each with its
// threads, reading until Stop.
class ReaderProcesses {
public:
    ReaderProcesses(int processes, int threads)
        : threads_(threads), stopName_("quarn-test-readers-stop-" + std::to_string(GetCurrentProcessId())),
          stop_(CreateEventA(nullptr, TRUE, FALSE, stopName_.c_str()))
    {
        for (int i = 0; i < processes && stop_; ++i) {
            NamedEvent ready(("readers-" + std::to_string(i)).c_str());
            children_.push_back(ChildProcess::Start(
                "quarn_test_helper", {"ring-readers", std::to_string(threads), ready.Name(), stopName_}));
            if (!children_.back() || !ready.Wait(20000)) {
                ADD_FAILURE() << "a reader process did not open the ring: "
                              << (children_.back() ? children_.back()->Output() : "");
                return;
            }
        }
        ready_ = true;
    }
    bool Ready() const { return ready_; }
    // Stops the readers; every thread's report, in order.
    std::vector<ReaderReport> Stop()
    {
        SetEvent(stop_.Get());
        std::vector<ReaderReport> all;
        for (auto& child : children_) {
            if (!child->Wait(20000)) {
                ADD_FAILURE() << "a reader process did not end";
                continue;
            }
            const std::vector<ReaderReport> reports = ParseReaders(child->Output(), threads_);
            all.insert(all.end(), reports.begin(), reports.end());
        }
        return all;
    }

private:
    int threads_;
    std::string stopName_;
    quarn::UniqueHandle stop_;
    std::vector<std::unique_ptr<ChildProcess>> children_;
    bool ready_ = false;
};

bool StreamEnded(quarnsim::SimControl& sim, DWORD timeoutMs)
{
    return quarntest::StreamEndedAndPublished(sim, timeoutMs);
}

// The first change of position the poller saw beyond where a reader was.
std::vector<PositionLog::Seen>::const_iterator Caused(const PositionLog& log, long from)
{
    const unsigned long offset = static_cast<unsigned long>(quarntest::RingDistance(log.First(), from));
    return std::find_if(log.Changes().begin(), log.Changes().end(),
                        [&](const PositionLog::Seen& seen) { return seen.offset > offset; });
}

class RingWaitPumpTest : public SimTest {};

// Three processes of two waiting threads each, and two hosts of the library.
// The stream runs, stops, and runs again; in its second run the owner is
// killed at a random moment and the other host takes over. Each reader sees
// every byte of the ring once, in order, as a poller of the test sees them;
// the ring lacks at most the killed owner's reply in flight; every wake comes
// soon after the publication that caused it (a missed wake would wait for the
// next publication, a tick later, or for its slice); no wait found bytes of
// this library's pump without a signal; and each reader's last wake took it to
// the last position before it was stopped.
TEST_F(RingWaitPumpTest, ManyReadersWokenForEveryPublicationAcrossStopsAndAnOwnerKill)
{
    constexpr int kProcesses = 3, kThreads = 2;
    constexpr unsigned long kRate = 10000;  // bytes a second; both runs stay within one lap
    RingReader ring = RingReader::Create();
    ASSERT_TRUE(ring);

    auto owner = Host("owner");
    ASSERT_TRUE(owner);
    auto follower = Host("follower");
    ASSERT_TRUE(follower);

    ReaderProcesses readers(kProcesses, kThreads);
    ASSERT_TRUE(readers.Ready());
    PositionLog log(ring);

    std::mt19937 random(static_cast<unsigned>(GetTickCount()));
    const auto streamEnded = [&](DWORD timeoutMs) { return StreamEnded(Sim(), timeoutMs); };
    // The first run, then a quiet longer than the readers' slices.
    ASSERT_TRUE(Sim().Stream(kRate, 2));
    ASSERT_TRUE(streamEnded(10000));
    Sleep(100 + random() % 300);
    // The second run, its owner killed at a random moment.
    const unsigned long firstRun = Stats().stream_position;
    ASSERT_TRUE(Sim().Stream(kRate, 3));
    Sleep(500 + random() % 1500);
    owner->Kill();
    ASSERT_TRUE(owner->Wait(10000));
    ASSERT_TRUE(streamEnded(15000));
    // The device's stats can tell the stream ended a moment before its last
    // bytes reach the ring: the last position is the one that stays. The
    // readers have had as long to wake for it.
    long last = ring.Position();
    for (int looks = 0; looks < 25; ++looks) {
        Sleep(200);
        const long now = ring.Position();
        if (now == last)
            break;
        last = now;
    }
    const std::vector<ReaderReport> reports = readers.Stop();
    log.Stop();
    const SIM_STATS stats = Stats();

    const Bytes& ringBytes = log.Collected();
    // The device's stream restarts its pattern at each run.
    const Bytes firstBytes(ringBytes.begin(), ringBytes.begin() + std::min<std::size_t>(firstRun, ringBytes.size()));
    const Bytes secondBytes(ringBytes.begin() + static_cast<long>(firstBytes.size()), ringBytes.end());
    EXPECT_EQ(quarntest::PlaceInStream(firstBytes, firstRun).missing, 0u);
    const quarntest::StreamPlacement second = quarntest::PlaceInStream(secondBytes, stats.stream_position);
    EXPECT_EQ(second.misplaced, 0u);
    EXPECT_LE(second.missing, stats.dropped + kReplyBytes) << "of " << stats.stream_position;

    ASSERT_EQ(reports.size(), static_cast<std::size_t>(kProcesses * kThreads));
    std::vector<double> latencies;
    for (std::size_t r = 0; r < reports.size(); ++r) {
        const ReaderReport& report = reports[r];
        SCOPED_TRACE("reader " + std::to_string(r));
        EXPECT_TRUE(report.bytes == ringBytes) << report.bytes.size() << " bytes of " << ringBytes.size();
        ASSERT_FALSE(report.wakes.empty());
        EXPECT_EQ(report.wakes.back().to, last) << "the last publication woke nobody";
        for (const ReaderReport::Wake& wake : report.wakes) {
            EXPECT_EQ(wake.result, QUARN_RING_WAIT_MOVED) << "bytes of this library's pump without a signal";
            // The publication that woke it (or a later one).
            const auto caused = Caused(log, wake.from);
            if (caused != log.Changes().end())
                latencies.push_back(std::max(0.0, QpcMs(wake.qpc - caused->qpc)));
        }
    }
    ASSERT_FALSE(latencies.empty());
    std::sort(latencies.begin(), latencies.end());
    const double p99 = latencies[latencies.size() * 99 / 100];
    std::printf("wakes %zu, p99 %.2f ms, most %.2f ms (from the poller's first sight, 1 ms apart)\n",
                latencies.size(), p99, latencies.back());
    // A missed wake waits for the next publication (a tick, 10 ms, later)
    // or its slice's end (50 ms).
    EXPECT_LT(latencies.back(), 8.0) << "a reader woken late";
}

// The ring's owner runs the last release's library, whose pump publishes
// without the signal; a host of this library follows. The readers find out
// at their first slice's end that nobody signals and look every millisecond,
// seeing every byte; once this library's pump has taken over from the
// killed owner, they wait on its signal again.
TEST_F(RingWaitPumpTest, ReadersOfAnOlderLibrarysPumpSeeEveryByteAndWaitOnTheSignalOnceANewerOneTakesOver)
{
    char path[MAX_PATH] = {};
    std::string previous(path, GetModuleFileNameA(nullptr, path, MAX_PATH));
    previous = previous.substr(0, previous.find_last_of("\\/") + 1) + "quarn_last_release.dll";
    if (GetFileAttributesA(previous.c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no build of the last release beside the tests (it needs the project's git history)";
    RingReader ring = RingReader::Create();
    ASSERT_TRUE(ring);
    auto owner = Host("older-owner", "quarn_last_release.dll");
    ASSERT_TRUE(owner);
    auto follower = Host("follower");
    ASSERT_TRUE(follower);
    ReaderProcesses readers(1, 2);
    ASSERT_TRUE(readers.Ready());
    PositionLog log(ring);

    std::mt19937 random(static_cast<unsigned>(GetTickCount()));
    ASSERT_TRUE(Sim().Stream(10000, 4));
    Sleep(1000 + random() % 1000);
    const LONGLONG killed = Qpc();
    owner->Kill();
    ASSERT_TRUE(owner->Wait(10000));
    ASSERT_TRUE(StreamEnded(Sim(), 15000));
    Sleep(300);
    const std::vector<ReaderReport> reports = readers.Stop();
    log.Stop();
    const SIM_STATS stats = Stats();

    const quarntest::StreamPlacement placement = quarntest::PlaceInStream(log.Collected(), stats.stream_position);
    EXPECT_EQ(placement.misplaced, 0u);
    EXPECT_LE(placement.missing, stats.dropped + kReplyBytes) << "of " << stats.stream_position;
    ASSERT_EQ(reports.size(), 2u);
    for (std::size_t r = 0; r < reports.size(); ++r) {
        const ReaderReport& report = reports[r];
        SCOPED_TRACE("reader " + std::to_string(r));
        EXPECT_TRUE(report.bytes == log.Collected()) << report.bytes.size() << " bytes of " << log.Collected().size();
        std::map<int, int> before, after;
        for (const ReaderReport::Wake& wake : report.wakes) {
            const auto caused = Caused(log, wake.from);
            ++(caused != log.Changes().end() && caused->qpc < killed ? before : after)[wake.result];
        }
        EXPECT_GT(before[QUARN_RING_WAIT_UNSIGNALLED], 0);
        EXPECT_EQ(before[QUARN_RING_WAIT_MOVED], 0) << "a signal said to come from the older library's pump";
        EXPECT_GT(after[QUARN_RING_WAIT_MOVED], 0) << "still polling after this library's pump took over";
        EXPECT_LE(after[QUARN_RING_WAIT_UNSIGNALLED], 1) << "the take-over's first publication may be looked at";
        EXPECT_EQ(report.wakes.back().result, QUARN_RING_WAIT_MOVED);
    }
}

}  // namespace
