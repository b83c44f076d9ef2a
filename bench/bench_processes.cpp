// quarn_bench's figures across processes: the end of a process with the
// library pumping, contention of many callers, calls beside a stream.
#include "bench/bench_run.h"

namespace quarnbench {

// ---- Process end ------------------------------------------------------------------------------

void BenchExit(const Sizes& sizes)
{
    Progress("process end");
    ResetDevice();
    // The stream runs for both kinds of child, so the device is equally busy on both sides; the
    // child with the library also waits for the ring's position to move.
    Device->Stream(kGentleRate);
    quarn::UniqueHandle section(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONGLONG), kExitStampName));
    quarn::UniqueView<void> view(MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, sizeof(LONGLONG)));
    auto* stamp = static_cast<volatile LONGLONG*>(view.Get());
    // Gives -1, which no real time can be, if the child could not start, did not end within 15 s
    // or ended without storing a stamp.
    const auto exitMs = [&](const char* mode) -> double {
        *stamp = 0;
        auto child = StartChild("quarn_bench.exe", {"--exit-child", mode});
        if (!child)
            return -1;
        if (WaitForSingleObject(child->Handle(), 15000) != WAIT_OBJECT_0) {
            WaitOrKill(*child, 0);
            return -1;
        }
        const LONGLONG ended = Ticks();
        return *stamp != 0 ? Milliseconds(*stamp, ended) : -1;
    };
    Rounds rounds = RunRounds(sizes.rounds, [&](int round, Rounds& into) {
        const double a = exitMs("lib"), b = exitMs("none");
        // A failure of either child drops the pair, so that the three lists keep the same length.
        if (a < 0 || b < 0) {
            Problems.push_back(Format("exit round %d: a child did not end as expected", round));
            return false;
        }
        into.Add("with", a);
        into.Add("without", b);
        // The figure is the median of the differences, not the difference of the medians: (30,
        // 12), (40, 35) and (20, 10) ms give extras of 18, 5 and 10, median 10, while the medians
        // 30 and 12 would give 18.
        into.Add("extras", a - b);
        return true;
    });
    Device->Stream(0);
    const Spread e = rounds.SpreadOf("extras");
    AddFigure("exit_extra_ms", e.median, RangeOf(e, "%.2f"),
              Format("with the library %.2f ms, without %.2f ms", rounds.Median("with"), rounds.Median("without")), "<= 50",
              Format("%d rounds, each: A: a child process loads the library, waits until the ring's position moves "
                     "(the device streams %lu bytes/s), stores the performance counter in a shared section and "
                     "returns from main; B: the same child without loading the library; each time = from the "
                     "stored counter to the moment this process's wait on the child's handle returns; figure = A - "
                     "B per round.",
                     sizes.rounds, kGentleRate));
}

// ---- Contention ------------------------------------------------------------------------------

// Calls per second of `processes` children of `threads` threads each.
double ContendedRate(const char* mode, int processes, int threads, int windowMs)
{
    quarn::UniqueHandle go = ManualEvent(kGoName);
    // A semaphore counts the children that report; an event would merge two signals that come
    // close together into one.
    quarn::UniqueHandle ready(CreateSemaphoreA(nullptr, 0, 64, kChildReadyName));
    // If some handle still keeps the named event alive, opening it again returns it in its old
    // state, perhaps set by the previous call; the children would then start before all are ready.
    ResetEvent(go.Get());
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < processes; ++i) {
        auto child = StartChild("quarn_bench.exe",
                                {"--contend", mode, std::to_string(threads), std::to_string(windowMs)});
        if (child)
            children.push_back(std::move(child));
    }
    int readyCount = 0;
    // The 10 s hold for each wait, so 4 children can take up to 40 s. A child that could not start
    // is not waited for, but the check at the end notices it: 3 started of 4 give readyCount 3 and
    // a rate of 0.
    while (readyCount < static_cast<int>(children.size()) && WaitForSingleObject(ready.Get(), 10000) == WAIT_OBJECT_0)
        ++readyCount;
    Sleep(5 * quarn::PumpTimerPeriod);  // the pumps settle: one owns the ring
    // Set even if a child did not report, so that those waiting can run, end and be collected.
    SetEvent(go.Get());
    double calls = 0;
    for (auto& child : children) {
        // The exit code carries the child's number of calls; a child without a code adds nothing.
        const auto code = WaitOrKill(*child, windowMs + 20000);
        if (code)
            calls += *code;
    }
    // Tested after the collecting loop, so that giving up the measurement does not skip the wait
    // for the children.
    if (readyCount != processes)
        return 0;
    // The nominal window is the divisor: 4 children with 5000 calls each in 2000 ms give 20000 / 2
    // = 10000 calls/s.
    return calls / (windowMs / 1000.0);
}

// Compares a crowd of callers with a single one, for the library and then for the floor. The order
// within a round matters: the library's runs are over before the reference pump starts, and that
// pump is stopped before the next round, so the two do not compete for the device.
void BenchContention(const Sizes& sizes)
{
    Progress("contention");
    ResetDevice();
    ReferencePump reference;
    Rounds rounds = RunRounds(sizes.rounds, [&](int round, Rounds& into) {
        const double a = ContendedRate("lib", 1, 1, sizes.contentionWindowMs);
        const double b = ContendedRate("lib", 4, 4, sizes.contentionWindowMs);
        // The floor's calls beside the reference pump, as the library's
        // beside its own pump.
        double fa = 0, fb = 0;
        if (reference.Start()) {
            fa = ContendedRate("floor", 1, 1, sizes.contentionWindowMs);
            fb = ContendedRate("floor", 4, 4, sizes.contentionWindowMs);
        }
        reference.Stop();
        // ContendedRate gives 0 for a failed run; a and fa are also divisors below.
        if (a == 0 || b == 0 || fa == 0 || fb == 0) {
            Problems.push_back(Format("contention round %d: a child did not run", round));
            return false;
        }
        into.Add("alone", a);
        into.Add("crowd", b);
        into.Add("floorAlone", fa);
        into.Add("floorCrowd", fb);
        // Here a is the single caller and b the crowd, the reverse of the letters in the method
        // text: 1900 calls/s against 2000 alone give 0.95.
        into.Add("ratios", b / a);
        into.Add("floorRatios", fb / fa);
        return true;
    });
    const Spread r = rounds.SpreadOf("ratios"), fr = rounds.SpreadOf("floorRatios");
    AddFigure("contention_ratio", r.median, RangeOf(r),
              Format("4x4: %.0f calls/s, alone: %.0f calls/s; floor without the library: 4x4 %.0f, alone %.0f "
                     "calls/s, ratio %.3f (%s)",
                     rounds.Median("crowd"), rounds.Median("alone"), rounds.Median("floorCrowd"), rounds.Median("floorAlone"), fr.median,
                     RangeOf(fr).c_str()),
              ">= 0.9",
              Format("%d rounds, each: A: 4 child processes x 4 threads, each loading the library (one pump owns "
                     "the ring and runs; the device idle) and calling DoEEPROMRead2 and DoGetInDataPorts in turn "
                     "for %d ms after a shared start event, successful calls per second of all; B: the same with 1 "
                     "process x 1 thread; ratio = A / B. Beside: the same with the floor's calls (wait on the "
                     "named event, raw request, set) and the reference pump running instead of the library.",
                     sizes.rounds, sizes.contentionWindowMs));
}

// ---- Calls beside a stream ---------------------------------------------------------------------

// The mean time of the export calls that a host makes most (DoEEPROMRead2
// and DoGetInDataPorts in turn) over a window, in microseconds.
double MeanCallUs(const Exports& q, int windowMs, int& failures)
{
    long calls = 0;
    const LONGLONG start = Ticks(), end = TicksAfterMs(windowMs);
    // The clock is read between calls, so the last call may end after the window.
    while (Ticks() < end) {
        failures += calls % 2 ? LibraryPorts(q) : LibraryRead(q);
        ++calls;
    }
    // Divides by the time really spent, overrun included: 1000 calls in 200.5 ms give 200.5 us. 0
    // means that no call was made.
    return calls ? Seconds(start, Ticks()) * 1e6 / calls : 0;
}

void BenchStreaming(const Sizes& sizes)
{
    Progress("calls beside a stream");
    ResetDevice();
    Exports q = LoadQuarn();
    if (!q) {
        Problems.push_back("streaming: quarn.dll could not be loaded");
        return;
    }
    // This process's pump owns the ring: the only one.
    RingReader ring = RingReader::Open(quarn::kRingSectionName, FILE_MAP_READ);
    // Results are stored by the index in this table, whatever the order of measuring: 0 idle, 1
    // slow, 2 baud rate.
    const unsigned long rates[] = {0, kSlowRate, kBaudRate};
    int failures = 0;
    MeanCallUs(q, sizes.streamingWindowMs, failures);  // warm-up: the first calls after a load cost more
    Rounds rounds = RunRounds(sizes.rounds, [&](int round, Rounds& into) {
        double us[3] = {0, 0, 0}, perS[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            // Round 1 measures 1, 2, 0 and round 2 measures 2, 0, 1, so a drift within a round
            // does not always weigh on the same rate.
            const int which = (k + round) % 3;  // the order turns each round
            Device->Stream(rates[which]);
            Sleep(300);  // the stream and the pump settle
            // Read after the settling, so that its requests stay out of the count.
            const unsigned long requests0 = SerialRequests();
            const LONGLONG t0 = Ticks();
            us[which] = MeanCallUs(q, sizes.streamingWindowMs, failures);
            perS[which] = (SerialRequests() - requests0) / Seconds(t0, Ticks());
        }
        Device->Stream(0);
        // The idle time is the divisor of both ratios.
        if (us[0] <= 0)
            return false;
        into.Add("idleUs", us[0]);
        into.Add("slowUs", us[1]);
        into.Add("baudUs", us[2]);
        into.Add("ratios", us[2] / us[0]);
        into.Add("slowRatios", us[1] / us[0]);
        into.Add("requestsPerS", perS[2]);
        into.Add("idleRequestsPerS", perS[0]);
        return true;
    });
    const auto stats = Device->Stats();
    q.Free();
    // The warm-up's failures are in this count too.
    if (failures)
        Problems.push_back(Format("streaming: %d calls failed", failures));
    if (!ring)
        Problems.push_back("streaming: the library's ring was not there");
    const Spread r = rounds.SpreadOf("ratios"), sr = rounds.SpreadOf("slowRatios"), pr = rounds.SpreadOf("requestsPerS");
    const std::string method = Format(
        "%d rounds after one window of warm-up, each: the library loaded in the benchmark's process (its pump owns the ring); the device idle, "
        "streaming %lu and %lu bytes/s in turn (the order turning each round), 300 ms to settle, then DoEEPROMRead2 "
        "and DoGetInDataPorts in turn for %d ms: the mean call time, and the code-14 requests the device counted "
        "in that window per second",
        sizes.rounds, kSlowRate, kBaudRate, sizes.streamingWindowMs);
    AddFigure("export_streaming_ratio", r.median, RangeOf(r),
              Format("idle %.0f us, %lu B/s %.0f us (ratio %.3f, %s), %lu B/s %.0f us per call", rounds.Median("idleUs"),
                     kSlowRate, rounds.Median("slowUs"), sr.median, RangeOf(sr).c_str(), kBaudRate, rounds.Median("baudUs")),
              "<= 1.5", method + Format("; ratio = mean call time at %lu bytes/s / idle.", kBaudRate));
    AddFigure("pump_requests_per_s_streaming", pr.median, RangeOf(pr, "%.0f"),
              Format("idle %.0f per second; device dropped %lu in all", rounds.Median("idleRequestsPerS"),
                     stats ? stats->dropped : 0UL),
              "<= 120", method + Format("; figure = serial requests per second at %lu bytes/s.", kBaudRate));
}

}  // namespace quarnbench
