// Readers of the ring that wait with include/quarn_ring.h's QuarnRingWait:
// how soon the pump's signal wakes them after a publication, and what a
// reader costs while it waits with no stream, beside a reader that looks
// every millisecond (what QuarnRingWait did before the signal).
#include "bench/bench_run.h"
#include "bench/thread_cpu_time.h"
#include "include/quarn_ring.h"

#include <atomic>
#include <thread>

namespace quarnbench {
namespace {

constexpr int kWakeReaders = 2;
// Readers of each kind in the idle figure.
constexpr int kIdleReaders = 4;

// Every new write position with the counter's reading when it was first
// seen, by a thread that spins on it.
struct Publications {
    struct Seen {
        LONGLONG at;
        long offset;  // bytes from the first position
    };
    std::vector<Seen> seen;
    long first = 0;
};

void WatchPublications(const RingReader& ring, const std::atomic<bool>& stop, Publications& into)
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    long last = into.first = ring.Position();
    long offset = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        const long now = ring.Position();
        if (now == last) {
            YieldProcessor();
            continue;
        }
        offset += RingDistance(last, now);
        into.seen.push_back({Ticks(), offset});
        last = now;
    }
}

// A waiting reader's wakes: when it began to wait, when it returned, where
// it had read to before.
struct Wake {
    LONGLONG waited, woke;
    long from;
};

void WaitForBytes(const std::atomic<bool>& stop, std::vector<Wake>& wakes, int& unsignalled)
{
    QuarnRing ring;
    if (QuarnRingOpen(&ring) != QUARN_RING_OK)
        return;
    std::uint8_t chunk[4096];
    while (!stop.load()) {
        const long from = ring.seen;
        const LONGLONG waited = Ticks();
        const int result = QuarnRingWait(&ring, 100);
        const LONGLONG woke = Ticks();
        if (result == QUARN_RING_WAIT_TIMED_OUT)
            continue;
        unsignalled += result == QUARN_RING_WAIT_UNSIGNALLED;
        wakes.push_back({waited, woke, from});
        while (QuarnRingRead(&ring, chunk, sizeof chunk) > 0) {
        }
    }
    QuarnRingClose(&ring);
}

// From each publication to the return of a reader that was waiting for it.
std::vector<double> WakeLatencies(const Publications& publications, const std::vector<Wake>& wakes, long first)
{
    std::vector<double> ms;
    for (const Wake& wake : wakes) {
        const long from = RingDistance(first, wake.from);
        const auto caused = std::find_if(publications.seen.begin(), publications.seen.end(),
                                         [&](const Publications::Seen& seen) { return seen.offset > from; });
        if (caused == publications.seen.end() || caused->at < wake.waited)
            continue;  // it found its bytes without waiting
        ms.push_back(Milliseconds(caused->at, wake.woke));
    }
    return ms;
}

void BenchWake(const Sizes& sizes)
{
    Progress("reader wake");
    LibraryHost host;
    std::vector<double> all;
    int unsignalled = 0;
    const int seconds = std::max(1, sizes.lossSeconds);
    Rounds rounds = RunRounds(sizes.rounds, [&](int, Rounds& into) {
        ResetDevice();
        if (!host.Start())
            return false;
        RingReader ring = RingReader::Open(quarn::kRingSectionName, FILE_MAP_READ);
        if (!ring) {
            host.Stop();
            return false;
        }
        std::atomic<bool> stop{false};
        Publications publications;
        std::vector<Wake> wakes[kWakeReaders];
        int unsignalledHere[kWakeReaders] = {};
        std::thread watcher(WatchPublications, std::cref(ring), std::cref(stop), std::ref(publications));
        std::vector<std::thread> readers;
        for (int i = 0; i < kWakeReaders; ++i)
            readers.emplace_back(WaitForBytes, std::cref(stop), std::ref(wakes[i]), std::ref(unsignalledHere[i]));
        Sleep(200);  // the readers wait
        Device->Stream(kBaudRate, static_cast<unsigned long>(seconds));
        Sleep(static_cast<DWORD>(seconds * 1000 + 300));
        stop = true;
        watcher.join();
        for (auto& reader : readers)
            reader.join();
        host.Stop();
        std::vector<double> round;
        for (int i = 0; i < kWakeReaders; ++i) {
            const std::vector<double> ms = WakeLatencies(publications, wakes[i], publications.first);
            round.insert(round.end(), ms.begin(), ms.end());
            unsignalled += unsignalledHere[i];
        }
        if (round.empty())
            return false;
        into.Add("p99", Percentile(round, 99));
        all.insert(all.end(), round.begin(), round.end());
        return true;
    });
    if (unsignalled)
        Problems.push_back(Format("reader wake: %d waits found bytes of the library's pump without its signal",
                                  unsignalled));
    if (all.empty()) {
        Problems.push_back("reader wake: no wake measured");
        return;
    }
    const Spread r = rounds.SpreadOf("p99");
    AddFigure("reader_wake_p99_ms", Percentile(all, 99), RangeOf(r, "%.2f"),
              Format("p50 %.3f ms, largest %.2f ms (%zu wakes)", Percentile(all, 50),
                     *std::max_element(all.begin(), all.end()), all.size()),
              "<= 1",
              Format("%d rounds, each: device reset, a child process loads the library; %d threads of this process "
                     "wait with QuarnRingWait and read; a thread at time-critical priority spins on the write "
                     "position and reads the performance counter at each new one; the device streams %lu bytes/s for "
                     "%d s; a sample is a wait that began before the publication that ended it: from the "
                     "spinner's reading to the reader's return. The 99th percentile of all samples (the range: of "
                     "each round's).",
                     sizes.rounds, kWakeReaders, kBaudRate, seconds));
}

// ---- What a waiting reader costs with no stream --------------------------------------

// The reader before the signal: a look at the position at every tick of a
// periodic 1 ms timer. cpuMs: its CPU time while it looked; looks: how often.
void PollEveryMillisecond(const std::atomic<bool>& stop, double& cpuMs, long& looks)
{
    QuarnRing ring;
    if (QuarnRingOpen(&ring) != QUARN_RING_OK)
        return;
    HANDLE timer = QuarnRingStartPolling();
    const double start = ThreadCpuMs();
    while (!stop.load()) {
        if (timer != nullptr)
            WaitForSingleObject(timer, INFINITE);
        else
            Sleep(1);
        QuarnRingPending(&ring);
        ++looks;
    }
    cpuMs = ThreadCpuMs() - start;
    if (timer != nullptr)
        CloseHandle(timer);
    QuarnRingClose(&ring);
}

void WaitWithNothingComing(const std::atomic<bool>& stop, double& cpuMs)
{
    QuarnRing ring;
    if (QuarnRingOpen(&ring) != QUARN_RING_OK)
        return;
    const double start = ThreadCpuMs();
    while (!stop.load())
        QuarnRingWait(&ring, 100);
    cpuMs = ThreadCpuMs() - start;
    QuarnRingClose(&ring);
}

void BenchIdleReaders(const Sizes& sizes)
{
    Progress("reader idle cost");
    LibraryHost host;
    double waitingMs = 0, pollingMs = 0;
    long pollLooks = 0;
    const int windowMs = std::max(1000, sizes.idleWindowMs * 2);
    Rounds rounds = RunRounds(sizes.rounds, [&](int, Rounds& into) {
        ResetDevice();
        if (!host.Start())
            return false;
        std::atomic<bool> stop{false};
        std::vector<std::thread> waiting, polling;
        double waitingCpu[kIdleReaders] = {}, pollingCpu[kIdleReaders] = {};
        long pollingLooks[kIdleReaders] = {};
        for (int i = 0; i < kIdleReaders; ++i) {
            waiting.emplace_back(WaitWithNothingComing, std::cref(stop), std::ref(waitingCpu[i]));
            polling.emplace_back(PollEveryMillisecond, std::cref(stop), std::ref(pollingCpu[i]),
                                 std::ref(pollingLooks[i]));
        }
        // Both kinds at once, so that the machine's load falls on both alike.
        Sleep(static_cast<DWORD>(windowMs));
        stop = true;
        for (auto& thread : waiting)
            thread.join();
        for (auto& thread : polling)
            thread.join();
        double waited = 0, polled = 0;
        for (int i = 0; i < kIdleReaders; ++i) {
            waited += waitingCpu[i];
            polled += pollingCpu[i];
            pollLooks += pollingLooks[i];
        }
        host.Stop();
        if (polled <= 0)
            return false;
        into.Add("ratio", waited / polled);
        waitingMs += waited;
        pollingMs += polled;
        return true;
    });
    if (pollingMs <= 0) {
        Problems.push_back("reader idle cost: no CPU time measured");
        return;
    }
    const Spread r = rounds.SpreadOf("ratio");
    AddFigure("reader_idle_cpu_per_poller", waitingMs / pollingMs, RangeOf(r),
              Format("waiting %.1f ms, polling %.1f ms of CPU over %d rounds of %d ms, %d threads each; the "
                     "pollers looked %.1f times a second a thread, the waiters once a slice (%lu ms)",
                     waitingMs, pollingMs, sizes.rounds, windowMs, kIdleReaders,
                     pollLooks * 1000.0 / (sizes.rounds * windowMs * kIdleReaders), QUARN_RING_SIGNAL_SLICE_MS),
              "<= 0.05",
              Format("%d rounds, each: device reset, a child process loads the library (its pump runs, nothing "
                     "streams); in this process %d threads wait with QuarnRingWait (100 ms at a time) and %d threads "
                     "look at the write position at every tick of a periodic 1 ms waitable timer, all at once for %d "
                     "ms; the threads' CPU times (bench/thread_cpu_time.cpp: the kernel's own clock of each thread under Wine). Figure: the waiting threads' total "
                     "over the pollers', pooled over the rounds (the range: each round's). Under Wine each wait "
                     "costs the wineserver a request too, which neither side counts.",
                     sizes.rounds, kIdleReaders, kIdleReaders, windowMs));
}

}  // namespace

void BenchReaders(const Sizes& sizes)
{
    BenchWake(sizes);
    BenchIdleReaders(sizes);
}

}  // namespace quarnbench
