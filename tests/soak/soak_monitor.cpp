// The monitor: the ring's writer, the device's drops, hangs and crashes, the
// lock's holders; and the dismisser of error boxes.
#include "tests/soak/soak_run.h"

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

// ---- The monitor: writer, drops, hangs, crashes -------------------------------------

// The lock's events of every worker from since to until, in time order:
// who took the event, who set it (a holder, or a thread that held nothing:
// a forced release or a probe's free), and the requests of the last 500 ms.
void PrintLockEvents(LONGLONG since, LONGLONG until)
{
    struct Seen {
        LONGLONG at;
        int worker;
        LONG thread, kind, detail;
    };
    std::vector<Seen> seen;
    for (int slot = 0; slot < gRun.options.workers; ++slot) {
        const WorkerBlock& block = gRun.shared->workers[slot];
        const LONG count = block.lockEventCount;
        for (LONG i = std::max<LONG>(0, count - kLockEventsKept); i < count; ++i) {
            const auto& e = block.lockEvents[i % kLockEventsKept];
            if (e.at >= since && e.at <= until)
                seen.push_back({e.at, slot, e.threadId, e.kind, e.detail});
        }
    }
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.at < b.at; });
    static const char* kKind[] = {"?", "wait took the event", "take-over", "request with no take seen",
                                  "holder sets the event", "set by a thread holding nothing",
                                  "hold ends with no set", "request begins", "request ends", "error box",
                                  "unload: the watches are gone", "unload: FreeLibrary returned"};
    static_assert(sizeof(kKind) / sizeof(kKind[0]) == kEventKinds);
    for (const Seen& e : seen) {
        const bool request = e.kind == kEventRequestBegins || e.kind == kEventRequestEnds;
        if (request && until - e.at > MsToTicks(500))
            continue;
        std::printf("  %9.3f ms worker %d thread %lu: %s (%ld)\n",
                    static_cast<double>(e.at - gRun.shared->startedAt) * 1000.0 / gRun.shared->frequency, e.worker,
                    static_cast<unsigned long>(e.thread), kKind[std::clamp<LONG>(e.kind, 0, kEventKinds - 1)],
                    static_cast<long>(e.detail));
    }
}

// At every poll of the device: a request that came while the same delayed
// request stayed pending is a second request in flight at the device.
void FollowDelayed(const SIM_STATS& stats, LONGLONG now)
{
    static bool had = false;
    static SIM_STATS last{};
    unsigned long requests = 0, lastRequests = 0;
    for (int i = 0; i < 16; ++i) {
        requests += stats.requests[i];
        lastRequests += last.requests[i];
    }
    if (had && last.delayed_pending > 0 && stats.delayed_pending > 0 && stats.faults_served == last.faults_served &&
        stats.cancelled == last.cancelled && requests > lastRequests) {
        if (gRun.monitor.firstBesideDelayedAt == 0) {
            gRun.monitor.firstBesideDelayedAt = now;
            std::printf("first request at the device beside a pending delayed one %s: %lu requests in 10 ms, "
                        "%lu delayed pending\n", Moment(now).c_str(), requests - lastRequests,
                        stats.delayed_pending);
            std::fflush(stdout);
        }
        gRun.monitor.requestsBesideDelayed += requests - lastRequests;
    }
    last = stats;
    had = true;
}

// The lock's record, mapped once the library has made it.
const volatile quarn::LockRecord* RecordView()
{
    static const volatile quarn::LockRecord* record = nullptr;
    if (record == nullptr) {
        quarn::UniqueHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, quarn::kLockRecordName));
        record = static_cast<const volatile quarn::LockRecord*>(
            mapping ? MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, sizeof(quarn::LockRecord)) : nullptr);
    }
    return record;
}

// The process that the record names as the lock's holder, or 0 when it
// names nobody (or its identity is being written).
DWORD RecordedHolderProcess()
{
    const volatile quarn::LockRecord* record = RecordView();
    if (record == nullptr || record->Version != quarn::kLockRecordVersion)
        return 0;
    const LONG64 word = quarn::ReadLockWord(*record);
    quarn::LockHolderIdentity holder;
    return quarn::MarkOf(word) == quarn::LockMark::kNamed && quarn::ReadLockHolder(*record, word, holder)
               ? holder.ProcessId
               : 0;
}

// The holders in one worker: those its watches counted, or, while an
// unload keeps them from seeing its pump's release, the one the record
// names in its process.
LONG HoldersIn(int slot, DWORD recordedProcess)
{
    const WorkerBlock& block = gRun.shared->workers[slot];
    if (block.unwatched)
        return recordedProcess != 0 && recordedProcess == static_cast<DWORD>(block.processId) ? 1 : 0;
    return std::max<LONG>(0, static_cast<LONG>(block.lockHolders));
}

// What the lock's record says now, for the report of a look that found
// more than one holder.
std::string HolderRecordText()
{
    const volatile quarn::LockRecord* record = RecordView();
    if (record == nullptr)
        return "no lock record";
    const LONG64 word = quarn::ReadLockWord(*record);
    quarn::LockHolderIdentity holder;
    const bool identified = quarn::ReadLockHolder(*record, word, holder);
    char text[200];
    std::snprintf(text, sizeof(text), "the lock record: version %ld, generation %lu, mark %u, ticket %lu, process %lu, "
                  "thread %lu%s", static_cast<long>(record->Version), static_cast<unsigned long>(quarn::GenerationOf(word)),
                  static_cast<unsigned>(quarn::MarkOf(word)), static_cast<unsigned long>(quarn::TicketOf(word)),
                  static_cast<unsigned long>(holder.ProcessId), static_cast<unsigned long>(holder.ThreadId),
                  identified ? "" : " (not identified)");
    return text;
}

void CountLockHolders(LONGLONG now)
{
    // The workers' counts are read one after the other: a hold handed on
    // from one worker to another between two of those reads would look
    // like two. Only a look during which no hold began or ended counts.
    long long holders = 0;
    bool settled = false;
    for (int attempt = 0; attempt < 8 && !settled; ++attempt) {
        const LONG before = InterlockedCompareExchange(&gRun.shared->holdChanges, 0, 0);
        holders = 0;
        for (int slot = 0; slot < gRun.options.workers; ++slot)
            if (!gRun.shared->workers[slot].unwatched)
                holders += HoldersIn(slot, 0);
        // The record after the counts: a pump that an unload no longer
        // watches clears its ticket before it lets the next holder in, so
        // a next holder counted above is never seen beside it.
        const DWORD recorded = RecordedHolderProcess();
        for (int slot = 0; slot < gRun.options.workers; ++slot)
            if (gRun.shared->workers[slot].unwatched)
                holders += HoldersIn(slot, recorded);
        settled = InterlockedCompareExchange(&gRun.shared->holdChanges, 0, 0) == before;
    }
    if (!settled) {
        gRun.monitor.looksUnsettled++;
        return;
    }
    gRun.monitor.looksHeld += holders > 0 ? 1 : 0;
    gRun.monitor.looksShared += holders > 1 ? 1 : 0;
    if (holders > 1 && gRun.monitor.firstSharedLookAt == 0) {
        gRun.monitor.firstSharedLookAt = now;
        std::string each;
        const DWORD recorded = RecordedHolderProcess();
        for (int slot = 0; slot < gRun.options.workers; ++slot)
            each += " " + std::to_string(HoldersIn(slot, recorded)) + (gRun.shared->workers[slot].unwatched ? " (unloading)" : "");
        std::printf("first look at more than one holder %s: holders by worker%s; %s\n", Moment(now).c_str(),
                    each.c_str(), HolderRecordText().c_str());
        static const char* kHow[] = {"?", "a wait took the event", "taken over from a gone holder",
                                     "a request with no take seen"};
        for (int slot = 0; slot < gRun.options.workers; ++slot)
            for (const auto& hold : gRun.shared->workers[slot].holds)
                if (const LONG thread = hold.threadId; thread != 0)
                    std::printf("  worker %d thread %lu holds since %s: %s\n", slot,
                                static_cast<unsigned long>(thread), Moment(Load64(hold.since)).c_str(),
                                kHow[std::clamp<LONG>(LONG{hold.how}, 0, 3)]);
        std::printf("  the lock's events in the workers over the 3 s before:\n");
        PrintLockEvents(now - MsToTicks(3000), Now());
        std::fflush(stdout);
    }
    gRun.monitor.mostHolders = std::max(gRun.monitor.mostHolders, holders);
}

bool AnyLoaded()
{
    for (int slot = 0; slot < gRun.options.workers; ++slot)
        if (gRun.shared->workers[slot].loaded)
            return true;
    return false;
}

// The mutex is free exactly when no pump writes: taken at once and given
// back, which a waiting pump hardly notices.
bool WriterExists(HANDLE ownerMutex)
{
    if (ownerMutex == nullptr)
        return false;
    const DWORD wait = WaitForSingleObject(ownerMutex, 0);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
        ReleaseMutex(ownerMutex);
        return false;
    }
    return true;
}

// What the device saw last, for the report of a first hang.
void DumpDevice()
{
    auto sim = quarnsim::SimControl::Open();
    if (!sim)
        return;
    if (auto stats = sim->Stats())
        for (const auto& [name, value] : quarnsim::StatLines(*stats))
            std::printf("  device %s %lu\n", name.c_str(), value);
    if (auto history = sim->History()) {
        const unsigned long first = history->count > 16 ? history->count - 16 : 0;
        for (unsigned long i = first; i < history->count; ++i) {
            const auto& r = history->records[i];
            std::printf("  request #%lu code %lu packet %u %u %u %u %u room %lu answered %lu status 0x%lx\n",
                        r.sequence, r.control_code, r.packet[0], r.packet[1], r.packet[2], r.packet[3], r.packet[4],
                        r.output_length, r.answered, static_cast<unsigned long>(r.status));
        }
    }
}

// What the device served just before a drop at capacity: the share of its
// requests that were the pump's shows how many other callers' requests came
// in between while the pump drained.
void NoteFirstDropAtCapacity(quarnsim::SimControl& sim, LONGLONG now, double busiest, LONGLONG windowMs)
{
    unsigned long serial = 0, all = 0;
    if (auto history = sim.History())
        for (unsigned long i = 0; i < history->count; ++i, ++all)
            serial += history->records[i].packet[0] == SIM_FUNC_RS232_READ ? 1 : 0;
    std::printf("first drop at the device path's capacity %s: the busiest pump spent %.0f%% of the last %lld ms "
                "draining; %lu of the device's last %lu requests were serial reads\n",
                Moment(now).c_str(), busiest * 100, windowMs, serial, all);
}

// What a process's pump thread waits for now, or how its last wait ended.
std::string PumpWaitText(const WorkerBlock& block, LONGLONG now)
{
    char text[160];
    const LONG count = block.pumpWaitCount;
    if (count == kPumpWaitNotSeen)
        std::snprintf(text, sizeof(text), "no wait seen since the load (it may wait for ownership since then)");
    else if (count > 0)
        std::snprintf(text, sizeof(text), "in a wait for %ld handles with a %ld ms limit, for %lld ms",
                      static_cast<long>(count), static_cast<long>(block.pumpWaitTimeoutMs),
                      TicksToMs(now - Load64(block.pumpWaitSince)));
    else
        std::snprintf(text, sizeof(text), "not in a wait; its last (%ld ms limit) ended %lld ms ago with 0x%lx",
                      static_cast<long>(block.pumpWaitTimeoutMs),
                      TicksToMs(now - Load64(block.pumpLastWaitEnded)),
                      static_cast<unsigned long>(block.pumpLastWaitResult));
    return text;
}

// "never", or how long ago; a moment stamped after `now` (by a worker,
// while this looked) is "now".
std::string AgoText(LONGLONG at, LONGLONG now)
{
    if (at == 0)
        return "never";
    return std::to_string(std::max<LONGLONG>(0, TicksToMs(now - at))) + " ms ago";
}

// Where every process's pump stood at a drop that nothing excused, for its
// report: a drop means no drain came for as long as the device's buffer
// lasts.
void DumpPumps(LONGLONG now, unsigned long waiting)
{
    std::printf("first unexcused drop %s: %lu bytes waiting in the device\n", Moment(now).c_str(), waiting);
    for (int slot = 0; slot < gRun.options.workers; ++slot) {
        const WorkerBlock& block = gRun.shared->workers[slot];
        const LONGLONG serialAt = Load64(block.lastSerialAt);
        const LONGLONG failedAt = Load64(block.lastSerialFailedAt);
        const LONGLONG openFailedAt = Load64(block.lastOpenFailedAt);
        std::printf("  worker %d: loaded %ld, last serial read %s, last failed one %s, last failed open %s "
                    "(error %ld), %lld serial bytes%s\n",
                    slot, static_cast<long>(block.loaded), AgoText(serialAt, now).c_str(),
                    AgoText(failedAt, now).c_str(), AgoText(openFailedAt, now).c_str(),
                    static_cast<long>(block.lastOpenError), static_cast<long long>(block.serialBytes),
                    slot == OwnerSlot() ? " (the ring's owner: the latest serial read, under 200 ms ago)" : "");
        std::printf("    its pump (thread %lx): %s\n", static_cast<unsigned long>(block.pumpThreadId),
                    PumpWaitText(block, now).c_str());
        std::printf("    in all: %lld waits for the lock, %lld ms; %lld serial requests, %lld ms\n",
                    static_cast<long long>(block.pumpLockWaits), TicksToMs(block.pumpLockWaitTicks),
                    static_cast<long long>(block.serialRequests), TicksToMs(block.serialRequestTicks));
    }
    std::printf("  actions begun in the last 20 s:\n");
    for (std::size_t i = 0; i < gRun.schedule.size(); ++i) {
        const LONGLONG began = gRun.actionBegan[i].load();
        if (began != 0 && began <= now && TicksToMs(now - began) <= 20000)
            std::printf("    #%zu at %lld ms (due at %u ms): %s\n", i, SinceStartMs(began), gRun.schedule[i].atMs,
                        Describe(gRun.schedule[i]).c_str());
    }
    DumpDevice();
}

void CheckHangsAndCrashes(std::vector<LONGLONG>& reportedCalls)
{
    const LONGLONG now = Now();
    std::lock_guard<std::mutex> hold(gRun.workersMutex);
    for (int slot = 0; slot < gRun.options.workers; ++slot) {
        WorkerBlock& block = gRun.shared->workers[slot];
        Worker& worker = gRun.workers[slot];
        if (!worker.process)
            continue;
        for (int t = 0; t < gRun.options.threads; ++t) {
            const LONGLONG start = Load64(block.threads[t].callStart);
            LONGLONG& reported = reportedCalls[slot * kMaxThreads + t];
            if (start != 0 && start != reported && TicksToMs(now - start) > kCallBoundMs) {
                reported = start;
                gRun.counts.hangs++;
                static const char* kNames[kExportCount] = {"DoGetInDataPorts", "DoGetInDataPort", "DoEEPROMRead",
                                                           "DoEEPROMRead2",    "DoEEPROMWrite",   "TestDriver",
                                                           "DoEEPROMRead3"};
                char what[128];
                std::snprintf(what, sizeof(what), "hang: a call of %s in worker %d over its bound began",
                              kNames[block.threads[t].callExport % kExportCount], slot);
                NoteFault(what, start);
                std::printf("%s (process %lu) %s\n", what, worker.process->Id(), Moment(start).c_str());
                if (gRun.counts.hangs == 1)
                    DumpDevice();
            }
        }
        if (!worker.killing && worker.process->Wait(0) && !block.exitedCleanly) {
            gRun.counts.crashes++;
            char what[96];
            std::snprintf(what, sizeof(what), "crash: worker %d ended with code 0x%lx", slot,
                          static_cast<unsigned long>(*worker.process->Wait(0)));
            NoteFault(what, now);
            worker.killing = true;  // counted once; the chaos thread restarts it
        }
    }
}

// Faults and unplugs that another program causes (someone with quarnsim
// beside the soak): they get windows of their own as soon as the device's
// counts show them, so that what they cause counts as expected too.
class OutsideChanges {
public:
    void Follow(const SIM_STATS& stats, LONGLONG since, LONGLONG now)
    {
        const bool served = started_ && stats.faults_served != served_;
        served_ = stats.faults_served;
        started_ = true;
        Track(fault_, kFaultWindow, served || stats.faults_left != 0 || stats.delayed_pending != 0, since, now);
        Track(unplug_, kUnplugWindow, stats.plugged == 0, since, now);
    }

private:
    // Opens a window from the last look on when the condition holds and no
    // window of the driver's own explains it; closes it when it has ended.
    static void Track(LONG& window, WindowKind kind, bool holds, LONGLONG since, LONGLONG now)
    {
        if (holds && window < 0 && !AnyWindow(1u << kind, since, now, 0)) {
            window = OpenWindow(kind, since);
        } else if (!holds && window >= 0) {
            CloseWindow(window, now);
            window = -1;
        }
    }

    bool started_ = false;
    unsigned long served_ = 0;
    LONG fault_ = -1;
    LONG unplug_ = -1;
};

// Whether some worker has the library loaded and its pump running (no
// WM_QUIT since its load), so that it must take the ring over when its
// owner goes; false when the workers are being changed just now.
bool AnyRunningPump()
{
    std::unique_lock<std::mutex> hold(gRun.workersMutex, std::try_to_lock);
    if (!hold)
        return false;
    for (int slot = 0; slot < gRun.options.workers; ++slot) {
        const Worker& worker = gRun.workers[slot];
        if (worker.process && !worker.killing && !worker.pumpStopped && gRun.shared->workers[slot].loaded)
            return true;
    }
    return false;
}

// A ring without a writer while a pump runs that could write it: the
// pumps that wait for the owner mutex take it at once when the owner goes,
// so a stretch longer than the bound is a take-over that failed.
void CheckTakeOver(bool writer, LONGLONG now)
{
    static LONGLONG since = 0;
    static bool reported = false;
    if (writer || !AnyRunningPump()) {
        since = 0;
        reported = false;
        return;
    }
    if (since == 0)
        since = now;
    const long long gap = TicksToMs(now - since);
    gRun.monitor.longestTakeOverMs = std::max(gRun.monitor.longestTakeOverMs, gap);
    if (gap > kTakeOverBoundMs && !reported) {
        reported = true;
        gRun.monitor.takeOverFailures++;
        NoteFault("take-over: no pump took the ring over although one ran, from", since);
    }
}

// How much of the recent past each pump spent draining (holding the lock
// for its drains: its device requests with their opens and closes), from
// the workers' running totals, sampled by the monitor.
class PumpDuty {
public:
    void Sample(LONGLONG now)
    {
        Point point{now, {}, {}};
        for (int slot = 0; slot < gRun.options.workers; ++slot) {
            const WorkerBlock& block = gRun.shared->workers[slot];
            LONGLONG busy = Load64(block.pumpDrainTicks);
            const LONGLONG since = Load64(block.pumpDrainSince);
            if (since != 0 && since < now)
                busy += now - since;  // the drain under way so far
            point.busy[slot] = busy;
            point.requests[slot] = Load64(block.serialRequests);
        }
        points_.push_back(point);
        while (points_.size() > 2 && points_[1].at <= now - MsToTicks(kDutyWindowMostMs))
            points_.pop_front();
    }

    // The share of the last windowMs that the busiest pump spent draining,
    // of the pumps that made some requests in it; 0 before the samples span
    // most of the window.
    double Busiest(LONGLONG windowMs) const
    {
        if (points_.size() < 2)
            return 0;
        const Point& last = points_.back();
        const LONGLONG from = last.at - MsToTicks(windowMs);
        std::size_t first = 0;
        while (first + 1 < points_.size() && points_[first].at < from)
            ++first;
        const LONGLONG span = last.at - points_[first].at;
        if (span < MsToTicks(windowMs) * 3 / 4)
            return 0;
        double most = 0;
        for (int slot = 0; slot < gRun.options.workers; ++slot)
            if (last.requests[slot] - points_[first].requests[slot] >= kLeastRequests)
                most = std::max(most, static_cast<double>(last.busy[slot] - points_[first].busy[slot]) / span);
        return most;
    }

private:
    // A pump that holds the lock all along but whose requests do not come
    // back stands inside a request: that is no capacity.
    static constexpr LONGLONG kLeastRequests = 5;
    struct Point {
        LONGLONG at;
        LONGLONG busy[kMaxWorkers];
        LONGLONG requests[kMaxWorkers];
    };
    std::deque<Point> points_;
};

// The time the device's buffer takes to fill at the stream's rate.
LONGLONG BufferFillMs(const SIM_STATS& stats)
{
    const LONGLONG rate = std::max<LONGLONG>(1, stats.stream_rate);
    return std::clamp<LONGLONG>(static_cast<LONGLONG>(stats.rx_capacity) * 1000 / rate, kDutyWindowLeastMs,
                                kDutyWindowMostMs);
}

// Drops that fit no cause come in stretches (from one look at the device to
// the next that found no such drop, bytes 0): the first of them are
// printed with their moments, for a replay.
void NoteLostStretch(LONGLONG at, unsigned long bytes)
{
    static constexpr int kPrinted = 20;
    static int printed = 0;
    static LONGLONG since = 0;
    static unsigned long total = 0;
    if (bytes == 0) {
        if (since != 0 && printed < kPrinted) {
            ++printed;
            std::printf("drops that fit no cause: %lu bytes from %s\n", total, Moment(since).c_str());
        }
        since = 0;
        total = 0;
        return;
    }
    if (since == 0)
        since = at;
    total += bytes;
}

// Each pump's pauses after a failed drain, as episodes of their own. A
// pause excuses drops only when a fault, an unplug or an older library's
// hold (whose lock the pump's take met at its time-out) failed its drain;
// after any other it may drop nothing. When the take timed out, the pause
// begins at the pump's error box, which stands until the user clicks it
// away (here the dismisser): its bound counts the box as long as it stood.
class PumpPauses {
public:
    void Follow(LONGLONG now)
    {
        for (int slot = 0; slot < gRun.options.workers; ++slot) {
            const WorkerBlock& block = gRun.shared->workers[slot];
            const LONGLONG since = Load64(block.pumpPausedSince);
            if (since == since_[slot])
                continue;
            if (episode_[slot] >= 0) {
                // A box whose end the worker did not see (it was killed
                // meanwhile) stood until now.
                const LONGLONG boxTicks = !boxed_[slot] ? 0 : Load64(block.pumpBoxTicks) != 0 ? Load64(block.pumpBoxTicks)
                                                                                              : now - since_[slot];
                if (caused_[slot])
                    SetDropEpisodeBound(episode_[slot], StreamBytesIn(TicksToMs(boxTicks) + quarn::kFailedDrainPause +
                                                                      kDrainResumeMs));
                CloseDropEpisode(episode_[slot], now);
            }
            episode_[slot] = -1;
            since_[slot] = since;
            if (since == 0)
                continue;
            const unsigned failers = (1u << kFaultWindow) | (1u << kUnplugWindow) | (1u << kStallWindow);
            caused_[slot] = AnyWindow(failers, since - MsToTicks(kFailedDrainLeadMs), since, 0, true);
            boxed_[slot] = block.pumpPauseAfterBox != 0;
            const LONGLONG pauseMs = quarn::kFailedDrainPause + kDrainResumeMs;
            if (!caused_[slot])
                episode_[slot] = OpenDropEpisode(kDropPumpPause, since, 0);
            else if (boxed_[slot])  // until the box has gone, its bound counts it as standing
                episode_[slot] = OpenDropEpisodeByLength(kDropPumpPause, since, 0, pauseMs);
            else
                episode_[slot] = OpenDropEpisode(kDropPumpPause, since, StreamBytesIn(pauseMs));
        }
    }

private:
    // The failed request, or the take's time-out, came this long before
    // the pause at the most (three attempts of a request, a box shown).
    static constexpr LONGLONG kFailedDrainLeadMs = 2000;
    LONGLONG since_[kMaxWorkers] = {};
    LONG episode_[kMaxWorkers] = {-1, -1, -1, -1, -1, -1, -1, -1};
    bool caused_[kMaxWorkers] = {};
    bool boxed_[kMaxWorkers] = {};
};

// Whether some worker has its pump running, or nullopt when the workers
// are being changed just now.
std::optional<bool> SomePumpRuns()
{
    std::unique_lock<std::mutex> hold(gRun.workersMutex, std::try_to_lock);
    if (!hold)
        return std::nullopt;
    for (int slot = 0; slot < gRun.options.workers; ++slot) {
        const Worker& worker = gRun.workers[slot];
        if (worker.process && !worker.killing && !worker.pumpStopped && gRun.shared->workers[slot].loaded)
            return true;
    }
    return false;
}

// A stretch in which no process had its pump running (each had been told
// to quit, or was unloaded or killed): nobody could drain the device, which
// drops what its buffer could not hold, and until a pump drained again.
class PumplessStretch {
public:
    void Follow(LONGLONG since, LONGLONG now, const std::optional<SIM_STATS>& stats)
    {
        const std::optional<bool> runs = SomePumpRuns();
        if (!runs)
            return;
        if (!*runs && episode_ < 0 && stats)
            episode_ = OpenDropEpisodeByLength(kDropNoPump, since,
                                               static_cast<long long>(stats->rx_capacity) - stats->waiting,
                                               kDrainResumeMs);
        else if (*runs && episode_ >= 0) {
            CloseDropEpisode(episode_, now);
            episode_ = -1;
        }
    }

private:
    LONG episode_ = -1;
};

// The device's drops since its last look go to their causes; what fits
// none is the device path's at its capacity, or the pump's for not
// draining: lost either way.
class DeviceDrops {
public:
    explicit DeviceDrops(LONGLONG start) : lastStatsAt_(start) {}

    void Follow(quarnsim::SimControl& sim, const SIM_STATS& stats, LONGLONG statsAt, LONGLONG now,
                const PumpDuty& duty)
    {
        // Counts that went back are a device that was reset or restarted
        // under the run (its stream stopped with it): a fault of its own,
        // and the counts are followed from there.
        if (stats.dropped < lastDropped_ || stats.dropped_unplugged < lastDroppedUnplugged_) {
            if (gRun.monitor.deviceResets++ == 0)
                NoteFault("device: its counts went back (the device was reset or restarted under the run), first",
                          statsAt);
            lastDropped_ = stats.dropped;
            lastDroppedUnplugged_ = stats.dropped_unplugged;
        }
        const unsigned long lost = AttributeDrops(stats.dropped - lastDropped_,
                                                  stats.dropped_unplugged - lastDroppedUnplugged_, lastStatsAt_, Now());
        lastDropped_ = stats.dropped;
        lastDroppedUnplugged_ = stats.dropped_unplugged;
        NoteLostStretch(lastStatsAt_, lost);
        if (lost > 0) {
            const LONGLONG fillMs = BufferFillMs(stats);
            if (const double busiest = duty.Busiest(fillMs); busiest >= kBusyPumpDuty) {
                if (gRun.monitor.droppedAtCapacity == 0) {
                    gRun.monitor.firstAtCapacityDropAt = lastStatsAt_;
                    NoteFirstDropAtCapacity(sim, now, busiest, fillMs);
                }
                gRun.monitor.droppedAtCapacity += lost;
            } else {
                if (gRun.monitor.droppedUnexcused == 0) {
                    gRun.monitor.firstUnexcusedDropAt = lastStatsAt_;
                    std::printf("(the busiest pump spent %.0f%% of the last %lld ms draining)\n", busiest * 100,
                                fillMs);
                    DumpPumps(now, stats.waiting);
                }
                gRun.monitor.droppedUnexcused += lost;
            }
        }
        lastStatsAt_ = statsAt;
    }

private:
    LONGLONG lastStatsAt_;
    unsigned long lastDropped_ = 0;
    unsigned long lastDroppedUnplugged_ = 0;
};

DWORD WINAPI MonitorMain(LPVOID)
{
    auto sim = quarnsim::SimControl::Open();
    quarn::UniqueHandle ownerMutex(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, quarn::kRingOwnerMutexName));
    std::vector<LONGLONG> reportedCalls(kMaxWorkers * kMaxThreads, 0);
    LONGLONG writerlessSince = 0;
    LONGLONG lastLook = Now();
    DeviceDrops drops(lastLook);
    OutsideChanges outside;
    PumpDuty duty;
    PumpPauses pauses;
    PumplessStretch pumpless;
    int tick = 0;
    while (!gRun.monitorStop) {
        Sleep(10);
        const LONGLONG now = Now();
        EndStalls(now);
        CountLockHolders(now);
        if (!ownerMutex)
            ownerMutex.Reset(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, quarn::kRingOwnerMutexName));
        const bool writer = WriterExists(ownerMutex.Get());
        CheckTakeOver(writer, now);
        if (!writer && AnyLoaded()) {
            if (writerlessSince == 0)
                writerlessSince = now;
            const long long gap = TicksToMs(now - writerlessSince);
            if (gap > gRun.monitor.longestWriterlessMs) {
                gRun.monitor.longestWriterlessMs = gap;
                gRun.monitor.longestWriterlessAt = writerlessSince;
            }
        } else {
            writerlessSince = 0;
        }
        pauses.Follow(now);
        std::optional<SIM_STATS> stats;
        const LONGLONG statsAt = Now();
        if (sim)
            stats = sim->Stats();
        pumpless.Follow(lastLook, now, stats);
        if (stats) {
            outside.Follow(*stats, lastLook, now);
            FollowDelayed(*stats, now);
            FollowDelayEpisodes(*stats, statsAt);
            drops.Follow(*sim, *stats, statsAt, now, duty);
        }
        lastLook = now;
        if (++tick % 5 != 0)
            continue;
        duty.Sample(now);
        {
            if (stats) {
                // Only for a fault armed before these counts were asked for.
                LONG window = gRun.armedWindow.load();
                if (stats->faults_left == 0 && window >= 0 && gRun.shared->windows[window].start < now &&
                    gRun.armedWindow.compare_exchange_strong(window, -1))
                    CloseWindow(window, Now() + MsToTicks(gRun.armedDelayMs + 200));
                // Stopping the stream at the end starts the device's count
                // again at 0, while the ring may still bring bytes of before.
                if (stats->stream_position > gRun.streamHead)
                    gRun.streamHead = stats->stream_position;
                gRun.streamHeadAt = Now();
            }
        }
        CheckHangsAndCrashes(reportedCalls);
    }
    return 0;
}

DWORD WINAPI DismisserMain(LPVOID)
{
    while (!gRun.dismisserStop) {
        Sleep(100);
        if (HWND box = FindWindowA("#32770", "Error")) {
            gRun.lastBoxAt = Now();
            PostMessageA(box, WM_COMMAND, IDOK, 0);
            gRun.counts.boxes++;
            // Give the box a moment to go, so that it is counted once.
            for (int i = 0; i < 20 && IsWindow(box); ++i)
                Sleep(10);
        }
    }
    return 0;
}

}  // namespace soak
