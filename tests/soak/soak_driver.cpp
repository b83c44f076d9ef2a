// quarn_soak [SECONDS] [--seed N] [--workers N] [--threads N] [--rate BYTES_PER_S]
//            [--rx-buffer BYTES] [--skip ACTION]... [--report FILE] [--print-schedule]
//
// The soak: several worker processes load quarn.dll and call every export
// from several threads, checking every result, while the simulated device
// streams its check pattern, a reader in this process (which never loads
// the library) checks every byte of the shared ring, and a chaos schedule
// drawn from the seed injects faults, unplugs the device, kills processes
// (also while they hold the lock or own the ring), ends loading threads,
// posts WM_QUIT, unloads and loads again, storms the probe, and now and then
// holds the plain event as an older library does and keeps every caller
// from probing while its killed holder leaves the lock taken, so that it
// lasts until the callers' time-out. Error boxes are dismissed as a user
// would.
//
// At the end it prints one "name value" line per figure and, with --report,
// writes them to a Markdown file. Every figure that must be 0 makes the
// exit code 1 when it is not, with the seed and the moment it happened.
#include "tests/soak/soak_shared.h"

#include "common/unique_resource.h"
#include "sim/client/sim_control.h"
#include "sim/pattern.h"
#include "tests/support/child_process.h"
#include "tests/support/windows.h"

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

namespace {

using namespace soak;

// A killed holder of the plain event (as an older library takes it, with no
// record naming it) leaves the lock taken until another caller's 20 s
// time-out or a probe frees it: the longest such a kill's window lasts when
// no pump reads from the device before. A killed holder that the record
// names is taken over by the next waiter: its kill excuses no drop.
constexpr LONGLONG kKillEffectMs = 25000;
// After a fault window closes, the pump may pause 2 s after a failed drain
// before the device's buffer is drained again: drops until then are the
// fault's.
constexpr LONGLONG kDropTailMs = 3000;
constexpr DWORD kCommandBoundMs = 90000;
constexpr DWORD kReadyBoundMs = 30000;
constexpr int kProbesPerStorm = 50;
// The data bytes of the longest serial reply: 255 bytes with the header.
constexpr long long kMostSerialBytes = 254;
// The longest the ring may be without a writer while a pump runs that could
// take it over (on a busy machine a take-over was seen to take 240 ms).
constexpr long long kTakeOverBoundMs = 1500;
// How long the callers rest before a lock time-out's holder takes the lock,
// and at the most until it has been killed.
constexpr DWORD kCallerRestMs = 300;
constexpr LONGLONG kCallerRestBoundMs = 10000;
// A pump that spent this much of the time its device's buffer takes to fill
// draining, its requests coming back, was draining all along: a drop then is
// counted apart as the device path's capacity (each request a round trip
// through the platform's driver host), and it is lost all the same.
constexpr double kBusyPumpDuty = 0.75;
constexpr LONGLONG kDutyWindowLeastMs = 500;
constexpr LONGLONG kDutyWindowMostMs = 5000;

struct Options {
    unsigned seconds = 600;
    unsigned seed = 1;
    int workers = 4;
    int threads = 4;
    unsigned long rate = 50000;
    // Looks at more than one holder are reported (lock_shared_looks) but do
    // not fail the run: for a known finding still under study.
    bool sharedLooksReported = false;
    // The device's receive buffer for the run: 5 s of the stream, so that
    // a take-over after a kill drops nothing; 0 keeps the device's own.
    unsigned long rxBuffer = 65536;  // the most the simulated device takes
    std::string report;
    bool printSchedule = false;
    // Kinds of action drawn in the schedule but not done (--skip KIND), so
    // that a run can leave out what a known fault needs; the schedule
    // stays the seed's.
    std::vector<std::string> skip;
};

// ---- The schedule -----------------------------------------------------------

enum ActionKind {
    kFaultEmpty,
    kFaultFail,
    kFaultShort,
    kFaultShortN,
    kFaultDelay,
    kUnplug,
    kKillAny,
    kKillOwner,
    kKillHolder,
    kEndLoaderAction,
    kPostQuitAction,
    kReloadAction,
    kProbeStormAction,
    kSetPorts,
    kLockTimeOutAction,
    kActionKinds
};

constexpr const char* kActionNames[kActionKinds] = {
    "fault-empty", "fault-fail", "fault-short", "fault-short-n", "fault-delay", "unplug",     "kill",
    "kill-owner",  "kill-holder", "end-loader", "post-quit",     "reload",      "probe-storm", "set-ports",
    "lock-time-out"};
// How often each comes, out of the sum.
constexpr int kActionWeights[kActionKinds] = {6, 6, 5, 5, 6, 4, 3, 3, 2, 3, 3, 4, 4, 4, 1};

struct Action {
    unsigned atMs;
    ActionKind kind;
    int worker;           // slot, for the actions aimed at one worker
    unsigned long count;  // faults: how many requests
    unsigned long param;  // short:N, delay ms, unplug ms, reload pause ms, ports
};

// The whole schedule is drawn before the run from the seed alone, so that
// the same seed gives the same actions in the same order with the same
// arguments. (mt19937 is the same everywhere; its raw output is used, not
// the library's distributions, which differ between implementations.)
std::vector<Action> MakeSchedule(const Options& options)
{
    std::mt19937 random(options.seed);
    auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    int weightSum = 0;
    for (int w : kActionWeights)
        weightSum += w;
    std::vector<Action> schedule;
    unsigned at = 1000;
    long lastLongDelay = -1000000;
    const unsigned endMs = options.seconds * 1000;
    while (true) {
        at += 300 + below(1700);
        if (at >= endMs)
            break;
        int pick = static_cast<int>(below(static_cast<unsigned>(weightSum)));
        int kind = 0;
        while (pick >= kActionWeights[kind])
            pick -= kActionWeights[kind++];
        Action action{at, static_cast<ActionKind>(kind), static_cast<int>(below(options.workers)), 1 + below(5), 0};
        switch (action.kind) {
        case kFaultShortN:
            action.param = below(5);
            break;
        case kFaultDelay:
            // Now and then one near the lock's 20 s time-out, at most one a
            // minute; otherwise short to medium ones.
            if (below(5) == 0 && static_cast<long>(at) - lastLongDelay >= 60000) {
                action.param = 18000 + below(1900);
                action.count = 1;
                lastLongDelay = at;
            } else {
                action.param = 10 + below(3000);
                action.count = 1 + below(2);
            }
            break;
        case kUnplug:
            action.param = 100 + below(2900);
            break;
        case kReloadAction:
            action.param = below(500);
            break;
        case kSetPorts:
            action.param = random() & 0xFFFFFFu;
            break;
        default:
            break;
        }
        schedule.push_back(action);
    }
    return schedule;
}

std::string Describe(const Action& action)
{
    char text[160];
    std::snprintf(text, sizeof(text), "%s worker=%d count=%lu param=%lu", kActionNames[action.kind], action.worker,
                  action.count, action.param);
    return text;
}

// ---- Shared state of the driver's threads -----------------------------------

Options gOptions;
Shared* gShared = nullptr;
std::vector<Action> gSchedule;
// When each action began (0 until then): an action that blocks, such as a
// lock time-out, makes the later ones begin after they were due.
std::unique_ptr<std::atomic<LONGLONG>[]> gActionBegan;
std::atomic<int> gActionsDone{0};
std::atomic<bool> gEnding{false};

LONGLONG MsToTicks(LONGLONG ms)
{
    return ms * gShared->frequency / 1000;
}

LONGLONG TicksToMs(LONGLONG ticks)
{
    return ticks * 1000 / gShared->frequency;
}

LONGLONG SinceStartMs(LONGLONG at)
{
    return TicksToMs(at - gShared->startedAt);
}

// A moment of the run, as a replay needs it: the last action begun before it.
std::string Moment(LONGLONG at)
{
    const LONGLONG ms = SinceStartMs(at);
    int last = -1;
    for (int i = 0; i < static_cast<int>(gSchedule.size()); ++i) {
        const LONGLONG began = gActionBegan[i].load();
        if (began == 0 || began > at)
            break;
        last = i;
    }
    char text[256];
    if (last < 0)
        std::snprintf(text, sizeof(text), "at %lld ms, before the first action", ms);
    else
        std::snprintf(text, sizeof(text), "at %lld ms, after action #%d (%s, due at %u ms, begun at %lld ms)", ms,
                      last, Describe(gSchedule[last]).c_str(), gSchedule[last].atMs,
                      SinceStartMs(gActionBegan[last].load()));
    return text;
}

// Every must-be-zero figure that was not, with its moments.
std::mutex gFaultsMutex;
std::vector<std::string> gFaultNotes;

void NoteFault(const std::string& what, LONGLONG at)
{
    std::lock_guard<std::mutex> hold(gFaultsMutex);
    gFaultNotes.push_back(what + " " + Moment(at));
}

LONG OpenWindow(WindowKind kind, LONGLONG start, LONGLONG end = kOpenEnd)
{
    const LONG index = gShared->windowCount;
    if (index >= kMaxWindows)
        return -1;
    Window& w = gShared->windows[index];
    w.start = start;
    Store64(w.end, end);
    w.kind = kind;
    w.action = gActionsDone;
    MemoryBarrier();
    gShared->windowCount = index + 1;
    return index;
}

void CloseWindow(LONG index, LONGLONG end)
{
    if (index >= 0)
        Store64(gShared->windows[index].end, end);
}

// Faults that cut a reply short but still answer: the pump goes on draining
// through them, so they explain a failed call or a short reply, never a
// drop at the device.
std::atomic<bool> gKeepsThePumpDraining[kMaxWindows];

// Windows of any of the kinds in mask overlapping [from, to + tail]; for a
// drop, only those that can have kept the pump from draining.
bool AnyWindow(unsigned mask, LONGLONG from, LONGLONG to, LONGLONG tail, bool forDrops = false)
{
    const LONG count = std::min<LONG>(LONG{gShared->windowCount}, kMaxWindows);
    for (LONG i = 0; i < count; ++i) {
        const Window& w = gShared->windows[i];
        const LONGLONG end = Load64(w.end);
        if (forDrops && gKeepsThePumpDraining[i])
            continue;
        if ((mask & (1u << w.kind)) && w.start <= to && (end == kOpenEnd || end + tail >= from))
            return true;
    }
    return false;
}

// ---- Workers ------------------------------------------------------------------

struct Worker {
    std::unique_ptr<quarntest::ChildProcess> process;
    bool killing = false;    // the driver ends it: not a crash
    bool pumpStopped = false;  // WM_QUIT was posted and no reload since
};

std::mutex gWorkersMutex;
std::vector<Worker> gWorkers;
std::string gSectionName;

struct Counts {
    std::atomic<long long> kills{0}, ownerKills{0}, holderKills{0}, lockTimeOuts{0}, restarts{0}, crashes{0}, hangs{0};
    std::atomic<long long> faults{0}, unplugs{0}, reloads{0}, quits{0}, loaderEnds{0}, storms{0}, portSets{0};
    std::atomic<long long> skipped{0}, boxes{0};
    std::atomic<long long> inFlightBound{0};
} gCounts;

void ClearThreadSlots(WorkerBlock& block)
{
    for (auto& slot : block.threads)
        Store64(slot.callStart, 0);
    block.ready = 0;
    block.loaded = 0;
    block.loaderAlive = 0;
    block.holdingLock = 0;
    block.exitedCleanly = 0;
    block.lockHolders = 0;
    block.unwatched = 0;
    for (auto& hold : block.holds)
        hold.threadId = 0;
    block.doneSeq = block.commandSeq;
}

bool StartWorker(int slot)
{
    WorkerBlock& block = gShared->workers[slot];
    ClearThreadSlots(block);
    block.generation = block.generation + 1;
    auto process = quarntest::ChildProcess::Start(
        "quarn_soak_worker", {gSectionName, std::to_string(slot), std::to_string(gOptions.threads),
                              std::to_string(gOptions.seed)});
    if (!process) {
        std::printf("cannot start a worker: error %lu\n", GetLastError());
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(gWorkersMutex);
        gWorkers[slot].process = std::move(process);
        gWorkers[slot].killing = false;
        gWorkers[slot].pumpStopped = false;
    }
    const LONGLONG start = Now();
    while (!block.ready) {
        if (TicksToMs(Now() - start) > kReadyBoundMs) {
            gCounts.hangs++;
            NoteFault("hang: a worker did not load the library within its bound", start);
            return false;
        }
        Sleep(10);
    }
    return true;
}

// A kill's failures last until some pump reads from the device again after
// the killed process has gone. A killed holder of the plain event also
// leaves the lock taken, and no pump drains until a time-out or a probe
// frees it: the device's drops are then excused by its stall window, which
// ends the same way. A killed holder that the record names is taken over by
// the next waiter, and its kill excuses no drop.
struct Stall {
    LONG window;
    LONG killWindow;
    LONGLONG after;  // the killed process had gone by then
};
std::mutex gStallsMutex;
std::vector<Stall> gStalls;

void WatchStall(LONG window, LONG killWindow, LONGLONG after)
{
    std::lock_guard<std::mutex> hold(gStallsMutex);
    gStalls.push_back({window, killWindow, after});
}

// Closes the stalls that a pump's read has ended, or that have outlasted
// the longest a taken lock can last.
void EndStalls(LONGLONG now)
{
    LONGLONG latestRead = 0;
    for (int slot = 0; slot < gOptions.workers; ++slot)
        latestRead = std::max(latestRead, Load64(gShared->workers[slot].lastSerialAt));
    std::lock_guard<std::mutex> hold(gStallsMutex);
    std::erase_if(gStalls, [&](const Stall& stall) {
        if (latestRead <= stall.after && TicksToMs(now - stall.after) < kKillEffectMs)
            return false;
        CloseWindow(stall.window, now);
        CloseWindow(stall.killWindow, now);
        return true;
    });
}

// Kills the worker in slot; false when there was none. An owner's
// unpublished bytes are added to what may be lost in flight. The stall
// window, when given, was opened before the kill (while a thread of the
// worker held the plain event).
bool KillWorker(int slot, LONG stallWindow = -1)
{
    WorkerBlock& block = gShared->workers[slot];
    {
        std::lock_guard<std::mutex> hold(gWorkersMutex);
        Worker& worker = gWorkers[slot];
        if (!worker.process)
            return false;
        worker.killing = true;
        const LONGLONG killedAt = Now();
        const LONG killWindow = OpenWindow(kKillWindow, killedAt);
        // Its holds end unseen with it: from now on its holder is the one
        // the record names in its process, until the next waiter takes the
        // lock over (the record then names that one).
        block.unwatched = 1;
        InterlockedIncrement(&gShared->holdChanges);
        worker.process->Kill();
        worker.process->Wait(30000);
        WatchStall(stallWindow, killWindow, Now());
        const LONGLONG lastSerialAt = Load64(block.lastSerialAt);
        if (lastSerialAt != 0 && TicksToMs(killedAt - lastSerialAt) < 200)
            gCounts.ownerKills++;
        // What its pump took since it last published, and the most one
        // serial reply brings when the kill came during a request (the
        // device may have handed its bytes over already).
        gCounts.inFlightBound += block.serialBytesUnpublished + (block.serialReadUnderWay ? kMostSerialBytes : 0);
        block.serialBytesUnpublished = 0;
        block.serialReadUnderWay = 0;
        block.lockHolders = 0;
        block.unwatched = 0;
        for (auto& hold : block.holds)
            hold.threadId = 0;
        Store64(block.pumpDrainSince, 0);
        Store64(block.lastSerialAt, 0);
        worker.process.reset();
    }
    gCounts.kills++;
    return true;
}

void RestartWorker(int slot)
{
    if (StartWorker(slot))
        gCounts.restarts++;
}

// Kills the worker in slot and starts another in its place.
void KillAndRestart(int slot)
{
    if (KillWorker(slot))
        RestartWorker(slot);
}

// Sends a command; false when the worker is busy with the last one or gone.
bool Send(int slot, soak::Command command, LONG param)
{
    WorkerBlock& block = gShared->workers[slot];
    {
        std::lock_guard<std::mutex> hold(gWorkersMutex);
        if (!gWorkers[slot].process || !block.ready || block.doneSeq != block.commandSeq)
            return false;
    }
    block.command = command;
    block.param = param;
    MemoryBarrier();
    block.commandSeq = block.commandSeq + 1;
    return true;
}

bool WaitCommandDone(int slot, DWORD boundMs)
{
    WorkerBlock& block = gShared->workers[slot];
    const LONGLONG start = Now();
    while (block.doneSeq != block.commandSeq) {
        if (TicksToMs(Now() - start) > boundMs)
            return false;
        Sleep(5);
    }
    return true;
}

// ---- The ring reader ------------------------------------------------------------

struct RingFigures {
    long long published = 0;    // pattern bytes seen once, in order
    long long gaps = 0;         // pattern positions skipped
    long long duplicated = 0;   // bytes at a position already passed
    long long wrongBytes = 0;   // bytes that are no part of the pattern near where they stand
    long long fragmentBytes = 0; // bytes placed between two close gaps (also counted published)
    long long firstDuplicateAt = 0, firstWrongAt = 0;
};

// How far the device's stream has come, as the monitor last saw it: no
// byte in the ring can stand beyond it. Only the monitor writes it.
std::atomic<unsigned long> gStreamHead{0};
std::atomic<LONGLONG> gStreamHeadAt{0};
std::string gFirstWrongContext;

class RingChecker {
public:
    // Takes the bytes that came; the pattern position of the next one is
    // known, and any 8 bytes in a row tell where they stand.
    void Take(const std::uint8_t* bytes, std::size_t count, LONGLONG at)
    {
        pending_.insert(pending_.end(), bytes, bytes + count);
        Process(false, at);
    }

    // At the end, once the stream has stopped at streamEnd and the device
    // is drained: the last bytes may be fewer than it takes to tell where
    // they stand after a gap, but they can only be the stream's last ones.
    void Flush(LONGLONG at, unsigned long streamEnd)
    {
        streamEnd_ = streamEnd;
        Process(true, at);
    }
    const RingFigures& Figures() const { return figures_; }

    struct LongGap {
        LONGLONG at;
        unsigned long from;
        unsigned long length;
    };
    const std::vector<LongGap>& LongGaps() const { return longGaps_; }

private:
    static constexpr std::size_t kLongGapsKept = 20;
    static constexpr std::size_t kIdentify = 8;
    // Beyond the last stream position seen: what the stream makes until
    // the next look, at any rate the driver uses.
    static constexpr unsigned long kHeadMarginBytes = 16384;
    static constexpr unsigned long kSearchBack = 2 * quarn::RingSize;

    bool MatchesAt(unsigned long position, std::size_t from, std::size_t length) const
    {
        for (std::size_t i = 0; i < length; ++i)
            if (pending_[from + i] != SimPatternByte(position + i))
                return false;
        return true;
    }

    // The stream position of the kIdentify bytes from `from` on, searched
    // ahead first (a loss), then back (a duplicate).
    bool Locate(unsigned long& position, std::size_t from = 0) const
    {
        const LONGLONG seenAt = gStreamHeadAt.load();
        const LONGLONG sinceMs = seenAt == 0 ? 1000 : TicksToMs(Now() - seenAt) + 200;
        const unsigned long head = std::max(gStreamHead.load(), next_) + kHeadMarginBytes +
                                   static_cast<unsigned long>(gOptions.rate * sinceMs / 1000);
        for (unsigned long p = next_ + 1; p < head; ++p)
            if (pending_[from] == SimPatternByte(p) && MatchesAt(p, from, kIdentify)) {
                position = p;
                return true;
            }
        const unsigned long back = std::min<unsigned long>(next_, kSearchBack);
        for (unsigned long p = next_ - back; p < next_; ++p)
            if (pending_[from] == SimPatternByte(p) && MatchesAt(p, from, kIdentify)) {
                position = p;
                return true;
            }
        return false;
    }

    // Two gaps within 8 bytes: the bytes up to the second one still tell
    // where they stand, 4 of them with a small chance of a false match in
    // the few hundred kilobytes searched.
    bool LocateShort(unsigned long& position)
    {
        for (std::size_t length = kIdentify - 1; length >= 4; --length) {
            const unsigned long head = std::max(gStreamHead.load(), next_) + kHeadMarginBytes + 2 * gOptions.rate;
            for (unsigned long p = next_ >= kSearchBack ? next_ - kSearchBack : 0; p < head; ++p)
                if (pending_[0] == SimPatternByte(p) && MatchesAt(p, 0, length)) {
                    position = p;
                    return true;
                }
        }
        return false;
    }

    enum class Fragment { kPlaced, kNotPlaced, kNeedMore };

    // A few bytes between two gaps (a reply cut short by a fault, then a
    // drop): the run of kIdentify bytes behind them tells where the stream
    // goes on, and the few bytes must then be stream bytes in order between
    // where it was due and there. A short fragment can match there by
    // chance; the bytes are counted apart for that reason.
    Fragment PlaceFragment(std::size_t& length, unsigned long& position, unsigned long& resumeAt) const
    {
        for (length = 1; length < kIdentify; ++length) {
            if (pending_.size() < length + kIdentify)
                return Fragment::kNeedMore;
            if (!Locate(resumeAt, length) || resumeAt < next_ + length)
                continue;
            for (unsigned long p = next_; p + length <= resumeAt; ++p)
                if (pending_[0] == SimPatternByte(p) && MatchesAt(p, 0, length)) {
                    position = p;
                    return Fragment::kPlaced;
                }
        }
        return Fragment::kNotPlaced;
    }

    void Process(bool final, LONGLONG at)
    {
        std::size_t front = 0;
        while (front < pending_.size()) {
            const std::size_t left = pending_.size() - front;
            const std::size_t window = std::min(left, kIdentify);
            if (window < kIdentify && !final)
                break;  // wait for enough bytes to tell a position
            if (MatchesAt(next_, front, window)) {
                Consume(1, at);
                ++front;
                continue;
            }
            if (window < kIdentify) {
                if (streamEnd_ >= next_ + window && MatchesAt(streamEnd_ - window, front, window)) {
                    GoOnAt(streamEnd_ - window, at);
                    continue;
                }
                NoteWrong(at);
                ++front;
                continue;
            }
            pending_.erase(pending_.begin(), pending_.begin() + front);
            front = 0;
            unsigned long position = 0;
            if (pending_[0] == SimPatternByte(next_) && !Locate(position)) {
                // A gap right behind this byte: no 8 bytes in a row from
                // here stand together in the stream.
                Consume(1, at);
                front = 1;
                continue;
            }
            if (!Locate(position) && !LocateShort(position)) {
                std::size_t length = 0;
                unsigned long resumeAt = 0;
                const Fragment fragment = PlaceFragment(length, position, resumeAt);
                if (fragment == Fragment::kNeedMore && !final)
                    break;
                if (fragment == Fragment::kPlaced) {
                    GoOnAt(position, at);
                    for (std::size_t i = 0; i < length; ++i)
                        Consume(1, at);
                    figures_.fragmentBytes += static_cast<long long>(length);
                    front = length;
                    GoOnAt(resumeAt, at);
                    continue;
                }
                if (figures_.wrongBytes == 0) {
                    char text[160];
                    int used = std::snprintf(text, sizeof(text), "expected position %lu (byte %02x), saw", next_,
                                             SimPatternByte(next_));
                    for (std::size_t i = 0; i < 12 && i < pending_.size(); ++i)
                        used += std::snprintf(text + used, sizeof(text) - used, " %02x", pending_[i]);
                    gFirstWrongContext = text;
                }
                NoteWrong(at);
                front = 1;
                continue;
            }
            GoOnAt(position, at);
        }
        pending_.erase(pending_.begin(), pending_.begin() + front);
    }

    void Consume(std::size_t, LONGLONG at)
    {
        if (next_ < highest_) {
            figures_.duplicated++;
            if (figures_.firstDuplicateAt == 0)
                figures_.firstDuplicateAt = at;
        } else {
            figures_.published++;
            highest_ = next_ + 1;
        }
        ++next_;
    }

    // The stream goes on at position: the bytes between the furthest one
    // seen and there are a gap. Gaps as long as a lap of the ring are noted
    // with their moment: the device drops that much only in a long fault, so
    // beside the device's own count they tell a reader that was lapped.
    void GoOnAt(unsigned long position, LONGLONG at)
    {
        if (position > highest_) {
            const unsigned long length = position - std::max(next_, highest_);
            figures_.gaps += length;
            constexpr unsigned long kLongGap = 50000;
            if (length >= kLongGap && longGaps_.size() < kLongGapsKept)
                longGaps_.push_back({at, next_, length});
        }
        next_ = position;
    }

    void NoteWrong(LONGLONG at)
    {
        figures_.wrongBytes++;
        if (figures_.firstWrongAt == 0)
            figures_.firstWrongAt = at;
    }

    std::vector<std::uint8_t> pending_;
    std::vector<LongGap> longGaps_;
    unsigned long streamEnd_ = 0;  // known once the stream has stopped
    unsigned long next_ = 0;
    unsigned long highest_ = 0;
    RingFigures figures_;
};

std::atomic<bool> gReaderStop{false};
std::atomic<long long> gBadPositions{0};
RingChecker gChecker;
std::atomic<LONGLONG> gLastRingAdvance{0};

// Where the stream ended, for the checker's last bytes.
std::atomic<unsigned long> gStreamEnd{0};
std::atomic<long long> gReaderLongestGapMs{0};
std::atomic<long long> gReaderLargestAdvance{0};

// What the reader copied out of the ring, for the checker. The reader only
// copies: a reader that stood while the checker searched the pattern for
// where bytes stand would be lapped by a pump that drains a backlog fast,
// and lose a lap of the ring (as any reader 100001 bytes behind does).
struct RingChunk {
    std::vector<std::uint8_t> bytes;
    LONGLONG at;
};
std::mutex gChunksMutex;
std::condition_variable gChunksCame;
std::deque<RingChunk> gChunks;
bool gReaderDone = false;  // under gChunksMutex

void HandOver(RingChunk chunk)
{
    {
        std::lock_guard<std::mutex> hold(gChunksMutex);
        gChunks.push_back(std::move(chunk));
    }
    gChunksCame.notify_one();
}

// The reader maps the ring as any program may, keeps it mapped for the
// whole run (so that the section outlives every worker), and follows the
// write position.
DWORD WINAPI ReaderMain(LPVOID)
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    quarn::UniqueHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, quarn::kRingSectionName));
    quarn::UniqueView<void> view(mapping ? MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, quarn::RingSectionSize) : nullptr);
    if (!view) {
        std::printf("the reader cannot map the ring: error %lu\n", GetLastError());
        std::lock_guard<std::mutex> hold(gChunksMutex);
        gReaderDone = true;
        gChunksCame.notify_one();
        return 1;
    }
    const auto* ring = static_cast<const std::uint8_t*>(view.Get());
    auto position = [&] {
        return std::atomic_ref<const long>(*reinterpret_cast<const long*>(ring + quarn::RingWritePosOffset))
            .load(std::memory_order_acquire);
    };
    long last = position();
    bool stopping = false;
    LONGLONG lookedAt = Now();
    while (!stopping) {
        stopping = gReaderStop;
        Sleep(1);
        const long now = position();
        const LONGLONG at = Now();
        // A reader that stood for as long as the writer takes to fill the
        // ring would miss a whole lap unseen.
        gReaderLongestGapMs = std::max<long long>(gReaderLongestGapMs, TicksToMs(at - lookedAt));
        lookedAt = at;
        if (now == last)
            continue;
        if (now < 0 || now >= quarn::RingSize) {
            if (gBadPositions++ == 0)
                NoteFault("ring: write position outside the ring", at);
            continue;
        }
        RingChunk chunk{{}, at};
        chunk.bytes.reserve(static_cast<std::size_t>((now - last + quarn::RingSize) % quarn::RingSize));
        for (long i = last; i != now; i = (i + 1) % quarn::RingSize)
            chunk.bytes.push_back(ring[i]);
        gReaderLargestAdvance = std::max<long long>(gReaderLargestAdvance, static_cast<long long>(chunk.bytes.size()));
        HandOver(std::move(chunk));
        gLastRingAdvance = at;
        last = now;
    }
    std::lock_guard<std::mutex> hold(gChunksMutex);
    gReaderDone = true;
    gChunksCame.notify_one();
    return 0;
}

// Checks what the reader copied, in order, until the reader is done.
DWORD WINAPI CheckerMain(LPVOID)
{
    for (;;) {
        std::unique_lock<std::mutex> hold(gChunksMutex);
        gChunksCame.wait(hold, [] { return !gChunks.empty() || gReaderDone; });
        if (gChunks.empty())
            break;
        RingChunk chunk = std::move(gChunks.front());
        gChunks.pop_front();
        hold.unlock();
        gChecker.Take(chunk.bytes.data(), chunk.bytes.size(), chunk.at);
    }
    gChecker.Flush(Now(), gStreamEnd.load());
    return 0;
}

// ---- The monitor: writer, drops, hangs, crashes -------------------------------------

struct MonitorFigures {
    long long longestWriterlessMs = 0;
    LONGLONG longestWriterlessAt = 0;
    long long longestTakeOverMs = 0;   // without a writer while some pump ran
    long long takeOverFailures = 0;    // such stretches over kTakeOverBoundMs
    unsigned long droppedExcused = 0;
    unsigned long droppedWriterless = 0;
    unsigned long droppedUnexcused = 0;
    LONGLONG firstUnexcusedDropAt = 0;
    unsigned long droppedAtCapacity = 0;  // while a pump drained all along
    LONGLONG firstAtCapacityDropAt = 0;
    // The lock's holders at each look: how often more than one held it
    // (a probe frees the lock under its holder and lets a waiter in).
    long long looksHeld = 0;
    long long looksShared = 0;
    long long looksUnsettled = 0;  // holds kept changing while the counts were read
    LONGLONG firstSharedLookAt = 0;
    long long mostHolders = 0;
    // The device's own view: requests that reached it while one delayed
    // request stayed pending (the same one: no fault began meanwhile).
    long long requestsBesideDelayed = 0;
    LONGLONG firstBesideDelayedAt = 0;
} gMonitor;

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
    for (int slot = 0; slot < gOptions.workers; ++slot) {
        const WorkerBlock& block = gShared->workers[slot];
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
                    static_cast<double>(e.at - gShared->startedAt) * 1000.0 / gShared->frequency, e.worker,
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
        if (gMonitor.firstBesideDelayedAt == 0) {
            gMonitor.firstBesideDelayedAt = now;
            std::printf("first request at the device beside a pending delayed one %s: %lu requests in 10 ms, "
                        "%lu delayed pending\n", Moment(now).c_str(), requests - lastRequests,
                        stats.delayed_pending);
            std::fflush(stdout);
        }
        gMonitor.requestsBesideDelayed += requests - lastRequests;
    }
    last = stats;
    had = true;
}

// The lock's holder record, mapped once the library has made it.
const volatile HolderRecordWords* RecordView()
{
    static const volatile HolderRecordWords* record = nullptr;
    if (record == nullptr) {
        quarn::UniqueHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, quarn::kHolderRecordName));
        record = static_cast<const volatile HolderRecordWords*>(
            mapping ? MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, kHolderRecordWordsSize) : nullptr);
    }
    return record;
}

// The process that the record names as the lock's holder, or 0 when it
// names nobody (or is being written): its ticket read before and after.
DWORD RecordedHolderProcess()
{
    const volatile HolderRecordWords* record = RecordView();
    if (record == nullptr || record->version != quarn::kHolderRecordVersion)
        return 0;
    for (;;) {
        const LONG ticket = record->ticket;
        MemoryBarrier();
        if (ticket == 0 || ticket == kHolderNaming)
            return 0;
        const DWORD process = static_cast<DWORD>(record->processId);
        MemoryBarrier();
        if (record->ticket == ticket)
            return process;
    }
}

// The holders in one worker: those its watches counted, or, while an
// unload keeps them from seeing its pump's release, the one the record
// names in its process.
LONG HoldersIn(int slot, DWORD recordedProcess)
{
    const WorkerBlock& block = gShared->workers[slot];
    if (block.unwatched)
        return recordedProcess != 0 && recordedProcess == static_cast<DWORD>(block.processId) ? 1 : 0;
    return std::max<LONG>(0, static_cast<LONG>(block.lockHolders));
}

// What the lock's holder record names now, for the report of a look that
// found more than one holder.
std::string HolderRecordText()
{
    const volatile HolderRecordWords* record = RecordView();
    if (record == nullptr)
        return "no holder record";
    char text[160];
    std::snprintf(text, sizeof(text), "the holder record: version %ld, %ld tickets issued, ticket %ld, process %lu, "
                  "thread %lu", static_cast<long>(record->version), static_cast<long>(record->ticketsIssued),
                  static_cast<long>(record->ticket), static_cast<unsigned long>(record->processId),
                  static_cast<unsigned long>(record->threadId));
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
        const LONG before = InterlockedCompareExchange(&gShared->holdChanges, 0, 0);
        holders = 0;
        for (int slot = 0; slot < gOptions.workers; ++slot)
            if (!gShared->workers[slot].unwatched)
                holders += HoldersIn(slot, 0);
        // The record after the counts: a pump that an unload no longer
        // watches clears its ticket before it lets the next holder in, so
        // a next holder counted above is never seen beside it.
        const DWORD recorded = RecordedHolderProcess();
        for (int slot = 0; slot < gOptions.workers; ++slot)
            if (gShared->workers[slot].unwatched)
                holders += HoldersIn(slot, recorded);
        settled = InterlockedCompareExchange(&gShared->holdChanges, 0, 0) == before;
    }
    if (!settled) {
        gMonitor.looksUnsettled++;
        return;
    }
    gMonitor.looksHeld += holders > 0 ? 1 : 0;
    gMonitor.looksShared += holders > 1 ? 1 : 0;
    if (holders > 1 && gMonitor.firstSharedLookAt == 0) {
        gMonitor.firstSharedLookAt = now;
        std::string each;
        const DWORD recorded = RecordedHolderProcess();
        for (int slot = 0; slot < gOptions.workers; ++slot)
            each += " " + std::to_string(HoldersIn(slot, recorded)) + (gShared->workers[slot].unwatched ? " (unloading)" : "");
        std::printf("first look at more than one holder %s: holders by worker%s; %s\n", Moment(now).c_str(),
                    each.c_str(), HolderRecordText().c_str());
        static const char* kHow[] = {"?", "a wait took the event", "taken over from a gone holder",
                                     "a request with no take seen"};
        for (int slot = 0; slot < gOptions.workers; ++slot)
            for (const auto& hold : gShared->workers[slot].holds)
                if (const LONG thread = hold.threadId; thread != 0)
                    std::printf("  worker %d thread %lu holds since %s: %s\n", slot,
                                static_cast<unsigned long>(thread), Moment(Load64(hold.since)).c_str(),
                                kHow[std::clamp<LONG>(LONG{hold.how}, 0, 3)]);
        std::printf("  the lock's events in the workers over the 3 s before:\n");
        PrintLockEvents(now - MsToTicks(3000), Now());
        std::fflush(stdout);
    }
    gMonitor.mostHolders = std::max(gMonitor.mostHolders, holders);
}

std::atomic<bool> gMonitorStop{false};
// The fault window whose faults the device has not used up yet, or -1.
std::atomic<LONG> gArmedWindow{-1};
std::atomic<unsigned long> gArmedDelayMs{0};
// The last moment at which no process held the ring's owner mutex.
std::atomic<LONGLONG> gLastWriterless{0};

bool AnyLoaded()
{
    for (int slot = 0; slot < gOptions.workers; ++slot)
        if (gShared->workers[slot].loaded)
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

int OwnerSlot();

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
    for (int slot = 0; slot < gOptions.workers; ++slot) {
        const WorkerBlock& block = gShared->workers[slot];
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
    for (std::size_t i = 0; i < gSchedule.size(); ++i) {
        const LONGLONG began = gActionBegan[i].load();
        if (began != 0 && began <= now && TicksToMs(now - began) <= 20000)
            std::printf("    #%zu at %lld ms (due at %u ms): %s\n", i, SinceStartMs(began), gSchedule[i].atMs,
                        Describe(gSchedule[i]).c_str());
    }
    DumpDevice();
}

void CheckHangsAndCrashes(std::vector<LONGLONG>& reportedCalls)
{
    const LONGLONG now = Now();
    std::lock_guard<std::mutex> hold(gWorkersMutex);
    for (int slot = 0; slot < gOptions.workers; ++slot) {
        WorkerBlock& block = gShared->workers[slot];
        Worker& worker = gWorkers[slot];
        if (!worker.process)
            continue;
        for (int t = 0; t < gOptions.threads; ++t) {
            const LONGLONG start = Load64(block.threads[t].callStart);
            LONGLONG& reported = reportedCalls[slot * kMaxThreads + t];
            if (start != 0 && start != reported && TicksToMs(now - start) > kCallBoundMs) {
                reported = start;
                gCounts.hangs++;
                static const char* kNames[kExportCount] = {"DoGetInDataPorts", "DoGetInDataPort", "DoEEPROMRead",
                                                           "DoEEPROMRead2",    "DoEEPROMWrite",   "TestDriver",
                                                           "DoEEPROMRead3"};
                char what[128];
                std::snprintf(what, sizeof(what), "hang: a call of %s in worker %d over its bound began",
                              kNames[block.threads[t].callExport % kExportCount], slot);
                NoteFault(what, start);
                std::printf("%s (process %lu) %s\n", what, worker.process->Id(), Moment(start).c_str());
                if (gCounts.hangs == 1)
                    DumpDevice();
            }
        }
        if (!worker.killing && worker.process->Wait(0) && !block.exitedCleanly) {
            gCounts.crashes++;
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
    std::unique_lock<std::mutex> hold(gWorkersMutex, std::try_to_lock);
    if (!hold)
        return false;
    for (int slot = 0; slot < gOptions.workers; ++slot) {
        const Worker& worker = gWorkers[slot];
        if (worker.process && !worker.killing && !worker.pumpStopped && gShared->workers[slot].loaded)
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
    gMonitor.longestTakeOverMs = std::max(gMonitor.longestTakeOverMs, gap);
    if (gap > kTakeOverBoundMs && !reported) {
        reported = true;
        gMonitor.takeOverFailures++;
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
        for (int slot = 0; slot < gOptions.workers; ++slot) {
            const WorkerBlock& block = gShared->workers[slot];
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
        for (int slot = 0; slot < gOptions.workers; ++slot)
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

DWORD WINAPI MonitorMain(LPVOID)
{
    auto sim = quarnsim::SimControl::Open();
    quarn::UniqueHandle ownerMutex(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, quarn::kRingOwnerMutexName));
    std::vector<LONGLONG> reportedCalls(kMaxWorkers * kMaxThreads, 0);
    LONGLONG writerlessSince = 0;
    LONGLONG lastPoll = Now();
    LONGLONG lastLook = lastPoll;
    unsigned long lastDropped = 0;
    OutsideChanges outside;
    PumpDuty duty;
    int tick = 0;
    const unsigned excusing = (1u << kFaultWindow) | (1u << kUnplugWindow) | (1u << kStallWindow);
    while (!gMonitorStop) {
        Sleep(10);
        const LONGLONG now = Now();
        EndStalls(now);
        CountLockHolders(now);
        if (!ownerMutex)
            ownerMutex.Reset(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, quarn::kRingOwnerMutexName));
        const bool writer = WriterExists(ownerMutex.Get());
        if (!writer)
            gLastWriterless = now;
        CheckTakeOver(writer, now);
        if (!writer && AnyLoaded()) {
            if (writerlessSince == 0)
                writerlessSince = now;
            const long long gap = TicksToMs(now - writerlessSince);
            if (gap > gMonitor.longestWriterlessMs) {
                gMonitor.longestWriterlessMs = gap;
                gMonitor.longestWriterlessAt = writerlessSince;
            }
        } else {
            writerlessSince = 0;
        }
        std::optional<SIM_STATS> stats;
        if (sim)
            stats = sim->Stats();
        if (stats) {
            outside.Follow(*stats, lastLook, now);
            FollowDelayed(*stats, now);
        }
        lastLook = now;
        if (++tick % 5 != 0)
            continue;
        // Drops since the last poll: a fault's, a gap's with no writer, the
        // device path's at its capacity, or the pump's for not draining.
        duty.Sample(now);
        {
            if (stats) {
                // Only for a fault armed before these counts were asked for.
                LONG window = gArmedWindow.load();
                if (stats->faults_left == 0 && window >= 0 && gShared->windows[window].start < now &&
                    gArmedWindow.compare_exchange_strong(window, -1))
                    CloseWindow(window, Now() + MsToTicks(gArmedDelayMs + 200));
                // Stopping the stream at the end starts the device's count
                // again at 0, while the ring may still bring bytes of before.
                if (stats->stream_position > gStreamHead)
                    gStreamHead = stats->stream_position;
                gStreamHeadAt = Now();
                const unsigned long dropped = stats->dropped - lastDropped;
                const LONGLONG fillMs = BufferFillMs(*stats);
                lastDropped = stats->dropped;
                if (dropped > 0) {
                    const LONGLONG gapTail = MsToTicks(kDropTailMs);
                    if (gLastWriterless + gapTail >= lastPoll)
                        gMonitor.droppedWriterless += dropped;
                    else if (AnyWindow(excusing, lastPoll, now, gapTail, true))
                        gMonitor.droppedExcused += dropped;
                    else if (const double busiest = duty.Busiest(fillMs); busiest >= kBusyPumpDuty) {
                        if (gMonitor.droppedAtCapacity == 0) {
                            gMonitor.firstAtCapacityDropAt = lastPoll;
                            NoteFirstDropAtCapacity(*sim, now, busiest, fillMs);
                        }
                        gMonitor.droppedAtCapacity += dropped;
                    } else {
                        if (gMonitor.droppedUnexcused == 0) {
                            gMonitor.firstUnexcusedDropAt = lastPoll;
                            std::printf("(the busiest pump spent %.0f%% of the last %lld ms draining)\n",
                                        busiest * 100, fillMs);
                            DumpPumps(now, stats->waiting);
                        }
                        gMonitor.droppedUnexcused += dropped;
                    }
                }
            }
        }
        lastPoll = now;
        CheckHangsAndCrashes(reportedCalls);
    }
    return 0;
}

// The user who clicks every error box away.
std::atomic<bool> gDismisserStop{false};

DWORD WINAPI DismisserMain(LPVOID)
{
    while (!gDismisserStop) {
        Sleep(100);
        if (HWND box = FindWindowA("#32770", "Error")) {
            PostMessageA(box, WM_COMMAND, IDOK, 0);
            gCounts.boxes++;
            // Give the box a moment to go, so that it is counted once.
            for (int i = 0; i < 20 && IsWindow(box); ++i)
                Sleep(10);
        }
    }
    return 0;
}

// ---- Chaos ----------------------------------------------------------------------------

// A fault window is closed once its faults are used up (and a delayed
// answer has come): the monitor closes it when it sees none left; the
// device keeps one fault setting at a time, so the next fault waits.
void SettleFault(quarnsim::SimControl& sim, DWORD boundMs)
{
    const LONGLONG start = Now();
    while (gArmedWindow.load() >= 0 && TicksToMs(Now() - start) < boundMs)
        Sleep(10);
    const LONG window = gArmedWindow.exchange(-1);
    if (window >= 0) {
        sim.ClearFault();
        CloseWindow(window, Now() + MsToTicks(gArmedDelayMs + 200));
    }
}

void InjectFault(quarnsim::SimControl& sim, SIM_FAULT_MODE mode, unsigned long count, unsigned long param)
{
    SettleFault(sim, 10000);
    gArmedDelayMs = mode == SIM_FAULT_DELAY ? param : 0;
    const LONG window = OpenWindow(kFaultWindow, Now());
    if (window >= 0 && mode == SIM_FAULT_SHORT && param != 0)
        gKeepsThePumpDraining[window] = true;
    if (sim.Fault(mode, count, param))
        gCounts.faults++;
    gArmedWindow = window;
}

int OwnerSlot()
{
    int best = -1;
    LONGLONG latest = 0;
    for (int slot = 0; slot < gOptions.workers; ++slot) {
        const LONGLONG at = Load64(gShared->workers[slot].lastSerialAt);
        if (at > latest) {
            latest = at;
            best = slot;
        }
    }
    return best >= 0 && TicksToMs(Now() - latest) < 200 ? best : -1;
}

void SetPorts(quarnsim::SimControl& sim, unsigned long packed)
{
    PortsState& ports = gShared->ports;
    ports.seq = ports.seq + 1;
    MemoryBarrier();
    for (int i = 0; i < 3; ++i) {
        ports.previous[i] = ports.current[i];
        ports.current[i] = static_cast<BYTE>(packed >> (8 * i));
    }
    MemoryBarrier();
    sim.SetPorts(ports.current[0], ports.current[1], ports.current[2]);
    MemoryBarrier();
    ports.seq = ports.seq + 1;
    gCounts.portSets++;
}

// The longest from a kill of a holder that the record names to the next
// serial read of any pump.
long long gMostHolderKillToReadMs = 0;

// Kills the worker while one of its threads holds the lock; the callers
// rest until then when they were told to. A hold of the plain event stalls
// the drains until a time-out or a probe frees it; a hold through the
// library is taken over by the next waiter.
void KillHolder(int slot, HoldKind kind)
{
    const LONG window = OpenWindow(kKillWindow, Now());
    const LONG stall = kind == kHoldPlainEvent ? OpenWindow(kStallWindow, Now()) : -1;
    if (!Send(slot, kHoldLock, kind)) {
        Store64(gShared->callersPausedUntil, 0);
        CloseWindow(window, Now());
        CloseWindow(stall, Now());
        gCounts.skipped++;
        return;
    }
    const LONGLONG asked = Now();
    WaitCommandDone(slot, 30000);
    const bool held = gShared->workers[slot].holdingLock != 0;
    gCounts.holderKills += held ? 1 : 0;
    const LONGLONG holding = Now();
    const bool killed = KillWorker(slot, stall);
    const LONGLONG gone = Now();
    // From the kill on, the kill's own window stands for the failures.
    CloseWindow(window, Now());
    if (!killed)
        CloseWindow(stall, Now());
    if (killed && held && kind == kHoldThroughLibrary) {
        // The next waiter takes the lock over from the killed holder: how
        // soon some pump reads from the device again.
        LONGLONG readAt = 0;
        while (readAt == 0 && TicksToMs(Now() - gone) < 5000) {
            for (int other = 0; other < gOptions.workers; ++other)
                if (Load64(gShared->workers[other].lastSerialAt) > gone)
                    readAt = Now();
            Sleep(1);
        }
        const long long afterMs = readAt ? TicksToMs(readAt - gone) : 5000;
        gMostHolderKillToReadMs = std::max<long long>(gMostHolderKillToReadMs, afterMs);
        std::printf("kill-holder %s: the hold came %lld ms after the command, the kill took %lld ms, a pump read "
                    "from the device %s%lld ms after it\n",
                    Moment(asked).c_str(), TicksToMs(holding - asked), TicksToMs(gone - holding),
                    readAt ? "" : "no sooner than ", afterMs);
        std::fflush(stdout);
    }
    Store64(gShared->callersPausedUntil, 0);
    if (killed)
        RestartWorker(slot);
}

void Perform(quarnsim::SimControl& sim, const Action& action)
{
    const int slot = action.worker;
    switch (action.kind) {
    case kFaultEmpty:
        return InjectFault(sim, SIM_FAULT_EMPTY, action.count, 0);
    case kFaultFail:
        return InjectFault(sim, SIM_FAULT_FAIL, action.count, 0);
    case kFaultShort:
        return InjectFault(sim, SIM_FAULT_SHORT, action.count, SIM_SHORT_ONE_FEWER);
    case kFaultShortN:
        return InjectFault(sim, SIM_FAULT_SHORT, action.count, action.param);
    case kFaultDelay:
        return InjectFault(sim, SIM_FAULT_DELAY, action.count, action.param);
    case kUnplug: {
        const LONG window = OpenWindow(kUnplugWindow, Now());
        sim.SetPlugged(false);
        Sleep(action.param);
        sim.SetPlugged(true);
        CloseWindow(window, Now());
        gCounts.unplugs++;
        return;
    }
    case kKillAny:
        return KillAndRestart(slot);
    case kKillOwner: {
        const int owner = OwnerSlot();
        return KillAndRestart(owner >= 0 ? owner : slot);
    }
    case kKillHolder:
        return KillHolder(slot, kHoldThroughLibrary);
    case kLockTimeOutAction: {
        // A holder of the plain event, as an older library takes it: no
        // record names it, so no waiter takes it over. The callers rest for
        // a moment, so that the hold comes soon, and no probe frees the lock
        // that the killed holder leaves: every caller waiting times out,
        // frees it by force and shows the error box, which the dismisser
        // clicks away.
        const LONGLONG now = Now();
        Store64(gShared->probesPausedUntil, now + MsToTicks(kKillEffectMs));
        Store64(gShared->callersPausedUntil, now + MsToTicks(kCallerRestBoundMs));
        Sleep(kCallerRestMs);
        gCounts.lockTimeOuts++;
        KillHolder(slot, kHoldPlainEvent);
        std::printf("lock-time-out %s: the holder of the plain event killed %s\n", Moment(now).c_str(),
                    Moment(Now()).c_str());
        std::fflush(stdout);
        return;
    }
    case kEndLoaderAction:
        if (Send(slot, kEndLoader, 0))
            gCounts.loaderEnds++;
        else
            gCounts.skipped++;
        return;
    case kPostQuitAction:
        if (Send(slot, kPostQuit, 0)) {
            gCounts.quits++;
            std::lock_guard<std::mutex> hold(gWorkersMutex);
            gWorkers[slot].pumpStopped = true;
        } else {
            gCounts.skipped++;
        }
        return;
    case kReloadAction:
        if (Send(slot, kReload, static_cast<LONG>(action.param))) {
            gCounts.reloads++;
            std::lock_guard<std::mutex> hold(gWorkersMutex);
            gWorkers[slot].pumpStopped = false;
        } else {
            gCounts.skipped++;
        }
        return;
    case kProbeStormAction: {
        const LONG window = OpenWindow(kProbeWindow, Now());
        if (Send(slot, kProbeStorm, kProbesPerStorm)) {
            WaitCommandDone(slot, kCommandBoundMs);
            gCounts.storms++;
        } else {
            gCounts.skipped++;
        }
        CloseWindow(window, Now());
        return;
    }
    case kSetPorts:
        return SetPorts(sim, action.param);
    default:
        return;
    }
}

// Restarts workers that ended on their own (crashes).
void RestartEnded()
{
    for (int slot = 0; slot < gOptions.workers; ++slot) {
        bool ended;
        {
            std::lock_guard<std::mutex> hold(gWorkersMutex);
            Worker& worker = gWorkers[slot];
            ended = worker.process && worker.process->Wait(0).has_value();
            if (ended && !worker.killing && !gShared->workers[slot].exitedCleanly) {
                // Ended between two looks of the monitor: not counted yet.
                gCounts.crashes++;
                char what[96];
                std::snprintf(what, sizeof(what), "crash: worker %d ended with code 0x%lx", slot,
                              static_cast<unsigned long>(*worker.process->Wait(0)));
                NoteFault(what, Now());
            }
            if (ended)
                worker.process.reset();
        }
        if (ended && StartWorker(slot))
            gCounts.restarts++;
    }
}

void RunChaos(quarnsim::SimControl& sim)
{
    for (const Action& action : gSchedule) {
        const LONGLONG due = gShared->startedAt + MsToTicks(action.atMs);
        while (Now() < due)
            Sleep(static_cast<DWORD>(std::clamp<LONGLONG>(TicksToMs(due - Now()), 1, 50)));
        RestartEnded();
        gActionBegan[&action - gSchedule.data()] = Now();
        if (std::find(gOptions.skip.begin(), gOptions.skip.end(), kActionNames[action.kind]) == gOptions.skip.end())
            Perform(sim, action);
        else
            gCounts.skipped++;
        gActionsDone++;
    }
    const LONGLONG end = gShared->startedAt + MsToTicks(gOptions.seconds * 1000LL);
    while (Now() < end)
        Sleep(20);
}

// ---- The end: drain, stop, count ------------------------------------------------------

bool WaitDrained(quarnsim::SimControl& sim, DWORD boundMs)
{
    const LONGLONG start = Now();
    for (;;) {
        auto stats = sim.Stats();
        const bool empty = stats && stats->waiting == 0;
        if (empty && TicksToMs(Now() - gLastRingAdvance) > 500)
            return true;
        if (TicksToMs(Now() - start) > boundMs)
            return false;
        Sleep(50);
    }
}

void StopWorkers()
{
    for (int slot = 0; slot < gOptions.workers; ++slot)
        Send(slot, kExit, 0);
    for (int slot = 0; slot < gOptions.workers; ++slot) {
        Worker& worker = gWorkers[slot];
        {
            std::lock_guard<std::mutex> hold(gWorkersMutex);
            if (!worker.process)
                continue;
            worker.killing = true;
        }
        // Only this thread changes the table now; the monitor goes on
        // reading it while this one waits.
        if (!worker.process->Wait(kCommandBoundMs)) {
            gCounts.hangs++;
            NoteFault("hang: a worker did not end when told", Now());
            worker.process->Kill();
            worker.process->Wait(10000);
        } else if (!gShared->workers[slot].exitedCleanly) {
            gCounts.crashes++;
            NoteFault("crash: a worker ended without finishing its exit", Now());
        }
        std::string output = worker.process->Output();
        if (!output.empty())
            std::printf("worker %d said: %s", slot, output.c_str());
        std::lock_guard<std::mutex> hold(gWorkersMutex);
        worker.process.reset();
    }
}

struct Figure {
    std::string name;
    long long value;
    bool mustBeZero;
};

std::vector<Figure> Gather(const SIM_STATS& stats)
{
    long long calls = 0, expected[kCauseKinds] = {}, unexpected = 0, wrong = 0, probeCalls = 0, probeFailures = 0;
    long long longestCallTicks = 0, longestLoad = 0, longestUnload = 0, handlesLeft = 0, heldUnloads = 0,
              heldUnloadsAtABox = 0;
    long long loads = 0, unloads = 0, serialBytes = 0, serialRequests = 0, unnamedHolderRequests = 0, takeOvers = 0,
              unnamedWhileEmpty = 0, unnamedWhileNaming = 0;
    LONGLONG serialRequestTicks = 0;
    LONGLONG longestCallAt = 0;
    long long byExport[kExportCount] = {};
    for (int slot = 0; slot < gOptions.workers; ++slot) {
        const WorkerBlock& block = gShared->workers[slot];
        for (int t = 0; t < gOptions.threads; ++t) {
            const ThreadSlot& s = block.threads[t];
            calls += s.calls;
            for (int e = 0; e < kExportCount; ++e)
                byExport[e] += s.callsByExport[e];
            for (int k = 0; k < kCauseKinds; ++k)
                expected[k] += s.expectedFailures[k];
            unexpected += s.unexpectedFailures;
            wrong += s.wrongResults;
            probeCalls += s.probeOverlapCalls;
            probeFailures += s.probeOverlapFailures;
            if (s.longestCallTicks > longestCallTicks) {
                longestCallTicks = s.longestCallTicks;
                longestCallAt = s.longestCallAt;
            }
            static const char* kExportNames[kExportCount] = {"DoGetInDataPorts", "DoGetInDataPort", "DoEEPROMRead",
                                                             "DoEEPROMRead2",    "DoEEPROMWrite",   "TestDriver",
                                                             "DoEEPROMRead3"};
            for (int r = 0; r < std::min<LONG>(LONG{s.wrongRecorded}, kRecordsPerThread); ++r) {
                char what[160];
                std::snprintf(what, sizeof(what), "wrong result: %s returned %ld (detail 0x%lx), a call that began",
                              kExportNames[s.wrong[r].exportId], s.wrong[r].result,
                              static_cast<unsigned long>(s.wrong[r].detail));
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
        longestLoad = std::max<long long>(longestLoad, TicksToMs(block.longestLoadTicks));
        longestUnload = std::max<long long>(longestUnload, TicksToMs(block.longestUnloadTicks));
        handlesLeft += block.handlesLeft;
        heldUnloads += block.heldUnloads;
        heldUnloadsAtABox += block.heldUnloadsAtABox;
        unnamedHolderRequests += block.unnamedHolderRequests;
        unnamedWhileEmpty += block.unnamedWhileEmpty;
        unnamedWhileNaming += block.unnamedWhileNaming;
        takeOvers += block.takeOvers;
        loads += block.loads;
        unloads += block.unloads;
        serialBytes += block.serialBytes;
        serialRequests += block.serialRequests;
        serialRequestTicks += block.serialRequestTicks;
    }
    long long hangs = gCounts.hangs;
    if (longestLoad > kLoadBoundMs) {
        hangs++;
        NoteFault("hang: a load took longer than its bound", gShared->startedAt);
    }
    if (longestUnload > kUnloadBoundMs) {
        hangs++;
        NoteFault("hang: an unload took longer than its bound", gShared->startedAt);
    }
    if (handlesLeft > 0)
        NoteFault("handles left after an unload (count at the end of the run)", Now());
    if (heldUnloads > 0)
        NoteFault("held unloads: an unload waited out its whole wait for the pump (count at the end of the run)",
                  Now());

    const RingFigures& ring = gChecker.Figures();
    // Bytes that left the device but never reached the ring: the in-flight
    // bytes of killed owners, and beyond what those can explain, lost.
    const long long unpublished = static_cast<long long>(stats.delivered) - ring.published;
    const long long inFlight = std::clamp<long long>(unpublished, 0, gCounts.inFlightBound);
    const long long lost = static_cast<long long>(gMonitor.droppedUnexcused) +
                           static_cast<long long>(gMonitor.droppedAtCapacity) + std::max(0LL, unpublished - inFlight);
    if (gMonitor.droppedUnexcused > 0)
        NoteFault("lost: the device dropped bytes while a writer existed and nothing excused it, first",
                  gMonitor.firstUnexcusedDropAt);
    if (gMonitor.droppedAtCapacity > 0)
        NoteFault("lost: the device dropped bytes while a pump drained all along (at the device path's capacity), "
                  "first",
                  gMonitor.firstAtCapacityDropAt);
    if (gMonitor.looksShared > 0 && !gOptions.sharedLooksReported)
        NoteFault("lock: more than one holder at a look, first", gMonitor.firstSharedLookAt);
    if (unpublished > inFlight) {
        NoteFault("lost: bytes left the device and never reached the ring, beyond what killed owners held;", Now());
        for (const auto& gap : gChecker.LongGaps())
            std::printf("long gap in the ring: %lu bytes from stream position %lu, seen %s\n", gap.length, gap.from,
                        Moment(gap.at).c_str());
    }
    if (ring.duplicated > 0)
        NoteFault("ring: bytes duplicated or reordered, first", ring.firstDuplicateAt);
    if (ring.wrongBytes > 0)
        NoteFault("ring: bytes that are no part of the pattern (" + gFirstWrongContext + "), first",
                  ring.firstWrongAt);

    long long expectedAll = 0;
    for (long long e : expected)
        expectedAll += e;
    return {
        {"calls", calls, false},
        {"calls_DoGetInDataPorts", byExport[kDoGetInDataPorts], false},
        {"calls_DoGetInDataPort", byExport[kDoGetInDataPort], false},
        {"calls_DoEEPROMRead", byExport[kDoEEPROMRead], false},
        {"calls_DoEEPROMRead2", byExport[kDoEEPROMRead2], false},
        {"calls_DoEEPROMWrite", byExport[kDoEEPROMWrite], false},
        {"calls_TestDriver", byExport[kTestDriver], false},
        {"calls_DoEEPROMRead3", byExport[kDoEEPROMRead3], false},
        {"failures_expected", expectedAll, false},
        {"failures_expected_fault", expected[kFaultWindow], false},
        {"failures_expected_unplug", expected[kUnplugWindow], false},
        {"failures_expected_killed_process", expected[kKillWindow], false},
        {"failures_unexpected", unexpected, true},
        {"wrong_results", wrong, true},
        {"lost_bytes", lost, true},
        {"in_flight_lost_bytes", inFlight, false},
        {"in_flight_bound_bytes", gCounts.inFlightBound, false},
        {"duplicated_bytes", ring.duplicated, true},
        {"ring_wrong_bytes", ring.wrongBytes, true},
        {"ring_fragment_bytes", ring.fragmentBytes, false},
        {"ring_bad_positions", gBadPositions.load(), true},
        {"crashes", gCounts.crashes, true},
        {"hangs", hangs, true},
        {"handles_left", handlesLeft, true},
        {"longest_call_ms", TicksToMs(longestCallTicks), false},
        {"longest_call_at_ms", longestCallAt ? SinceStartMs(longestCallAt) : 0, false},
        {"longest_writerless_ms", gMonitor.longestWriterlessMs, false},
        {"longest_take_over_ms", gMonitor.longestTakeOverMs, false},
        {"failed_take_overs", gMonitor.takeOverFailures, true},
        {"longest_writerless_at_ms", gMonitor.longestWriterlessAt ? SinceStartMs(gMonitor.longestWriterlessAt) : 0,
         false},
        {"longest_load_ms", longestLoad, false},
        {"longest_unload_ms", longestUnload, false},
        {"stream_bytes", static_cast<long long>(stats.received), false},
        {"delivered_bytes", static_cast<long long>(stats.delivered), false},
        {"delivered_to_pumps_seen", serialBytes, false},
        {"published_bytes", ring.published, false},
        {"ring_gap_bytes", ring.gaps, false},
        {"dropped_bytes", static_cast<long long>(stats.dropped), false},
        {"dropped_with_writer_bytes", static_cast<long long>(gMonitor.droppedUnexcused), false},
        {"serial_requests", serialRequests, false},
        {"serial_request_mean_us", serialRequests ? serialRequestTicks * 1000000 / gShared->frequency / serialRequests : 0,
         false},
        {"lock_holders_most", gMonitor.mostHolders, false},
        {"lock_shared_looks", gMonitor.looksShared, !gOptions.sharedLooksReported},
        {"lock_held_looks", gMonitor.looksHeld, false},
        {"lock_unsettled_looks", gMonitor.looksUnsettled, false},
        {"device_requests_beside_delayed", gMonitor.requestsBesideDelayed, false},
        {"unnamed_holder_requests", unnamedHolderRequests, false},
        {"unnamed_holder_requests_record_empty", unnamedWhileEmpty, false},
        {"unnamed_holder_requests_record_being_written", unnamedWhileNaming, false},
        {"lock_take_overs", takeOvers, false},
        {"reader_longest_gap_ms", gReaderLongestGapMs.load(), false},
        {"reader_largest_advance_bytes", gReaderLargestAdvance.load(), false},
        {"dropped_at_capacity_bytes", static_cast<long long>(gMonitor.droppedAtCapacity), false},
        {"first_drop_at_capacity_ms", gMonitor.firstAtCapacityDropAt ? SinceStartMs(gMonitor.firstAtCapacityDropAt) : 0,
         false},
        {"dropped_writerless_bytes", static_cast<long long>(gMonitor.droppedWriterless), false},
        {"dropped_during_faults_bytes", static_cast<long long>(gMonitor.droppedExcused), false},
        {"kills", gCounts.kills, false},
        {"owner_kills", gCounts.ownerKills, false},
        {"holder_kills", gCounts.holderKills, false},
        {"holder_kill_to_next_read_ms_most", gMostHolderKillToReadMs, false},
        {"lock_time_outs", gCounts.lockTimeOuts, false},
        {"restarts", gCounts.restarts, false},
        {"loads", loads, false},
        {"unloads", unloads, false},
        {"held_unloads", heldUnloads, true},
        {"held_unloads_at_an_error_box", heldUnloadsAtABox, false},
        {"reloads", gCounts.reloads, false},
        {"quits_posted", gCounts.quits, false},
        {"loader_threads_ended", gCounts.loaderEnds, false},
        {"faults_injected", gCounts.faults, false},
        {"unplugs", gCounts.unplugs, false},
        {"port_changes", gCounts.portSets, false},
        {"probe_storms", gCounts.storms, false},
        {"calls_during_probe_storms", probeCalls, false},
        {"failures_during_probe_storms", probeFailures, false},
        {"error_boxes_dismissed", gCounts.boxes, false},
        {"actions", static_cast<long long>(gSchedule.size()), false},
        {"actions_skipped", gCounts.skipped, false},
    };
}

void WriteReport(const std::vector<Figure>& figures, bool passed, const std::vector<std::string>& notes,
                 const std::string& rxNote)
{
    FILE* file = std::fopen(gOptions.report.c_str(), "wb");
    if (file == nullptr) {
        std::printf("cannot write %s\n", gOptions.report.c_str());
        return;
    }
    std::fprintf(file, "# Reliability\n\n");
    std::fprintf(file,
                 "Figures of the last `./run soak %u --seed %u`: %d processes with %d calling threads each, the "
                 "simulated device streaming its check pattern at %lu bytes/s, a reader checking every ring byte, "
                 "and %zu chaos actions drawn from the seed. %s\n\n",
                 gOptions.seconds, gOptions.seed, gOptions.workers, gOptions.threads, gOptions.rate,
                 gSchedule.size(), rxNote.c_str());
    if (!gOptions.skip.empty()) {
        std::string skipped;
        for (const auto& kind : gOptions.skip)
            skipped += (skipped.empty() ? "`" : ", `") + kind + "`";
        std::fprintf(file, "Actions of the schedule left out (`--skip`): %s.\n\n", skipped.c_str());
    }
    std::fprintf(file, "Result: **%s**\n\n", passed ? "passed" : "failed");
    std::fprintf(file, "| figure | value | must be 0 |\n|---|---|---|\n");
    for (const auto& f : figures)
        std::fprintf(file, "| `%s` | %lld | %s |\n", f.name.c_str(), f.value, f.mustBeZero ? "yes" : "");
    if (!notes.empty()) {
        std::fprintf(file, "\nWhat went wrong, with the moment to replay it from:\n\n");
        for (const auto& note : notes)
            std::fprintf(file, "- %s\n", note.c_str());
    }
    std::fprintf(file,
                 "\nHow the figures are counted: a failed call is *expected* when it overlapped a fault of the "
                 "device (armed, or its delayed answer pending), an unplug, or a kill until some pump reads from the "
                 "device again (at most %lld s: a killed holder of the plain event, as an older library takes it, "
                 "leaves the lock taken until a time-out or a probe frees it); otherwise "
                 "it is *unexpected*. Bytes the device dropped are excused while no process owned the ring, during "
                 "a fault or an unplug, from a hold of the plain event to be killed until some pump reads from "
                 "the device again, and %lld s after each of these; a kill of a process running the library "
                 "(its ring owner, or a holder of the lock that the holder record names) excuses no drop. A drop "
                 "while some pump spent at least %.0f%% "
                 "of the time the device's buffer takes to fill draining (holding the lock for its requests, which "
                 "kept coming back) is shown apart (`dropped_at_capacity_bytes`) and is lost as well. Any "
                 "other drop is lost. The lock's holders are counted at every look of the monitor "
                 "(`lock_holders_most`; `lock_shared_looks`, the looks that found more than one; a look counts only "
                 "when no hold began or ended while the workers' counts were read, else it is unsettled, "
                 "`lock_unsettled_looks`): in each worker a "
                 "thread holds the lock from a wait that took the lock's event (told by its name, whatever the "
                 "wait's limit), or from its first request with the holder record (`KelvorinDLLEventHolderRecord`) "
                 "naming it (a take-over from a gone holder, `lock_take_overs`), until it sets the event, waits "
                 "again or returns; the library's requests made by a holder that the record does not name are "
                 "`unnamed_holder_requests`. Bytes that left the device and "
                 "never reached the ring are in flight when killed owners can account for them (their pump's "
                 "serial reads are seen by intercepting the library's own device requests in the worker), lost "
                 "otherwise. Hangs are calls over %lu ms, loads over %lu ms, unloads over %lu ms, and workers that "
                 "do not obey within %lu ms.\n",
                 kKillEffectMs / 1000, kDropTailMs / 1000, kBusyPumpDuty * 100, kCallBoundMs, kLoadBoundMs,
                 kUnloadBoundMs,
                 kCommandBoundMs);
    std::fclose(file);
}

// The receive buffer size, through the tool: a device that does not know
// the command is left as it is.
std::string SetRxBuffer()
{
    if (gOptions.rxBuffer == 0)
        return "The device kept its own receive buffer.";
    const auto result = quarntest::RunProgram("quarnsim", {"rxbuffer", std::to_string(gOptions.rxBuffer)}, 30000);
    if (result.exitCode && *result.exitCode == 0)
        return "The device's receive buffer was set to " + std::to_string(gOptions.rxBuffer) + " bytes.";
    std::printf("note: quarnsim does not take 'rxbuffer %lu' (exit %ld); the device keeps its own receive buffer\n",
                gOptions.rxBuffer, result.exitCode ? static_cast<long>(*result.exitCode) : -1L);
    return "The device's receive buffer could not be set (the tool does not know `rxbuffer`): it kept its own.";
}

bool ParseOptions(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](unsigned long& into) {
            if (i + 1 >= argc)
                return false;
            char* end = nullptr;
            into = std::strtoul(argv[++i], &end, 10);
            return *end == '\0';
        };
        unsigned long number = 0;
        if (arg == "--seed" && value(number))
            gOptions.seed = static_cast<unsigned>(number);
        else if (arg == "--workers" && value(number) && number >= 1 && number <= kMaxWorkers)
            gOptions.workers = static_cast<int>(number);
        else if (arg == "--threads" && value(number) && number >= 1 && number <= kMaxThreads)
            gOptions.threads = static_cast<int>(number);
        else if (arg == "--rate" && value(number))
            gOptions.rate = number;
        else if (arg == "--report-shared-looks")
            gOptions.sharedLooksReported = true;
        else if (arg == "--rx-buffer" && value(number))
            gOptions.rxBuffer = number;
        else if (arg == "--report" && i + 1 < argc)
            gOptions.report = argv[++i];
        else if (arg == "--skip" && i + 1 < argc)
            gOptions.skip.push_back(argv[++i]);
        else if (arg == "--print-schedule")
            gOptions.printSchedule = true;
        else if (!arg.empty() && arg[0] != '-' && std::strtoul(arg.c_str(), nullptr, 10) > 0)
            gOptions.seconds = static_cast<unsigned>(std::strtoul(arg.c_str(), nullptr, 10));
        else
            return false;
    }
    return true;
}

// False, with a note, when the thread has not ended within its bound.
bool Join(HANDLE thread, const char* name)
{
    constexpr DWORD kJoinBoundMs = 30000;
    if (WaitForSingleObject(thread, kJoinBoundMs) == WAIT_OBJECT_0)
        return true;
    std::printf("hang: the %s thread did not end within %lu ms of its stop\n", name, kJoinBoundMs);
    return false;
}

quarn::UniqueHandle StartThread(LPTHREAD_START_ROUTINE routine)
{
    return quarn::UniqueHandle(CreateThread(nullptr, 0, routine, nullptr, 0, nullptr));
}

}  // namespace

int main(int argc, char** argv)
{
    if (!ParseOptions(argc, argv)) {
        std::fprintf(stderr, "usage: quarn_soak [SECONDS] [--seed N] [--workers N] [--threads N] [--rate B/S] "
                             "[--rx-buffer BYTES] [--skip ACTION]... [--report FILE] [--print-schedule]\n");
        return 2;
    }
    gSchedule = MakeSchedule(gOptions);
    gActionBegan = std::make_unique<std::atomic<LONGLONG>[]>(gSchedule.size());
    if (gOptions.printSchedule) {
        for (std::size_t i = 0; i < gSchedule.size(); ++i)
            std::printf("#%zu %u ms %s\n", i, gSchedule[i].atMs, Describe(gSchedule[i]).c_str());
        return 0;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("soak: %u s, seed %u, %d workers x %d threads, stream %lu bytes/s, %zu actions\n", gOptions.seconds,
                gOptions.seed, gOptions.workers, gOptions.threads, gOptions.rate, gSchedule.size());

    auto sim = quarnsim::SimControl::Open();
    if (!sim || !sim->Reset()) {
        std::printf("the simulated device does not answer\n");
        return 1;
    }
    const std::string rxNote = SetRxBuffer();

    gSectionName = quarntest::UniqueName("soak");
    quarn::UniqueHandle section(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Shared),
                                                   gSectionName.c_str()));
    quarn::UniqueView<void> view(section ? MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, sizeof(Shared)) : nullptr);
    if (!view) {
        std::printf("cannot create the shared section: error %lu\n", GetLastError());
        return 1;
    }
    gShared = static_cast<Shared*>(view.Get());
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    gShared->frequency = frequency.QuadPart;
    gShared->startedAt = Now();

    // Every owned EEPROM cell starts at a value the driver set.
    std::mt19937 cellRandom(gOptions.seed ^ 0x5eed);
    for (int w = 0; w < gOptions.workers; ++w)
        for (int t = 0; t < gOptions.threads; ++t)
            for (int c = 0; c < kAddressesPerThread; ++c) {
                const BYTE value = static_cast<BYTE>(cellRandom());
                if (!sim->EepromSet(CellAddress(w, t, c), value)) {
                    std::printf("cannot set the EEPROM: error %lu\n", sim->LastError());
                    return 1;
                }
                Cell& cell = gShared->workers[w].threads[t].cells[c];
                cell.value = value;
                cell.other = value;
            }
    SetPorts(*sim, cellRandom() & 0xFFFFFFu);
    gCounts.portSets = 0;

    gWorkers.resize(gOptions.workers);
    for (int slot = 0; slot < gOptions.workers; ++slot)
        if (!StartWorker(slot)) {
            std::printf("cannot start the workers\n");
            return 1;
        }
    quarn::UniqueHandle reader = StartThread(ReaderMain);
    quarn::UniqueHandle checker = StartThread(CheckerMain);
    quarn::UniqueHandle monitor = StartThread(MonitorMain);
    quarn::UniqueHandle dismisser = StartThread(DismisserMain);
    Sleep(100);  // the reader has its start position before the first byte comes
    if (!sim->Stream(gOptions.rate)) {
        std::printf("cannot start the stream: error %lu\n", sim->LastError());
        return 1;
    }
    gShared->startedAt = Now();

    RunChaos(*sim);

    // The end: no more faults, the device plugged, a pump in every worker,
    // the stream stopped and drained into the ring.
    gEnding = true;
    SettleFault(*sim, 1000);
    sim->ClearFault();
    sim->SetPlugged(true);
    RestartEnded();
    for (int slot = 0; slot < gOptions.workers; ++slot) {
        bool stopped;
        {
            std::lock_guard<std::mutex> hold(gWorkersMutex);
            stopped = gWorkers[slot].pumpStopped;
        }
        if (stopped) {
            WaitCommandDone(slot, kCommandBoundMs);
            Send(slot, kReload, 0);
        }
    }
    for (int slot = 0; slot < gOptions.workers; ++slot)
        WaitCommandDone(slot, kCommandBoundMs);
    sim->Stream(0);
    if (!WaitDrained(*sim, 60000))
        std::printf("note: the device's buffer was not drained into the ring at the end\n");
    const auto stats = sim->Stats();
    gStreamEnd = stats ? stats->received : 0;
    StopWorkers();
    gReaderStop = true;
    bool joined = Join(reader.Get(), "reader");
    joined = Join(checker.Get(), "checker") && joined;
    gMonitorStop = true;
    joined = Join(monitor.Get(), "monitor") && joined;
    gDismisserStop = true;
    joined = Join(dismisser.Get(), "dismisser") && joined;

    const auto figures = Gather(stats.value_or(SIM_STATS{}));
    bool passed = true;
    for (const auto& f : figures) {
        std::printf("%s %lld\n", f.name.c_str(), f.value);
        if (f.mustBeZero && f.value != 0)
            passed = false;
    }
    if (!gFaultNotes.empty()) {
        std::printf("\nseed %u: what went wrong (replay with ./run soak %u --seed %u):\n", gOptions.seed,
                    gOptions.seconds, gOptions.seed);
        for (const auto& note : gFaultNotes)
            std::printf("  %s\n", note.c_str());
    }
    if (!gOptions.report.empty())
        WriteReport(figures, passed, gFaultNotes, rxNote);
    std::printf("soak %s\n", passed ? "passed" : "FAILED");
    sim->Reset();
    if (!joined) {
        // A thread that still runs uses the shared section: end here, with
        // the section still mapped, rather than unmap it under that thread.
        std::fflush(stdout);
        ExitProcess(1);
    }
    return passed ? 0 : 1;
}
