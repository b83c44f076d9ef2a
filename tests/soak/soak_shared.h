// What the soak's driver and its worker processes share: one section that
// the driver creates and keeps for the whole run, so that what a worker
// counted survives its being killed.
//
// Times are QueryPerformanceCounter ticks, which every process of the
// machine shares, so that a call in a worker and a fault the driver injected
// can be compared afterwards.
#pragma once

#include "common/constants.h"
#include "common/lock_record.h"

#include <windows.h>

#include <cstdint>

namespace soak {

// The ring's and the lock's names and the ring's layout are the library's
// (common/constants.h).

// The lock's record is laid out in common/lock_record.h (quarn::LockRecord),
// which the soak maps read-only and reads with ReadLockWord.

inline constexpr int kMaxWorkers = 8;
inline constexpr int kMaxThreads = 8;
// Each caller thread owns this many EEPROM cells, from kFirstAddress on,
// and is the only writer of them in the whole run.
inline constexpr int kAddressesPerThread = 8;
inline constexpr unsigned kFirstAddress = 1024;
static_assert(kFirstAddress + kMaxWorkers * kMaxThreads * kAddressesPerThread <= 2048, "within the EEPROM");

// The exports, as the worker's calls are counted.
enum Export : LONG {
    kDoGetInDataPorts,
    kDoGetInDataPort,
    kDoEEPROMRead,
    kDoEEPROMRead2,
    kDoEEPROMWrite,
    kTestDriver,
    kDoEEPROMRead3,
    kExportCount
};

// What the driver did during a stretch of time. A failed call that overlaps
// a stretch of the first three kinds is an expected failure of that cause.
enum WindowKind : LONG {
    kFaultWindow,   // a fault of the device was armed or its delayed answer pending
    kUnplugWindow,  // the device was unplugged
    kKillWindow,    // a process was killed (it may have held the lock) or held the lock to be killed
    kProbeWindow,   // a storm of probes, each of which frees the lock
    kStallWindow,   // a killed holder of the plain event (as an older library takes it) left the lock taken: until a pump reads again
    kWindowKinds
};
inline constexpr int kCauseKinds = kProbeWindow;  // the kinds that excuse a failure

struct Window {
    LONGLONG start;
    volatile LONGLONG end;  // kOpenEnd while the stretch lasts
    LONG kind;
    LONG action;  // the schedule's action number, for messages
};
inline constexpr LONGLONG kOpenEnd = 0x7fffffffffffffffLL;
inline constexpr int kMaxWindows = 8192;

// Commands from the driver to a worker's control thread.
enum Command : LONG {
    kNoCommand,
    kPostQuit,      // post WM_QUIT to the thread that loaded the library
    kEndLoader,     // end that thread; the library stays loaded
    kReload,        // unload the library, wait param ms, load it again
    kHoldLock,      // hold the lock until killed: param kHoldThroughLibrary or kHoldPlainEvent
    kProbeStorm,    // param probes in a row
    kExit,          // stop the callers, unload, end
};

// How a worker holds the lock to be killed: inside one of the library's own
// requests (the library names its holder in the record), or by taking the
// plain event as an older library does (no record names it).
enum HoldKind : LONG { kHoldThroughLibrary, kHoldPlainEvent };

// The state of one EEPROM cell as its owner knows it: one value, or two
// when a write was cut short and either may stand.
// Stored in an order that keeps it true whenever the process is killed:
// other and ambiguous are set before the write is sent, value after it
// succeeded, ambiguous cleared last.
struct Cell {
    volatile BYTE value;
    volatile BYTE other;
    volatile BYTE ambiguous;
    BYTE pad;
};

// A call or a figure worth showing on its own, with its moment.
struct Record {
    LONGLONG start;
    LONGLONG end;
    LONG exportId;
    LONG result;
    LONG detail;  // a byte that was wrong, or the expected one
    LONG pad;
};
inline constexpr int kRecordsPerThread = 8;

// Written only by its own caller thread.
struct ThreadSlot {
    volatile LONGLONG callStart;  // 0 when not in a call
    volatile LONG callExport;
    LONG pad;
    Cell cells[kAddressesPerThread];
    volatile LONGLONG calls;
    volatile LONGLONG callsByExport[kExportCount];
    volatile LONGLONG expectedFailures[kCauseKinds];
    volatile LONGLONG unexpectedFailures;
    volatile LONGLONG wrongResults;
    volatile LONGLONG probeOverlapCalls;     // calls in flight during a probe storm
    volatile LONGLONG probeOverlapFailures;  // of those, failed ones
    volatile LONGLONG longestCallTicks;
    volatile LONGLONG longestCallAt;
    volatile LONG unexpectedRecorded;
    volatile LONG wrongRecorded;
    Record unexpected[kRecordsPerThread];
    Record wrong[kRecordsPerThread];
};

inline constexpr LONG kPumpWaitNotSeen = -1;
inline constexpr int kLockEventsKept = 4096;
enum LockEventKind : LONG {
    kEventTakenByWait = 1,  // a wait took the lock's event (detail: the record's ticket before)
    kEventTakeOver,         // first request with the record naming this thread, no take seen
    kEventUnseen,           // a request with no take seen and the record not naming it
    kEventSetByHolder,      // the holder set the event (its hold ends)
    kEventSetByOther,       // a thread that holds nothing set it: a forced release or a probe's free
    kEventHoldEndsOtherwise,  // a wait or the call's return ended the hold with no set
    kEventRequestBegins,    // detail: the function code
    kEventRequestEnds,      // detail: 1 answered, 0 failed
    kEventBox,              // the library shows its error box
    kEventUnloadUnwatched,  // an unload put the library's imports back: its pump's release is not seen
    kEventUnloaded,         // FreeLibrary returned: this process holds nothing
    kEventKinds
};
enum HoldHow : LONG { kHoldByWait = 1, kHoldByTakeOver, kHoldUnseen };

struct WorkerBlock {
    volatile LONG commandSeq;  // the driver increments it after setting command and param
    volatile LONG command;
    volatile LONG param;
    volatile LONG doneSeq;     // the worker sets it to commandSeq when done
    volatile LONG ready;       // loaded the library the first time, callers running
    volatile LONG loaded;
    volatile LONG loaderAlive;
    volatile LONG holdingLock;
    volatile LONG generation;
    volatile LONG exitedCleanly;
    // Seen by intercepting the library's own device requests: the serial
    // reads that this process's pump made.
    volatile LONGLONG lastSerialAt;
    volatile LONGLONG lastSerialFailedAt;     // a serial read the driver failed: the pump pauses after it
    volatile LONGLONG lastOpenFailedAt;       // the library could not open the device
    volatile LONG lastOpenError;
    LONG openPad;
    volatile LONGLONG serialBytes;
    volatile LONGLONG serialBytesUnpublished;  // taken since the ring's write position last moved
    volatile LONG serialReadUnderWay;          // its bytes may have left the device already
    // The wait that the pump thread (the thread of the last serial read) is
    // in now, for a report of where a pump that makes no drain stands.
    volatile LONG pumpThreadId;
    volatile LONG pumpWaitCount;       // handles waited for; 0 when not in a wait, kPumpWaitNotSeen since a load
    volatile LONG pumpWaitTimeoutMs;
    volatile LONG pumpLastWaitResult;
    LONG pumpPad;
    volatile LONGLONG pumpWaitSince;
    volatile LONGLONG pumpLastWaitEnded;
    volatile LONGLONG pumpLockWaitTicks;   // in waits with the lock's limit: for the lock
    volatile LONGLONG pumpLockWaits;
    volatile LONGLONG serialRequestTicks;  // inside the driver's serial requests
    volatile LONGLONG serialRequests;
    volatile LONGLONG pumpDrainTicks;      // the pump's holds of the lock: its drains
    volatile LONGLONG pumpDrainSince;      // when the drain under way took the lock; 0 when none
    // The pump's pause after a drain that failed (its wait of the failed
    // drain's length), from the error box it shows first when its take of
    // the lock timed out: the device's buffer fills meanwhile.
    volatile LONGLONG pumpPausedSince;     // 0 when not in one
    volatile LONGLONG pumpPauses;
    volatile LONG pumpPauseAfterBox;       // this pause began at the pump's error box
    LONG pumpPausePad;
    volatile LONGLONG pumpBoxTicks;        // how long the pump's last error box stood; 0 while it stands
    volatile LONGLONG pumpBoxLongestTicks;
    volatile LONG lockHolders;             // threads of this process holding the lock now
    // From the moment an unload puts the library's imports back until its
    // FreeLibrary returns, the pump's release is not seen, nor, from the
    // moment the driver kills the worker, the end of any of its holds: its
    // hold is then told by the holder record naming a thread of this process
    // (a holder clears its ticket before it sets the event, and a waiter
    // that takes the lock over from a killed holder puts itself there).
    volatile LONG unwatched;
    volatile LONG processId;
    LONG lockPad;
    // The library's requests made by a holder that the record did not name
    // (let in beside a named holder), and holds taken over from a gone
    // holder (seen as the record naming a thread whose wait did not take it).
    volatile LONGLONG unnamedHolderRequests;
    volatile LONGLONG unnamedWhileEmpty;    // of those: the record named nobody
    volatile LONGLONG unnamedWhileNaming;   // a holder was being named
    volatile LONGLONG takeOvers;
    // The holds under way, for the report of a look that found more than
    // one: the holding thread (0: a free place), since when, and how the
    // hold began.
    struct Hold {
        volatile LONG threadId;
        volatile LONG how;  // kHoldByWait, kHoldByTakeOver, kHoldUnseen
        volatile LONGLONG since;
    } holds[kMaxThreads + 4];
    // The lock's story in this process, for the report of a look that
    // found more than one holder: a ring of the latest events.
    struct LockEvent {
        LONGLONG at;
        LONG threadId;
        LONG kind;    // a LockEventKind
        LONG detail;  // the request's function code, a wait's result, the record's ticket
        LONG pad;
    } lockEvents[kLockEventsKept];
    volatile LONG lockEventCount;
    LONG lockEventPad;
    volatile LONGLONG loads;
    volatile LONGLONG unloads;
    volatile LONGLONG heldUnloads;   // unloads that took the pump's whole wait: handles are left by contract
    volatile LONGLONG heldUnloadsAtABox;  // the same while the library showed its error box (the platform's)
    volatile LONGLONG handlesLeft;   // after clean unloads, beyond the count before the first load
    volatile LONGLONG longestLoadTicks;
    volatile LONGLONG longestUnloadTicks;
    volatile LONGLONG probes;
    ThreadSlot threads[kMaxThreads];
};

struct PortsState {
    volatile LONG seq;  // odd while the driver changes the ports
    BYTE current[3];
    BYTE previous[3];
    BYTE pad[2];
};

struct Shared {
    LONGLONG frequency;
    LONGLONG startedAt;
    volatile LONG stopping;
    volatile LONG windowCount;
    // Moved on by every hold of the lock that begins or ends in any worker,
    // after its worker's count changed: a look at the counts between two
    // equal readings of it saw them all at one moment.
    volatile LONG holdChanges;
    // Until then no caller probes, so that a lock left taken lasts until
    // the callers' time-out (and its error box) rather than the next probe.
    volatile LONGLONG probesPausedUntil;
    // Until then no caller calls at all: the lock is then free between the
    // pump's drains, and a second holder that a probe let in has left.
    volatile LONGLONG callersPausedUntil;
    PortsState ports;
    Window windows[kMaxWindows];
    WorkerBlock workers[kMaxWorkers];
};

// 64-bit values that another process reads while they change: a plain
// access is two 32-bit ones on this target, and a torn read is off by
// 2^32 ticks.
inline LONGLONG Load64(const volatile LONGLONG& value)
{
    return InterlockedCompareExchange64(const_cast<volatile LONGLONG*>(&value), 0, 0);
}

inline void Store64(volatile LONGLONG& value, LONGLONG newValue)
{
    InterlockedExchange64(&value, newValue);
}

// A counter that one thread adds to while another process reads it.
inline void Add64(volatile LONGLONG& value, LONGLONG amount)
{
    InterlockedExchangeAdd64(&value, amount);
}

inline LONGLONG Now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// The EEPROM address of cell c of thread t in worker slot w.
inline unsigned CellAddress(int worker, int thread, int cell)
{
    return kFirstAddress + (worker * kMaxThreads + thread) * kAddressesPerThread + cell;
}

// A failure overlapping a window by less than these margins still counts as
// caused by it: a call's own start and end are taken just outside the call,
// the driver's just outside its action.
inline constexpr LONGLONG kWindowLeadMs = 50;
inline constexpr LONGLONG kWindowTailMs = 500;
// A fault or an unplug that another program caused gets its window once the
// driver sees it in the device's counts (it looks every 10 ms): a call that
// no window explains looks again after this long.
inline constexpr DWORD kDriverCatchUpMs = 250;

// Calls, loads and unloads above these are hangs. A call may wait 20 s for
// the lock, then meet one answer delayed by up to 20 s, and retry twice.
inline constexpr DWORD kCallBoundMs = 65000;
inline constexpr DWORD kLoadBoundMs = 15000;
// Unloading waits at most 5 s for the pump, by contract.
inline constexpr DWORD kUnloadBoundMs = 15000;

}  // namespace soak
