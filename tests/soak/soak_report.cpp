// The end of a run: the device drained, the workers stopped, the figures
// counted and reported.
#include "tests/soak/soak_run.h"
#include "tests/soak/soak_ring.h"

#include "sim/pattern.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace soak {

// ---- The end: drain, stop, count ------------------------------------------------------

bool WaitDrained(quarnsim::SimControl& sim, DWORD boundMs)
{
    // The bound runs from this moment and is looked at after the success test, so a device that
    // drains on the last look still counts as drained. The wait can overrun the bound by about one
    // 50 ms sleep and one query of the device.
    const LONGLONG start = Now();
    for (;;) {
        // The query can come back without figures. That counts as not empty, so one failed query
        // costs another turn of the loop, and a query that goes on failing ends in false at the
        // bound.
        auto stats = sim.Stats();
        const bool empty = stats && stats->waiting == 0;
        // An empty device is not enough: a pump may have taken the last bytes and not yet put them
        // into the ring. The reader thread stamps lastRingAdvance after it hands over a chunk, so
        // more than 500 ms of quiet means that no new bytes were seen arriving for that long. With
        // a last advance 480 ms ago the loop sleeps and looks again, and the next look, some 50 ms
        // later, passes.
        if (empty && TicksToMs(Now() - gRun.lastRingAdvance) > 500)
            return true;
        if (TicksToMs(Now() - start) > boundMs)
            return false;
        Sleep(50);
    }
}

// Works in two passes. Each worker is first told to exit, so that they wind down side by side, and
// then they are waited for one by one in slot order. A worker in a late slot thus has the waits
// for the earlier ones as extra time, and a stuck one costs its own bound, not that of the whole
// table.
void StopWorkers()
{
    for (int slot = 0; slot < gRun.options.workers; ++slot)
        Send(slot, kExit, 0);
    for (int slot = 0; slot < gRun.options.workers; ++slot) {
        Worker& worker = gRun.workers[slot];
        {
            // The lock covers the look at the process and the flag, not the wait below. Held
            // across a wait of up to kCommandBoundMs, it would stall every other thread that needs
            // the table.
            std::lock_guard<std::mutex> hold(gRun.workersMutex);
            // A slot without a process has nothing to wait for, and it counts neither as a hang
            // nor as a crash.
            if (!worker.process)
                continue;
            // Set before the wait and under the lock, so that a thread which takes the same lock
            // later finds the flag up before this one goes on to reap the process.
            worker.killing = true;
        }
        // Only this thread changes the table now; the monitor goes on
        // reading it while this one waits.
        if (!worker.process->Wait(kCommandBoundMs)) {
            // A worker that had to be killed counts as a hang alone; the exit flag is tested in
            // the other branch, so the same worker is not counted as a crash too. The second wait
            // has its own bound of 10 s, so that a process slow to die cannot hold up the end of
            // the run for good.
            gRun.counts.hangs++;
            NoteFault("hang: a worker did not end when told", Now());
            worker.process->Kill();
            worker.process->Wait(10000);
        } else if (!gRun.shared->workers[slot].exitedCleanly) {
            // The process ended in time but had not set its flag in the shared block, so it went
            // down somewhere before the end of its own exit. The flag is read from the block and
            // not from the process, which is gone by now.
            gRun.counts.crashes++;
            NoteFault("crash: a worker ended without finishing its exit", Now());
        }
        // Read after the process has ended, or its kill has been waited for, and before the reset
        // below destroys the object that holds the text.
        std::string output = worker.process->Output();
        if (!output.empty())
            std::printf("worker %d said: %s", slot, output.c_str());
        // The lock is taken again because the reset changes the pointer that the monitor reads.
        std::lock_guard<std::mutex> hold(gRun.workersMutex);
        worker.process.reset();
    }
}

// What the workers counted, summed over their slots.
struct WorkerTotals {
    long long calls = 0, expected[kCauseKinds] = {}, unexpected = 0, wrong = 0, probeCalls = 0, probeFailures = 0;
    // The units differ. longestCallTicks and serialRequestTicks stay in ticks until Gather
    // converts them, while longestLoad, longestUnload and longestPumpBox are already milliseconds
    // when SumWorkers stores them. Converting one of those again would give a wrong figure.
    long long longestCallTicks = 0, longestLoad = 0, longestUnload = 0, handlesLeft = 0, heldUnloads = 0,
              heldUnloadsAtABox = 0;
    long long longestPumpBox = 0;
    long long loads = 0, unloads = 0, serialBytes = 0, serialRequests = 0, unnamedHolderRequests = 0, takeOvers = 0,
              unnamedWhileEmpty = 0, unnamedWhileNaming = 0;
    LONGLONG serialRequestTicks = 0;
    LONGLONG longestCallAt = 0;
    // Indexed by export id, as callsByExport is in each thread's slot; Gather picks the entries
    // out by the same ids.
    long long byExport[kExportCount] = {};
};

// Sums what the workers counted; the calls they recorded as wrong or
// unexpected are noted as faults, with their moments.
WorkerTotals SumWorkers()
{
    WorkerTotals w;
    for (int slot = 0; slot < gRun.options.workers; ++slot) {
        const WorkerBlock& block = gRun.shared->workers[slot];
        // Goes by the threads the run was started with, so slots beyond options.threads are not
        // read.
        for (int t = 0; t < gRun.options.threads; ++t) {
            const ThreadSlot& s = block.threads[t];
            w.calls += s.calls;
            for (int e = 0; e < kExportCount; ++e)
                w.byExport[e] += s.callsByExport[e];
            for (int k = 0; k < kCauseKinds; ++k)
                w.expected[k] += s.expectedFailures[k];
            w.unexpected += s.unexpectedFailures;
            w.wrong += s.wrongResults;
            w.probeCalls += s.probeOverlapCalls;
            w.probeFailures += s.probeOverlapFailures;
            // The moment moves together with the length, so the two describe the same call. On a
            // tie the earlier slot keeps its place.
            if (s.longestCallTicks > w.longestCallTicks) {
                w.longestCallTicks = s.longestCallTicks;
                w.longestCallAt = s.longestCallAt;
            }
            // Looked up by the exportId in a record, so the names must stand in the order of the
            // ids. A new export needs its name here at the same place; a missing one would leave a
            // null pointer to be printed.
            static const char* kExportNames[kExportCount] = {"DoGetInDataPorts", "DoGetInDataPort", "DoEEPROMRead",
                                                             "DoEEPROMRead2",    "DoEEPROMWrite",   "TestDriver",
                                                             "DoEEPROMRead3"};
            // The limit keeps the index below kRecordsPerThread even if the counter stands higher.
            // The total in w.wrong comes from a counter of its own, so the report can show more
            // wrong results than there are notes.
            for (int r = 0; r < std::min<LONG>(LONG{s.wrongRecorded}, kRecordsPerThread); ++r) {
                char what[160];
                std::snprintf(what, sizeof(what), "wrong result: %s returned %ld (detail 0x%lx), a call that began",
                              kExportNames[s.wrong[r].exportId], s.wrong[r].result,
                              static_cast<unsigned long>(s.wrong[r].detail));
                // The fault is given the start of the call rather than the time of this count, so
                // that the note points into the run at the place where the call was made.
                NoteFault(what, s.wrong[r].start);
            }
            for (int r = 0; r < std::min<LONG>(LONG{s.unexpectedRecorded}, kRecordsPerThread); ++r) {
                char what[160];
                std::snprintf(what, sizeof(what), "unexpected failure: %s returned %ld after %lld ms, a call that began",
                              kExportNames[s.unexpected[r].exportId], s.unexpected[r].result,
                              TicksToMs(s.unexpected[r].end - s.unexpected[r].start));
                NoteFault(what, s.unexpected[r].start);
            }
        }
        // From here on the figures belong to the whole process and not to a thread, so they are
        // taken once per worker, outside the thread loop. Durations keep their maximum, and the
        // counts below are added up.
        w.longestLoad = std::max<long long>(w.longestLoad, TicksToMs(block.longestLoadTicks));
        w.longestUnload = std::max<long long>(w.longestUnload, TicksToMs(block.longestUnloadTicks));
        w.longestPumpBox = std::max<long long>(w.longestPumpBox, TicksToMs(Load64(block.pumpBoxLongestTicks)));
        w.handlesLeft += block.handlesLeft;
        w.heldUnloads += block.heldUnloads;
        w.heldUnloadsAtABox += block.heldUnloadsAtABox;
        w.unnamedHolderRequests += block.unnamedHolderRequests;
        w.unnamedWhileEmpty += block.unnamedWhileEmpty;
        w.unnamedWhileNaming += block.unnamedWhileNaming;
        w.takeOvers += block.takeOvers;
        w.loads += block.loads;
        w.unloads += block.unloads;
        w.serialBytes += block.serialBytes;
        w.serialRequests += block.serialRequests;
        // Summed in ticks beside the number of requests, so that Gather can form the mean over all
        // workers. At 10,000,000 ticks a second, 30,000 ticks over 3 requests make 3,000 us in all
        // and a mean of 1,000 us; with no requests the figure is 0, which avoids a division by
        // zero.
        w.serialRequestTicks += block.serialRequestTicks;
    }
    return w;
}

// Notes faults besides returning figures, and SumWorkers does so too, so it belongs once at the
// end of a run. The workers' counts are final once StopWorkers has returned, and the ring's once
// the checker thread has done its Flush; called earlier, it would take bytes still waiting to be
// checked for unpublished ones.
std::vector<Figure> Gather(const SIM_STATS& stats)
{
    const WorkerTotals w = SumWorkers();
    // A copy, raised below without touching gRun.counts. The workers report just their longest
    // load and unload, so each kind adds at most one hang, however many of them ran over.
    long long hangs = gRun.counts.hangs;
    if (w.longestLoad > kLoadBoundMs) {
        hangs++;
        // No moment is kept with the longest load, so the start of the run stands in for it; the
        // same goes for the unload below.
        NoteFault("hang: a load took longer than its bound", gRun.shared->startedAt);
    }
    if (w.longestUnload > kUnloadBoundMs) {
        hangs++;
        NoteFault("hang: an unload took longer than its bound", gRun.shared->startedAt);
    }
    if (w.handlesLeft > 0)
        NoteFault("handles left after an unload (count at the end of the run)", Now());
    if (w.heldUnloads > 0)
        NoteFault("held unloads: an unload waited out its whole wait for the pump (count at the end of the run)",
                  Now());

    const RingFigures& ring = gRun.checker->Figures();
    // Bytes that left the device but never reached the ring: at most the
    // one reply that each killed owner's pump had taken and not published,
    // and beyond that bound, lost.
    const long long unpublished = static_cast<long long>(stats.delivered) - ring.published;
    // Each kill of the ring's owner excuses at most one reply. If kMostSerialBytes were 64, two
    // kills would excuse 128 bytes: 150 unpublished bytes give 128 in flight and 22 lost, while
    // 100 are all in flight and none lost.
    const long long inFlightBound = gRun.counts.ownerKills * kMostSerialBytes;
    // The difference is negative if the ring published more than the device's count says; the
    // clamp turns that into 0 in flight, and the maximum in the sum below keeps it from lowering
    // the lost bytes.
    const long long inFlight = std::clamp<long long>(unpublished, 0, inFlightBound);
    // The device's drops: those that fit no cause, and each cause's
    // stretches beyond their own bounds, are lost.
    const std::vector<DropCauseTotals> drops = DropTotals();
    // Bytes and stretches are kept apart: dropsOver goes into the lost bytes, while stretchesOver
    // is a count of its own and must not be added to them.
    long long dropsOver = 0, stretchesOver = 0;
    for (const DropCauseTotals& t : drops) {
        dropsOver += t.over;
        stretchesOver += t.episodesOver;
    }
    NoteDropsOverBounds();
    // Adds the drops without a cause, those at capacity, the part of the excused drops beyond
    // their bounds, and the unpublished bytes beyond the kills' share. Drops within their bounds
    // stay out; they show up in each cause's own figures.
    const long long lost = static_cast<long long>(gRun.monitor.droppedUnexcused) +
                           static_cast<long long>(gRun.monitor.droppedAtCapacity) + dropsOver +
                           std::max(0LL, unpublished - inFlight);
    if (gRun.monitor.droppedUnexcused > 0)
        NoteFault("lost: the device dropped bytes that fit no cause, first",
                  gRun.monitor.firstUnexcusedDropAt);
    if (gRun.monitor.droppedAtCapacity > 0)
        NoteFault("lost: the device dropped bytes while a pump drained all along (at the device path's capacity), "
                  "first",
                  gRun.monitor.firstAtCapacityDropAt);
    // With sharedLooksReported the looks are still counted and shown, but they raise no fault
    // here, and lock_shared_looks loses its must-be-0 mark below. The two places have to follow
    // the same option.
    if (gRun.monitor.looksShared > 0 && !gRun.options.sharedLooksReported)
        NoteFault("lock: more than one holder at a look, first", gRun.monitor.firstSharedLookAt);
    // True just when the unpublished bytes exceed the bound, since inFlight equals them up to
    // there. The gaps printed below are those of at least 50,000 bytes, of which the checker keeps
    // the first 20; they go to the console and not into the report.
    if (unpublished > inFlight) {
        NoteFault("lost: bytes left the device and never reached the ring, beyond one reply per killed owner;", Now());
        for (const auto& gap : gRun.checker->LongGaps())
            std::printf("long gap in the ring: %lu bytes from stream position %lu, seen %s\n", gap.length, gap.from,
                        Moment(gap.at).c_str());
    }
    if (ring.duplicated > 0)
        NoteFault("ring: bytes duplicated or reordered, first", ring.firstDuplicateAt);
    if (ring.wrongBytes > 0)
        NoteFault("ring: bytes that are no part of the pattern (" + gRun.firstWrongContext + "), first",
                  ring.firstWrongAt);

    long long expectedAll = 0;
    for (long long e : w.expected)
        expectedAll += e;
    // Each entry holds a name, a value, whether the value must be 0, and for some a bound, which
    // is shown but not compared here. in_flight_lost_bytes is not marked, because its part beyond
    // the bound is already in lost_bytes, which is. A moment of 0 means that the event did not
    // happen, so it is shown as 0 and not converted.
    std::vector<Figure> figures = {
        {"calls", w.calls, false},
        {"calls_DoGetInDataPorts", w.byExport[kDoGetInDataPorts], false},
        {"calls_DoGetInDataPort", w.byExport[kDoGetInDataPort], false},
        {"calls_DoEEPROMRead", w.byExport[kDoEEPROMRead], false},
        {"calls_DoEEPROMRead2", w.byExport[kDoEEPROMRead2], false},
        {"calls_DoEEPROMWrite", w.byExport[kDoEEPROMWrite], false},
        {"calls_TestDriver", w.byExport[kTestDriver], false},
        {"calls_DoEEPROMRead3", w.byExport[kDoEEPROMRead3], false},
        {"failures_expected", expectedAll, false},
        {"failures_expected_fault", w.expected[kFaultWindow], false},
        {"failures_expected_unplug", w.expected[kUnplugWindow], false},
        {"failures_expected_killed_process", w.expected[kKillWindow], false},
        {"failures_unexpected", w.unexpected, true},
        {"wrong_results", w.wrong, true},
        {"lost_bytes", lost, true},
        {"in_flight_lost_bytes", unpublished, false, inFlightBound},
        {"in_flight_seen_bytes", gRun.counts.inFlightSeen, false},
        {"in_flight_seen_at_one_kill_most_bytes", gRun.counts.inFlightSeenMost, false, kMostSerialBytes},
        {"duplicated_bytes", ring.duplicated, true},
        {"ring_wrong_bytes", ring.wrongBytes, true},
        {"ring_fragment_bytes", ring.fragmentBytes, false},
        {"ring_bad_positions", gRun.badPositions.load(), true},
        {"crashes", gRun.counts.crashes, true},
        {"hangs", hangs, true},
        {"handles_left", w.handlesLeft, true},
        {"longest_call_ms", TicksToMs(w.longestCallTicks), false},
        {"longest_call_at_ms", w.longestCallAt ? SinceStartMs(w.longestCallAt) : 0, false},
        {"longest_writerless_ms", gRun.monitor.longestWriterlessMs, false},
        {"longest_take_over_ms", gRun.monitor.longestTakeOverMs, false},
        {"failed_take_overs", gRun.monitor.takeOverFailures, true},
        {"longest_writerless_at_ms", gRun.monitor.longestWriterlessAt ? SinceStartMs(gRun.monitor.longestWriterlessAt) : 0,
         false},
        {"longest_load_ms", w.longestLoad, false},
        {"longest_unload_ms", w.longestUnload, false},
        {"stream_bytes", static_cast<long long>(stats.received), false},
        {"delivered_bytes", static_cast<long long>(stats.delivered), false},
        {"delivered_to_pumps_seen", w.serialBytes, false},
        {"published_bytes", ring.published, false},
        {"ring_gap_bytes", ring.gaps, false},
        {"dropped_bytes", static_cast<long long>(stats.dropped), false},
        {"dropped_unplugged_device_count_bytes", static_cast<long long>(stats.dropped_unplugged), false},
        {"dropped_without_a_cause_bytes",
         static_cast<long long>(gRun.monitor.droppedUnexcused) + static_cast<long long>(gRun.monitor.droppedAtCapacity),
         true},
        {"dropped_over_bounds_bytes", dropsOver, true},
        {"drop_stretches_over_bounds", stretchesOver, true},
        {"device_resets", gRun.monitor.deviceResets, true},
        {"serial_requests", w.serialRequests, false},
        {"serial_request_mean_us", w.serialRequests ? w.serialRequestTicks * 1000000 / gRun.shared->frequency / w.serialRequests : 0,
         false},
        {"lock_holders_most", gRun.monitor.mostHolders, false},
        {"lock_shared_looks", gRun.monitor.looksShared, !gRun.options.sharedLooksReported},
        {"lock_held_looks", gRun.monitor.looksHeld, false},
        {"lock_unsettled_looks", gRun.monitor.looksUnsettled, false},
        {"device_requests_beside_delayed", gRun.monitor.requestsBesideDelayed, false},
        {"unnamed_holder_requests", w.unnamedHolderRequests, false},
        {"unnamed_holder_requests_record_empty", w.unnamedWhileEmpty, false},
        {"unnamed_holder_requests_record_being_written", w.unnamedWhileNaming, false},
        {"lock_take_overs", w.takeOvers, false},
        {"reader_longest_gap_ms", gRun.readerLongestGapMs.load(), false},
        {"reader_largest_advance_bytes", gRun.readerLargestAdvance.load(), false},
        {"dropped_at_capacity_bytes", static_cast<long long>(gRun.monitor.droppedAtCapacity), false},
        {"first_drop_at_capacity_ms", gRun.monitor.firstAtCapacityDropAt ? SinceStartMs(gRun.monitor.firstAtCapacityDropAt) : 0,
         false},
        {"kills", gRun.counts.kills, false},
        {"owner_kills", gRun.counts.ownerKills, false},
        {"holder_kills", gRun.counts.holderKills, false},
        {"holder_kill_to_next_read_ms_most", gRun.mostHolderKillToReadMs, false},
        {"lock_time_outs", gRun.counts.lockTimeOuts, false},
        {"older_library_hold_to_kill_ms_most", gRun.mostOlderHoldToKillMs, false},
        {"pump_error_box_ms_most", w.longestPumpBox, false},
        {"restarts", gRun.counts.restarts, false},
        {"loads", w.loads, false},
        {"unloads", w.unloads, false},
        {"held_unloads", w.heldUnloads, true},
        {"held_unloads_at_an_error_box", w.heldUnloadsAtABox, false},
        {"reloads", gRun.counts.reloads, false},
        {"quits_posted", gRun.counts.quits, false},
        {"loader_threads_ended", gRun.counts.loaderEnds, false},
        {"faults_injected", gRun.counts.faults, false},
        {"unplugs", gRun.counts.unplugs, false},
        {"port_changes", gRun.counts.portSets, false},
        {"probe_storms", gRun.counts.storms, false},
        {"calls_during_probe_storms", w.probeCalls, false},
        {"failures_during_probe_storms", w.probeFailures, false},
        {"error_boxes_dismissed", gRun.counts.boxes, false},
        {"actions", static_cast<long long>(gRun.schedule.size()), false},
        {"actions_skipped", gRun.counts.skipped, false},
    };
    // Each cause of the device's drops, beside the drops' other figures: its
    // bytes beside the sum of its stretches' bounds, how many stretches, and
    // the largest share of its own bound that one of them dropped.
    std::vector<Figure> causes;
    // drops and kDropCauseNames are both indexed by cause, so DropTotals has to return an entry
    // for each of the kDropCauses in the same order.
    for (int cause = 0; cause < kDropCauses; ++cause) {
        // A cause called unplugged gives dropped_unplugged_bytes. The explanation in WriteReport
        // spells these names out, so a renamed cause needs its text changed there too.
        const std::string name = std::string("dropped_") + kDropCauseNames[cause];
        const DropCauseTotals& t = drops[cause];
        causes.push_back({name + "_bytes", t.dropped, false, t.bound});
        causes.push_back({name + "_stretches", t.episodes, false});
        // Shows a narrow escape that the sums hide. Of two stretches bounded at 1,000 bytes each,
        // one dropping 900 and the other 100, the sums say 1,000 of 2,000, but this figure says
        // 90.
        causes.push_back({name + "_most_of_bound_percent", t.mostSharePercent, false});
    }
    const auto after = std::find_if(figures.begin(), figures.end(),
                                    [](const Figure& f) { return f.name == "drop_stretches_over_bounds"; });
    // Inserted behind the figure that was found. If its name ever changes, the search yields the
    // end, and the causes are appended there instead of stepping past the end.
    figures.insert(after == figures.end() ? after : after + 1, causes.begin(), causes.end());
    return figures;
}

void WriteReport(const std::vector<Figure>& figures, bool passed, const std::vector<std::string>& notes,
                 const std::string& rxNote)
{
    // Replaces the report of the run before. Binary mode keeps the line ends as single newlines on
    // Windows as well.
    FILE* file = std::fopen(gRun.options.report.c_str(), "wb");
    if (file == nullptr) {
        // A report that cannot be written is mentioned on the console and otherwise skipped; the
        // caller gets no sign of it.
        std::printf("cannot write %s\n", gRun.options.report.c_str());
        return;
    }
    std::fprintf(file, "# Reliability\n\n");
    std::fprintf(file,
                 "Figures of the last `./run soak %u --seed %u`: %d processes with %d calling threads each, the "
                 "simulated device streaming its check pattern at %lu bytes/s, a reader checking every ring byte, "
                 "and %zu chaos actions drawn from the seed. %s\n\n",
                 gRun.options.seconds, gRun.options.seed, gRun.options.workers, gRun.options.threads, gRun.options.rate,
                 gRun.schedule.size(), rxNote.c_str());
    if (!gRun.options.skip.empty()) {
        std::string skipped;
        // The separator also opens the next quoted name, so two kinds a and b come out as `a`, `b`
        // with no comma left over at the end.
        for (const auto& kind : gRun.options.skip)
            skipped += (skipped.empty() ? "`" : ", `") + kind + "`";
        std::fprintf(file, "Actions of the schedule left out (`--skip`): %s.\n\n", skipped.c_str());
    }
    // The verdict is the caller's; it is not worked out again from the figures in the table.
    std::fprintf(file, "Result: **%s**\n\n", passed ? "passed" : "failed");
    std::fprintf(file, "| figure | value | must be 0 | bound |\n|---|---|---|---|\n");
    for (const auto& f : figures) {
        // A negative bound means none and leaves the column empty, while a bound of 0 is printed,
        // as for a cause that had no stretches to allow for.
        const std::string bound = f.bound >= 0 ? std::to_string(f.bound) : "";
        std::fprintf(file, "| `%s` | %lld | %s | %s |\n", f.name.c_str(), f.value, f.mustBeZero ? "yes" : "",
                     bound.c_str());
    }
    if (!notes.empty()) {
        std::fprintf(file, "\nWhat went wrong, with the moment to replay it from:\n\n");
        for (const auto& note : notes)
            std::fprintf(file, "- %s\n", note.c_str());
    }
    // The eleven arguments at the end must keep the order and types of the conversions scattered
    // through the text, and a literal percent sign is written twice. The kill limit is divided as
    // a whole number, so 5,500 ms would read as 5 s, and a duty of 0.9 prints as 90. The names in
    // backquotes are those that Gather gives its figures and have to change with them.
    std::fprintf(file,
                 "\nHow the figures are counted: a failed call is *expected* when it overlapped a fault of the "
                 "device (armed, or its delayed answer pending), an unplug, or a kill until some pump reads from the "
                 "device again (at most %lld s: a killed holder of the plain event, as an older library takes it, "
                 "leaves the lock taken until a time-out or a probe frees it); otherwise "
                 "it is *unexpected*. Every byte the device dropped goes to exactly one cause, each stretch of "
                 "which has its own bound (the stream's rate R, the room that the device's receive buffer had at "
                 "a stretch's start, the pump's return after a stretch %lld ms): "
                 "`dropped_unplugged_bytes`, the device's own count of its drops while unplugged, at most R times "
                 "the unplug less the room; `dropped_without_a_pump_bytes`, while no process had its pump running "
                 "(each told to quit, unloaded or killed), at most R times the stretch and the return less the room; "
                 "`dropped_in_pump_pauses_bytes`, in the pump's %lu ms pause after a drain that a fault, an unplug "
                 "or an older library's hold failed (from the pump's error box when its take timed out), at most R "
                 "times the pause, the return and the box as long as it stood (the user's time, here the "
                 "dismisser's: `pump_error_box_ms_most`; after a drain that nothing failed: 0); "
                 "`dropped_older_library_holds_bytes`, while a holder of the plain event (as an "
                 "older library takes it) held the lock until its kill and then kept it until the first time-out "
                 "freed it (the first error box after the kill), "
                 "at most R times the hold until the kill (`older_library_hold_to_kill_ms_most`) and the %lu ms "
                 "time-out after it; `dropped_during_delays_bytes`, while a delay fault held its requests, "
                 "at most R times their delays and the return less the room. A drop that stretches of several "
                 "causes overlap goes to the first of these causes whose stretches' bounds leave room (and beyond "
                 "every bound, over the first's). The bound column gives the sum of the stretches' bounds; a stretch over "
                 "its own bound fails the run (`drop_stretches_over_bounds`, `dropped_over_bounds_bytes`), and so "
                 "does a drop that fits no cause (`dropped_without_a_cause_bytes`), a kill of the ring's owner and "
                 "a take-over included; of those, a drop while some pump spent at least %.0f%% of the time the "
                 "device's buffer takes to fill draining (holding the lock for its requests, which kept coming "
                 "back) is shown apart (`dropped_at_capacity_bytes`). All of these are in `lost_bytes`. "
                 "The lock's holders are counted at every look of the monitor "
                 "(`lock_holders_most`; `lock_shared_looks`, the looks that found more than one; a look counts only "
                 "when no hold began or ended while the workers' counts were read, else it is unsettled, "
                 "`lock_unsettled_looks`): in each worker a "
                 "thread holds the lock from a wait that took the lock's event (told by its name, whatever the "
                 "wait's limit), or from its first request with the holder record (`%s`) "
                 "naming it (a take-over from a gone holder, `lock_take_overs`), until it sets the event, waits "
                 "again or returns; the library's requests made by a holder that the record does not name are "
                 "`unnamed_holder_requests`. Bytes that left the device and "
                 "never reached the ring (`in_flight_lost_bytes`) are in flight up to one reply (%lld bytes) per "
                 "kill of the ring's owner (`owner_kills`: its pump read in the last 200 ms, or had bytes not yet "
                 "published, or a read under way), lost beyond that; `in_flight_seen_bytes` is what the killed "
                 "owners' pumps had taken and not published as their watches saw it (the library's own device "
                 "requests intercepted in the worker), at most one reply at each kill "
                 "(`in_flight_seen_at_one_kill_most_bytes`). Hangs are calls over %lu ms, loads over %lu ms, unloads over "
                 "%lu ms, and workers that do not obey within %lu ms.\n",
                 kKillEffectMs / 1000, kDrainResumeMs, static_cast<unsigned long>(quarn::kFailedDrainPause),
                 static_cast<unsigned long>(quarn::AccessLockTimeout), kBusyPumpDuty * 100, quarn::kLockRecordName,
                 kMostSerialBytes, kCallBoundMs, kLoadBoundMs, kUnloadBoundMs, kCommandBoundMs);
    std::fclose(file);
}

// The receive buffer size, through the tool: a device that does not know
// the command is left as it is.
std::string SetRxBuffer()
{
    // A size of 0 means that the buffer is left alone, and the tool is not run at all. Each way
    // out returns a full sentence fit for the report.
    if (gRun.options.rxBuffer == 0)
        return "The device kept its own receive buffer.";
    const auto result = quarntest::RunProgram("quarnsim", {"rxbuffer", std::to_string(gRun.options.rxBuffer)}, 30000);
    // The exit code may be absent, so its presence is tested before its value. An absent code and
    // a code other than 0 are treated alike: the run goes on with the device's own buffer.
    if (result.exitCode && *result.exitCode == 0)
        return "The device's receive buffer was set to " + std::to_string(gRun.options.rxBuffer) + " bytes.";
    // In this message -1 stands for no exit code at all.
    std::printf("note: quarnsim does not take 'rxbuffer %lu' (exit %ld); the device keeps its own receive buffer\n",
                gRun.options.rxBuffer, result.exitCode ? static_cast<long>(*result.exitCode) : -1L);
    return "The device's receive buffer could not be set (the tool does not know `rxbuffer`): it kept its own.";
}

}  // namespace soak
