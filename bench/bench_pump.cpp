// quarn_bench's figures of the pump: throughput against raw requests and the
// reference pump, loss just below it, latency from a byte's arrival to its
// publication.
#include "bench/bench_run.h"
#include "sim/pattern.h"

#include <random>

namespace quarnbench {

// ---- Pump throughput and loss -----------------------------------------------------------------

// Full code-14 replies per second, one open and close per request, the
// device always having data.
double RawSerialReplyRate(int windowMs, long& partial)
{
    long full = 0;
    const LONGLONG start = Ticks(), end = TicksAfterMs(windowMs);
    while (Ticks() < end) {
        BYTE reply[quarn::kReplyCap];
        // Any other result, a failed request included, counts as partial. The caller's counter is
        // added to, not reset, so one variable can serve several runs.
        if (RawRequest(quarn::FuncRS232Read, 0, 0, reply, quarn::kReplyCap) == static_cast<long>(quarn::kReplyCap))
            ++full;
        else
            ++partial;
    }
    // The last request may end after the window, so the rate uses the time really elapsed.
    return full / Seconds(start, Ticks());
}

// A pump's published rate once it has drained for a while: open + request +
// close in a continuous loop slows down over its first few hundred
// milliseconds under Wine (see the raw figures), so every side is measured
// after the same warm-up.
double SteadyPublishedRate(const char* ringName, const Sizes& sizes)
{
    RingReader ring = RingReader::Open(ringName, FILE_MAP_READ);
    if (!ring || !WaitForPublication(ring, 3000))
        return 0;
    // The warm-up starts at the first publication seen, not at the opening of the ring; otherwise
    // a pump that is slow to start would be measured after a shorter warm-up than the others.
    Sleep(sizes.throughputWarmupMs);
    return PublishedRate(ring, sizes.throughputWindowMs);
}

// Measures three ways of draining the same flooded device, one after the other in each round: the
// library's pump, raw requests and the reference pump. Each pump is stopped before the next side
// starts, since two readers would share the replies and both look slower. The result is the
// library's median rate in bytes per second, the unit in which BenchLoss takes its rate.
double BenchThroughput(const Sizes& sizes)
{
    Progress("pump throughput");
    long partial = 0;
    LibraryHost host;
    ReferencePump reference;
    Rounds rounds = RunRounds(sizes.rounds, [&](int round, Rounds& into) {
        ResetDevice();
        Device->Stream(kFloodRate);
        double lib = 0, ref = 0;
        if (host.Start())
            lib = SteadyPublishedRate(quarn::kRingSectionName, sizes);
        host.Stop();
        // The same warm-up, then the same window.
        const double perReply = quarn::kReplyCap - quarn::kSerialHeaderLength;
        // This run is the raw side's warm-up and has to come first; its rate is kept only for the
        // evidence text.
        const double rawCold = RawSerialReplyRate(sizes.throughputWarmupMs, partial) * perReply;
        const double raw = RawSerialReplyRate(sizes.throughputWindowMs, partial) * perReply;
        if (reference.Start())
            ref = SteadyPublishedRate(kReferenceRingName, sizes);
        reference.Stop();
        Device->Stream(0);
        // SteadyPublishedRate gives 0 when there is no ring or no publication, and raw is the
        // divisor of both ratios.
        if (lib == 0 || ref == 0 || raw == 0) {
            Problems.push_back(Format("throughput round %d: a pump published nothing", round));
            return false;
        }
        into.Add("libRates", lib);
        into.Add("refRates", ref);
        into.Add("rawRates", raw);
        into.Add("rawColdRates", rawCold);
        // Both rates come from the same round, so a slow spell of the machine tends to cancel out:
        // 190 KB/s against 200 KB/s give 0.95.
        into.Add("ratios", lib / raw);
        into.Add("refRatios", ref / raw);
        return true;
    });
    // The raw rate counts full replies alone, so replies cut short would make it too low and the
    // ratios too high.
    if (partial)
        Problems.push_back(Format("throughput: %ld raw serial replies were not full", partial));
    const Spread r = rounds.SpreadOf("ratios"), rr = rounds.SpreadOf("refRatios");
    AddFigure("pump_throughput_ratio", r.median, RangeOf(r),
              Format("library %.0f KB/s, reference pump %.0f KB/s (ratio %.3f, %s), 254 x raw full replies %.0f KB/s",
                     rounds.Median("libRates") / 1000, rounds.Median("refRates") / 1000, rr.median, RangeOf(rr).c_str(),
                     rounds.Median("rawRates") / 1000),
              ">= 0.95",
              Format("%d rounds, each: device reset and streaming %lu bytes/s (far above what the pump takes: the "
                     "device always has data); A: a child process loads the library; once its ring's position "
                     "moves and %d ms more have passed, the position is polled for %d ms; rate = bytes published "
                     "between the first and the last publication in the window / the time between them; B: with "
                     "no pump running, raw open + code-14 request (255 bytes of room) + close in a loop, %d ms of "
                     "warm-up then %d ms counted, 254 bytes x full replies per second; C (beside): the reference "
                     "pump measured as A; ratio = A / B.",
                     sizes.rounds, kFloodRate, sizes.throughputWarmupMs, sizes.throughputWindowMs,
                     sizes.throughputWarmupMs, sizes.throughputWindowMs));
    Evidence.push_back(Format("Raw code-14 replies in a continuous loop: %.0f KB/s over its first %d ms, %.0f KB/s "
                              "over the %d ms after that (the same loop, slowing down as it goes on).",
                              rounds.Median("rawColdRates") / 1000, sizes.throughputWarmupMs, rounds.Median("rawRates") / 1000,
                              sizes.throughputWindowMs));
    return rounds.Median("libRates");
}

// Bytes of the check pattern read in order, allowing for gaps: at a byte that
// is not the one expected, the reading resumes where the next 8 bytes read
// stand in the pattern (any 8 consecutive bytes tell their position).
std::size_t PatternBytesSeen(const std::vector<std::uint8_t>& bytes, unsigned long received, std::size_t& gaps)
{
    constexpr std::size_t kWindow = 8;
    std::size_t matched = 0, i = 0;
    unsigned long expected = 0;
    gaps = 0;
    while (i < bytes.size()) {
        // While the bytes agree, both positions move on together. Example: with positions 0 to 99
        // and 110 to 199 read, the first 100 match, the search below moves expected to 110, and
        // the other 90 match: 190 of 200 in one gap.
        if (bytes[i] == SimPatternByte(expected)) {
            ++matched, ++i, ++expected;
            continue;
        }
        ++gaps;
        // Fewer than 8 bytes cannot tell their position, so the rest stays unmatched and the
        // caller counts it as lost.
        if (i + kWindow > bytes.size())
            break;
        // The search goes forward only, since bytes are expected in stream order, and skips
        // expected itself, which has just failed to match. It ends at received, because the device
        // got no pattern bytes beyond that position.
        unsigned long at = expected + 1;
        for (; at + kWindow <= received; ++at) {
            std::size_t k = 0;
            while (k < kWindow && bytes[i + k] == SimPatternByte(at + k))
                ++k;
            if (k == kWindow)
                break;
        }
        if (at + kWindow > received)
            break;  // not the pattern any more
        // The index i stays where it is: the 8 bytes just compared are counted by the matching
        // branch on the next passes.
        expected = at;
    }
    return matched;
}

// What one run of StreamThroughPump found. The received and dropped counts are the device's own;
// seen is the number of bytes copied from the ring, and matched the part of them that
// PatternBytesSeen found in order. The loss is worked out by BenchLoss as received - matched.
struct LossResult {
    unsigned long rate = 0, received = 0, dropped = 0;
    std::size_t seen = 0, matched = 0, gaps = 0;
    double largestGapMs = 0;
};

// One pump's run at a stream rate: the device reset, the pump started, the
// pattern streamed for the given time, the ring read every millisecond until
// the device has nothing waiting.
template <typename Pump>
LossResult StreamThroughPump(Pump& pump, const char* ringName, unsigned long rate, int seconds)
{
    LossResult result;
    result.rate = rate;
    ResetDevice();
    // Stop is called after a failed start as well, so a Pump type must allow that.
    if (!pump.Start()) {
        pump.Stop();
        Problems.push_back("loss: a pump did not start");
        return result;
    }
    RingReader ring = RingReader::Open(ringName, FILE_MAP_READ);
    if (!ring) {
        pump.Stop();
        Problems.push_back("loss: no ring");
        return result;
    }
    // Three more serial requests show that the pump is at work before the stream begins. After 3 s
    // the run goes on regardless.
    const unsigned long first = SerialRequests();
    const LONGLONG ready = TicksAfterMs(3000);
    while (SerialRequests() < first + 3 && Ticks() < ready)
        Sleep(quarn::PumpTimerPeriod);

    std::vector<std::uint8_t> bytes;
    // Taken before the stream starts, so that the first streamed byte is among those read.
    long last = ring.Position();
    LONGLONG lastAt = Ticks(), quietSince = 0;
    Device->Stream(rate, seconds);
    // The stream's own length plus 5 s for the pump to empty the device; this bounds the loop if
    // the device never reports that it is done.
    const LONGLONG deadline = TicksAfterMs(seconds * 1000.0 + 5000);
    while (Ticks() < deadline) {
        const long now = ring.Position();
        if (now != last) {
            const LONGLONG at = Ticks();
            // The first publication is left out: the time before it includes the wait for the
            // stream to start and is no gap between two publications.
            if (!bytes.empty())
                result.largestGapMs = std::max(result.largestGapMs, Milliseconds(lastAt, at));
            lastAt = at;
            // The position is where the next byte will go, so now itself is not read. From
            // RingSize - 2 to 3 this copies five bytes, at RingSize - 2, RingSize - 1, 0, 1 and 2.
            // A full turn of the ring between two looks would go unnoticed, hence the short sleep
            // in this loop.
            for (; last != now; last = (last + 1) % quarn::RingSize)
                bytes.push_back(ring.Data()[last]);
        }
        const auto stats = Device->Stats();
        // An empty device is not yet the end: the pump may hold bytes that it has taken but not
        // published. The loop therefore goes on for five more timer periods, counted from the
        // first quiet look.
        if (stats && stats->stream_rate == 0 && stats->waiting == 0) {
            if (quietSince == 0)
                quietSince = Ticks();
            else if (Milliseconds(quietSince, Ticks()) > 5 * quarn::PumpTimerPeriod)
                break;
        }
        Sleep(1);
    }
    pump.Stop();
    const auto stats = Device->Stats();
    result.received = stats ? stats->received : 0;
    result.dropped = stats ? stats->dropped : 0;
    result.seen = bytes.size();
    result.matched = PatternBytesSeen(bytes, result.received, result.gaps);
    return result;
}

// The bytes of each round, one figure after another.
std::string PerRound(const std::vector<double>& values)
{
    std::string text;
    for (const double v : values)
        text += (text.empty() ? "" : ", ") + Format("%.0f", v);
    return text;
}

void BenchLoss(const Sizes& sizes, double sustainedRate)
{
    Progress("pump loss");
    // Just below the measured throughput, the same rate for both pumps in
    // every round; the order turns from round to round, so that both meet
    // the same moments of the machine.
    const unsigned long rate = static_cast<unsigned long>(sustainedRate * 0.95);
    int libraryLostMore = 0;
    Rounds rounds = RunRounds(sizes.rounds, [&](int round, Rounds& into) {
        LossResult lib, ref;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn + round) % 2 == 0) {
                LibraryHost host;
                lib = StreamThroughPump(host, quarn::kRingSectionName, rate, sizes.lossSeconds);
            } else {
                ReferencePump reference;
                ref = StreamThroughPump(reference, kReferenceRingName, rate, sizes.lossSeconds);
            }
        }
        if (lib.received == 0 || ref.received == 0) {
            Problems.push_back(Format("loss round %d: the device received nothing", round));
            return false;
        }
        const double lost = static_cast<double>(lib.received) - static_cast<double>(lib.matched);
        const double refLost = static_cast<double>(ref.received) - static_cast<double>(ref.matched);
        into.Add("lost", lost);
        into.Add("refLost", refLost);
        into.Add("dropped", static_cast<double>(lib.dropped));
        into.Add("gapMs", lib.largestGapMs);
        into.Add("refGapMs", ref.largestGapMs);
        libraryLostMore += lost > refLost ? 1 : 0;
        return true;
    });
    const Spread lost = rounds.SpreadOf("lost"), refLost = rounds.SpreadOf("refLost");
    const int count = static_cast<int>(rounds.Values("lost").size());
    AddFigure("pump_lost_bytes", lost.median, RangeOf(lost, "%.0f"),
              Format("at %lu bytes/s for %d s, %d rounds: the library lost %s, the reference pump %s (median %.0f); "
                     "the library lost more in %d of %d rounds; of the library's losses the device dropped %.0f "
                     "(median); largest gap between publications median %.1f ms (reference %.1f ms)",
                     rate, sizes.lossSeconds, count, PerRound(rounds.Values("lost")).c_str(),
                     PerRound(rounds.Values("refLost")).c_str(), refLost.median, libraryLostMore, count,
                     rounds.Median("dropped"), rounds.Median("gapMs"), rounds.Median("refGapMs")),
              "0",
              Format("%d rounds, each: the device streams the check pattern for %d s at 95%% of the median library "
                     "throughput above, A: through a child process that loads the library; B: through the "
                     "reference pump at the same rate, A and B in turn (the order turning from round to round). "
                     "This process reads the ring every millisecond from the position before the stream until "
                     "the device has nothing waiting; lost = bytes the device received - bytes read that are the "
                     "pattern's, in order (a gap is skipped by finding the position of the next 8 bytes read); "
                     "the device's drops count as lost. The figure is the median of A.",
                     sizes.rounds, sizes.lossSeconds));
    if (lost.max > 0)
        Evidence.push_back(Format("Loss: the device's buffer holds 16384 bytes, %.0f ms of the stream at %lu "
                                  "bytes/s; at 95%% of its throughput a pump has 5%% to spare, and the device "
                                  "drops bytes whenever its requests slow down by more than that for long enough "
                                  "to fill the buffer: the reference pump lost bytes in %d of %d rounds, the "
                                  "library in %d.",
                                  16384.0 * 1000 / rate, rate,
                                  static_cast<int>(std::count_if(rounds.Values("refLost").begin(),
                                                                 rounds.Values("refLost").end(),
                                                                 [](double v) { return v > 0; })),
                                  count,
                                  static_cast<int>(std::count_if(rounds.Values("lost").begin(),
                                                                 rounds.Values("lost").end(),
                                                                 [](double v) { return v > 0; }))));
}

// ---- Latency: byte enters the device -> its position is published ----------------------------

// One sample per fed byte: a delay uniform over a pump period after the last
// publication (so that the feeds fall at random phases of the tick), the
// time before the feed, then a tight poll of the position.
std::vector<double> LatencySamples(const RingReader& ring, int samples, std::mt19937& random, int& timeouts)
{
    std::uniform_real_distribution<double> phase(0.0, quarn::PumpTimerPeriod);
    std::vector<double> ms;
    const std::uint8_t byte = 0xA5;
    for (int i = 0; i < samples + 2; ++i) {
        const LONGLONG start = TicksAfterMs(phase(random));
        // Spins because Sleep wakes on the system's timer ticks, which would spoil the random
        // phase.
        while (Ticks() < start) {
        }
        // Read before the feed, or a quick publication could already be in the value and the poll
        // would run to its timeout. Any move counts as the fed byte's publication, so the device
        // must get no other data meanwhile.
        const long before = ring.Position();
        // Stamped before the call, so the cost of the control channel is part of each sample, for
        // both pumps alike.
        const LONGLONG fed = Ticks();
        Device->Feed(std::span(&byte, 1));
        const LONGLONG deadline = TicksAfterMs(500);
        bool published = false;
        // The position is read before the clock, so a publication found on the last look still
        // counts.
        while (!(published = ring.Position() != before) && Ticks() < deadline) {
        }
        const LONGLONG seen = Ticks();
        // A timed-out byte is not replaced by another, so the result can hold fewer than samples
        // values, or none.
        if (!published) {
            ++timeouts;
            continue;
        }
        if (i >= 2)  // the first two settle the pump in
            ms.push_back(Milliseconds(fed, seen));
    }
    return ms;
}


// Samples both pumps in turn within each round. The ratio is formed per round, while the samples
// are also pooled for the absolute percentiles and returned, in the form that WriteSvg draws.
LatencyResult BenchLatency(const Sizes& sizes)
{
    Progress("pump latency");
    LatencyResult all;
    // A fixed seed repeats the same sequence of delays in every run of the benchmark.
    std::mt19937 random(20240609);
    int timeouts = 0;
    std::vector<long> tickGaps(kTickGapBins, 0);
    LibraryHost host;
    ReferencePump reference;
    Rounds rounds = RunRounds(sizes.rounds, [&](int, Rounds& into) {
        ResetDevice();
        std::vector<double> lib, ref;
        if (host.Start()) {
            RingReader ring = RingReader::Open(quarn::kRingSectionName, FILE_MAP_READ);
            if (ring)
                lib = LatencySamples(ring, sizes.latencySamplesPerRound, random, timeouts);
        }
        host.Stop();
        if (reference.Start()) {
            RingReader ring = RingReader::Open(kReferenceRingName, FILE_MAP_READ);
            if (ring)
                ref = LatencySamples(ring, sizes.latencySamplesPerRound, random, timeouts);
        }
        reference.Stop();
        // The tick gaps are added before the check for empty samples, so a round that yields no
        // ratio still counts here.
        if (reference.infoView)
            for (int bin = 0; bin < kTickGapBins; ++bin)
                tickGaps[bin] += reference.Info().tickGaps[bin];
        // Without samples on both sides there is no ratio to form, and nothing of the round enters
        // the pools.
        if (lib.empty() || ref.empty())
            return false;
        into.Add("ratios", Percentile(lib, 99) / Percentile(ref, 99));
        all.library.insert(all.library.end(), lib.begin(), lib.end());
        all.reference.insert(all.reference.end(), ref.begin(), ref.end());
        return true;
    });
    if (timeouts)
        Problems.push_back(Format("latency: %d fed bytes were not published within 500 ms", timeouts));
    const Spread r = rounds.SpreadOf("ratios");
    const std::string samples = Format("%zu samples each", all.library.size());
    AddFigure("pump_latency_p99_ratio", r.median, RangeOf(r),
              Format("library p50 %.2f ms, p99 %.2f ms; reference pump p50 %.2f ms, p99 %.2f ms (%s)",
                     Percentile(all.library, 50), Percentile(all.library, 99), Percentile(all.reference, 50),
                     Percentile(all.reference, 99), samples.c_str()),
              "<= 1.05",
              Format("%d rounds, each: device reset, A: a child process loads the library; %d samples: wait a "
                     "uniformly random 0 to 10 ms after the last publication, read the performance counter, feed "
                     "one byte through the control channel, poll the ring's position in a tight loop until it "
                     "moves, read the counter again; B: the same with the reference pump (its own ring); "
                     "ratio = 99th percentile of A / of B, per round.",
                     sizes.rounds, sizes.latencySamplesPerRound));
    // One percentile over the pooled samples has no spread between rounds, so the range stays
    // empty.
    AddFigure("pump_latency_p99_ms", Percentile(all.library, 99), "",
              Format("p50 %.2f ms; pump period %u ms", Percentile(all.library, 50), quarn::PumpTimerPeriod), "<= 12",
              "The 99th percentile of all samples of A above, pooled over the rounds (" + samples + ").");
    // The reference pump's timer: how evenly its ticks came.
    long ticks = 0, counted = 0;
    for (long n : tickGaps)
        ticks += n;
    double p50 = 0, p99 = 0;
    // Adds up the bins until half, then 99%, of the gaps are covered, and reports that bin's upper
    // edge. With counts 10, 85, 4 and 1 the sums are 10, 95, 99 and 100: p50 is 2 bins wide, p99
    // 3. Since an upper edge is above 0, 0 can mean not found yet. The test of ticks keeps an
    // empty histogram from reporting the first bin.
    for (int bin = 0; bin < kTickGapBins && ticks > 0; ++bin) {
        counted += tickGaps[bin];
        if (p50 == 0 && counted * 2 >= ticks)
            p50 = (bin + 1) * kTickGapBinMs;
        if (p99 == 0 && counted * 100 >= ticks * 99)
            p99 = (bin + 1) * kTickGapBinMs;
    }
    Evidence.push_back(Format("Latency: the reference pump's periodic timer gave %ld gaps between ticks during the "
                              "latency rounds, at most %.1f ms for half of them and at most %.1f ms for 99%% (bins "
                              "of %.1f ms); a byte that arrives just after a drain waits one gap plus the next "
                              "drain.",
                              ticks, p50, p99, kTickGapBinMs));
    return all;
}

}  // namespace quarnbench
