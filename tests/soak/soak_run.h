// What the soak driver's files share: its constants and options, the
// schedule's actions, and the one run object that its threads share (gRun),
// with the functions that one file offers the others. soak_shared.h is what
// the driver shares with its worker processes.
#pragma once

#include "tests/soak/soak_shared.h"

#include "common/unique_resource.h"
#include "sim/client/sim_control.h"
#include "tests/support/child_process.h"
#include "tests/support/windows.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace soak {


// A killed holder of the plain event (as an older library takes it, with no
// record naming it) leaves the lock taken until another caller's 20 s
// time-out or a probe frees it: the longest such a kill's window lasts when
// no pump reads from the device before. A killed holder that the record
// names is taken over by the next waiter: its kill excuses no drop.
constexpr LONGLONG kKillEffectMs = 25000;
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

struct Action {
    unsigned atMs;
    ActionKind kind;
    int worker;           // slot, for the actions aimed at one worker
    unsigned long count;  // faults: how many requests
    unsigned long param;  // short:N, delay ms, unplug ms, reload pause ms, ports
};

struct Worker {
    std::unique_ptr<quarntest::ChildProcess> process;
    bool killing = false;    // the driver ends it: not a crash
    bool pumpStopped = false;  // WM_QUIT was posted and no reload since
};

struct Counts {
    std::atomic<long long> kills{0}, ownerKills{0}, holderKills{0}, lockTimeOuts{0}, restarts{0}, crashes{0}, hangs{0};
    std::atomic<long long> faults{0}, unplugs{0}, reloads{0}, quits{0}, loaderEnds{0}, storms{0}, portSets{0};
    std::atomic<long long> skipped{0}, boxes{0};
    std::atomic<long long> inFlightSeen{0};
    std::atomic<long long> inFlightSeenMost{0};  // at one kill
};

// The causes to which a byte that the device dropped is given, each with a
// bound of its own; a drop that fits none is lost. When more than one
// stretch overlaps a drop, the first cause of this order takes it: the
// device's own count first, then what keeps every pump from draining, then
// what stalls the one that drains.
enum DropCause {
    kDropUnplugged,     // the device's own count of its drops while unplugged
    kDropNoPump,        // no process had a pump running (each quit or unloaded)
    kDropPumpPause,     // the pump's pause after a drain that a fault, an unplug or a lock time-out failed
    kDropOlderHold,     // an older library's holder kept the lock (killed holding it) until a time-out
    kDropDelay,         // a delay fault held a request (and the lock) at the device
    kDropCauses
};
constexpr const char* kDropCauseNames[kDropCauses] = {"unplugged", "without_a_pump", "in_pump_pauses",
                                                      "older_library_holds", "during_delays"};

// From the end of a stretch that kept the pump from draining until its
// next drain: its tick, its wait in the lock's queue, a loaded machine's
// scheduling. Drops this long after a stretch are still its own, and its
// bound counts the stream's bytes of this time.
constexpr LONGLONG kDrainResumeMs = 500;

// One stretch of a cause: what it dropped and the most it may.
struct DropEpisode {
    DropCause cause;
    LONGLONG start;
    LONGLONG end;            // kOpenEnd while under way
    LONGLONG tailMs;         // drops this long after its end are its own
    // The bound: fixed bytes, or (when byLength) the stream's bytes of the
    // stretch's length and of extraMs after it that did not fit in the
    // room the device's buffer had at its start.
    long long fixedBound;
    bool byLength;
    LONGLONG extraMs;
    long long roomAtStart;
    long long dropped;
};

struct DropCauseTotals {
    long long dropped = 0, bound = 0, episodes = 0, over = 0, episodesOver = 0;
    int mostSharePercent = 0;  // the largest share of its bound that one episode dropped
};

// A kill's failures last until some pump reads from the device again after
// the killed process has gone. A killed holder of the plain event also
// leaves the lock taken, and no pump drains until a time-out or a probe
// frees it: the device's drops are then excused by its stall window, which
// ends the same way. A killed holder that the record names is taken over by
// the next waiter, and its kill excuses no drop.
struct Stall {
    LONG window;
    LONG killWindow;
    LONG dropEpisode;  // the older library's hold, for the device's drops
    LONGLONG after;  // the killed process had gone by then
};

struct RingFigures {
    long long published = 0;    // pattern bytes seen once, in order
    long long gaps = 0;         // pattern positions skipped
    long long duplicated = 0;   // bytes at a position already passed
    long long wrongBytes = 0;   // bytes that are no part of the pattern near where they stand
    long long fragmentBytes = 0; // bytes placed between two close gaps (also counted published)
    long long firstDuplicateAt = 0, firstWrongAt = 0;
};

// What the reader copied out of the ring, for the checker. The reader only
// copies: a reader that stood while the checker searched the pattern for
// where bytes stand would be lapped by a pump that drains a backlog fast,
// and lose a lap of the ring (as any reader 100001 bytes behind does).
struct RingChunk {
    std::vector<std::uint8_t> bytes;
    LONGLONG at;
};

struct MonitorFigures {
    long long longestWriterlessMs = 0;
    LONGLONG longestWriterlessAt = 0;
    long long longestTakeOverMs = 0;   // without a writer while some pump ran
    long long takeOverFailures = 0;    // such stretches over kTakeOverBoundMs
    unsigned long droppedUnexcused = 0;
    long long deviceResets = 0;  // looks at which the device's counts had gone back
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
};

struct Figure {
    std::string name;
    long long value;
    bool mustBeZero;
    long long bound = -1;  // the most it may be, or -1 for none
};

class RingChecker;

// The state of one run of the soak, shared by the driver's threads.
struct Run {
    // What the run was asked, its schedule and how far it has come.
    Options options;
    Shared* shared = nullptr;
    std::vector<Action> schedule;
    // When each action began (0 until then): an action that blocks, such as a
    // lock time-out, makes the later ones begin after they were due.
    std::unique_ptr<std::atomic<LONGLONG>[]> actionBegan;
    std::atomic<int> actionsDone{0};
    std::atomic<bool> ending{false};

    // Every must-be-zero figure that was not, with its moments.
    std::mutex faultsMutex;
    std::vector<std::string> faultNotes;
    // Faults that cut a reply short but still answer: the pump goes on draining
    // through them, so they explain a failed call or a short reply, never a
    // failed drain.
    std::atomic<bool> keepsThePumpDraining[kMaxWindows];

    // The workers (soak_workers.cpp) and what the chaos did to them.
    std::mutex workersMutex;
    std::vector<Worker> workers;
    std::string sectionName;
    Counts counts;
    std::mutex stallsMutex;
    std::vector<Stall> stalls;

    // The ring reader and its checker (soak_ring.cpp).
    // How far the device's stream has come, as the monitor last saw it: no
    // byte in the ring can stand beyond it. Only the monitor writes it.
    std::atomic<unsigned long> streamHead{0};
    std::atomic<LONGLONG> streamHeadAt{0};
    std::string firstWrongContext;
    std::atomic<bool> readerStop{false};
    std::atomic<long long> badPositions{0};
    std::unique_ptr<RingChecker> checker;  // made at the start of main
    std::atomic<LONGLONG> lastRingAdvance{0};
    // Where the stream ended, for the checker's last bytes.
    std::atomic<unsigned long> streamEnd{0};
    std::atomic<long long> readerLongestGapMs{0};
    std::atomic<long long> readerLargestAdvance{0};
    std::mutex chunksMutex;
    std::condition_variable chunksCame;
    std::deque<RingChunk> chunks;
    bool readerDone = false;  // under chunksMutex

    // The monitor (soak_monitor.cpp).
    MonitorFigures monitor;
    std::atomic<bool> monitorStop{false};
    // The fault window whose faults the device has not used up yet, or -1.
    std::atomic<LONG> armedWindow{-1};
    std::atomic<unsigned long> armedDelayMs{0};
    // The user who clicks every error box away, and when it last found one.
    std::atomic<bool> dismisserStop{false};
    std::atomic<LONGLONG> lastBoxAt{0};
    // The longest from a kill of a holder that the record names to the next
    // serial read of any pump.
    long long mostHolderKillToReadMs = 0;
    // The longest an older library's holder held the lock alive, from the
    // command to its kill.
    long long mostOlderHoldToKillMs = 0;

    // The device's drops by cause (soak_drops.cpp).
    std::mutex dropsMutex;
    std::vector<DropEpisode> dropEpisodes;
    // Delay faults armed or pending at the device, oldest first.
    std::vector<LONG> delayEpisodes;
    LONGLONG delayArmedAt = 0;  // the latest delay fault was armed by then
};

extern Run gRun;

// ---- soak_schedule.cpp -----------------------------------------------------

std::vector<Action> MakeSchedule(const Options& options);
std::string Describe(const Action& action);

// ---- soak_run.cpp ----------------------------------------------------------

LONGLONG MsToTicks(LONGLONG ms);
LONGLONG TicksToMs(LONGLONG ticks);
LONGLONG SinceStartMs(LONGLONG at);
std::string Moment(LONGLONG at);
void NoteFault(const std::string& what, LONGLONG at);
LONG OpenWindow(WindowKind kind, LONGLONG start, LONGLONG end = kOpenEnd);
void CloseWindow(LONG index, LONGLONG end);
bool AnyWindow(unsigned mask, LONGLONG from, LONGLONG to, LONGLONG tail, bool failingDrains = false);

// ---- soak_drops.cpp --------------------------------------------------------

long long StreamBytesIn(LONGLONG ms);
LONG OpenDropEpisode(DropCause cause, LONGLONG start, long long fixedBound, LONGLONG tailMs = kDrainResumeMs);
LONG OpenDropEpisodeByLength(DropCause cause, LONGLONG start, long long roomAtStart, LONGLONG extraMs,
                             LONGLONG tailMs = kDrainResumeMs);
void CloseDropEpisode(LONG index, LONGLONG end);
void SetDropEpisodeBound(LONG index, long long fixedBound);
void ArmDelayEpisode(LONG index);
void FollowDelayEpisodes(const SIM_STATS& stats, LONGLONG statsAt);
unsigned long AttributeDrops(unsigned long dropped, unsigned long droppedUnplugged, LONGLONG from, LONGLONG to);
std::vector<DropCauseTotals> DropTotals();
void NoteDropsOverBounds();

// ---- soak_workers.cpp ------------------------------------------------------

bool StartWorker(int slot);
void EndStalls(LONGLONG now);
bool KillWorker(int slot, LONG stallWindow = -1, LONG stallDrops = -1);
void RestartWorker(int slot);
void KillAndRestart(int slot);
bool Send(int slot, soak::Command command, LONG param);
bool WaitCommandDone(int slot, DWORD boundMs);

// ---- soak_ring.cpp ---------------------------------------------------------

DWORD WINAPI ReaderMain(LPVOID);
DWORD WINAPI CheckerMain(LPVOID);

// ---- soak_monitor.cpp ------------------------------------------------------

DWORD WINAPI MonitorMain(LPVOID);
DWORD WINAPI DismisserMain(LPVOID);

// ---- soak_chaos.cpp --------------------------------------------------------

void SettleFault(quarnsim::SimControl& sim, DWORD boundMs);
int OwnerSlot();
void SetPorts(quarnsim::SimControl& sim, unsigned long packed);
void RestartEnded();
void RunChaos(quarnsim::SimControl& sim);

// ---- soak_report.cpp -------------------------------------------------------

bool WaitDrained(quarnsim::SimControl& sim, DWORD boundMs);
void StopWorkers();
std::vector<Figure> Gather(const SIM_STATS& stats);
void WriteReport(const std::vector<Figure>& figures, bool passed, const std::vector<std::string>& notes,
                 const std::string& rxNote);
std::string SetRxBuffer();

// ---- soak_driver.cpp -------------------------------------------------------

bool ParseOptions(int argc, char** argv);
bool Join(HANDLE thread, const char* name);
quarn::UniqueHandle StartThread(LPTHREAD_START_ROUTINE routine);

}  // namespace soak
