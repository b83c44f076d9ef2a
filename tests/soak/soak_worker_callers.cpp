// The worker's caller threads: every export called at random, every result
// checked, every failure classed by the driver's windows.
#include "tests/soak/soak_worker.h"

#include "tests/support/named_objects.h"
#include "tests/support/windows.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace soak {

// ---- Caller threads -------------------------------------------------------

// The windows that overlap [start, end], widened by the margins; bit k set
// for kind k.
unsigned Overlaps(LONGLONG start, LONGLONG end)
{
    const LONGLONG lead = kWindowLeadMs * gWorker.shared->frequency / 1000;
    const LONGLONG tail = kWindowTailMs * gWorker.shared->frequency / 1000;
    unsigned kinds = 0;
    const LONG count = std::min<LONG>(LONG{gWorker.shared->windowCount}, kMaxWindows);
    for (LONG i = 0; i < count; ++i) {
        const Window& w = gWorker.shared->windows[i];
        const LONGLONG windowEnd = Load64(w.end);
        if (w.start - lead <= end && (windowEnd == kOpenEnd || windowEnd + tail >= start))
            kinds |= 1u << w.kind;
    }
    return kinds;
}

// The windows of the given kinds that overlap [start, end], looked at again
// once the driver has caught up when there are none yet.
unsigned SettledOverlaps(LONGLONG start, LONGLONG end, unsigned kinds)
{
    unsigned seen = Overlaps(start, end);
    if ((seen & kinds) == 0) {
        Sleep(kDriverCatchUpMs);
        seen = Overlaps(start, end);
    }
    return seen;
}

void Keep(volatile LONG& recorded, Record* records, const Record& record)
{
    if (recorded < kRecordsPerThread)
        records[recorded] = record;
    recorded = recorded + 1;
}

void Wrong(Caller& c, Export exportId, LONGLONG end, int result, int detail)
{
    Add64(c.slot->wrongResults, 1);
    Keep(c.slot->wrongRecorded, c.slot->wrong, Record{c.start, end, exportId, result, detail, 0});
}

// Counts the call's end: its length, and for a failure its cause.
void Finish(Caller& c, Export exportId, bool failed, int result)
{
    HoldEnds();  // the call has returned: whatever it held, it holds no more
    const LONGLONG end = Now();
    Store64(c.slot->callStart, 0);
    Add64(c.slot->calls, 1);
    Add64(c.slot->callsByExport[exportId], 1);
    if (end - c.start > c.slot->longestCallTicks) {
        c.slot->longestCallTicks = end - c.start;
        c.slot->longestCallAt = c.start;
    }
    unsigned kinds = Overlaps(c.start, end);
    if (kinds & (1u << kProbeWindow)) {
        Add64(c.slot->probeOverlapCalls, 1);
        if (failed)
            Add64(c.slot->probeOverlapFailures, 1);
    }
    if (!failed)
        return;
    kinds = SettledOverlaps(c.start, end, (1u << kUnplugWindow) | (1u << kKillWindow) | (1u << kFaultWindow));
    // The plainest cause first: an unplug, then a kill, then a fault.
    for (const int kind : {kUnplugWindow, kKillWindow, kFaultWindow})
        if (kinds & (1u << kind)) {
            Add64(c.slot->expectedFailures[kind], 1);
            return;
        }
    Add64(c.slot->unexpectedFailures, 1);
    Keep(c.slot->unexpectedRecorded, c.slot->unexpected, Record{c.start, end, exportId, result, 0, 0});
}

void Begin(Caller& c, Export exportId)
{
    c.slot->callExport = exportId;
    c.start = Now();
    Store64(c.slot->callStart, c.start);
}

bool Allowed(const Cell& cell, BYTE value)
{
    return value == cell.value || (cell.ambiguous && value == cell.other);
}

// A poison that neither allowed value equals, so a stray write shows.
BYTE PoisonFor(const Cell& cell)
{
    BYTE poison = kPoison;
    while (Allowed(cell, poison))
        ++poison;
    return poison;
}

void CallWrite(Caller& c, int cellIndex)
{
    Cell& cell = c.slot->cells[cellIndex];
    const BYTE value = static_cast<BYTE>(c.random());
    const unsigned address = CellAddress(gWorker.slot, c.index, cellIndex);
    // Either value may stand from here until a success says which: the call
    // may fail after the device stored the byte, or the process be killed.
    cell.other = value;
    cell.ambiguous = 1;
    Begin(c, kDoEEPROMWrite);
    const int result = gWorker.exports.DoEEPROMWrite(static_cast<unsigned short>(address), value);
    Finish(c, kDoEEPROMWrite, result != QUARN_SUCCESS, result);
    if (result == QUARN_SUCCESS) {
        cell.value = value;
        cell.ambiguous = 0;
    } else if (result != QUARN_FAILURE)
        Wrong(c, kDoEEPROMWrite, Now(), result, value);
}

void Resolve(Cell& cell, BYTE seen)
{
    cell.value = seen;
    cell.ambiguous = 0;
}

void CallRead(Caller& c, int cellIndex, bool second)
{
    Cell& cell = c.slot->cells[cellIndex];
    const unsigned address = CellAddress(gWorker.slot, c.index, cellIndex);
    const BYTE poison = PoisonFor(cell);
    BYTE value = poison;
    const Export exportId = second ? kDoEEPROMRead2 : kDoEEPROMRead;
    Begin(c, exportId);
    const int result = second ? gWorker.exports.DoEEPROMRead2(static_cast<unsigned short>(address), &value)
                              : gWorker.exports.DoEEPROMRead(static_cast<unsigned short>(address), &value);
    const bool failed = second ? result == QUARN_READ2_FAILURE : result == QUARN_FAILURE;
    Finish(c, exportId, failed, result);
    const LONGLONG end = Now();
    if (failed) {
        if (value != poison)
            Wrong(c, exportId, end, result, value);
        return;
    }
    const bool resultRight = second ? result >= 0 && result <= 255 && result == value : result == QUARN_SUCCESS;
    if (!resultRight || !Allowed(cell, value)) {
        Wrong(c, exportId, end, result, value | (cell.value << 8));
        return;
    }
    Resolve(cell, value);
}

// The ports the driver set, or empty when it changed them during the call
// (then either the old or the new bytes are right).
struct PortsSeen {
    LONG seq;
    BYTE current[3];
    BYTE previous[3];
};

PortsSeen ReadPortsState()
{
    PortsSeen seen{};
    seen.seq = gWorker.shared->ports.seq;
    MemoryBarrier();
    for (int i = 0; i < 3; ++i) {
        seen.current[i] = gWorker.shared->ports.current[i];
        seen.previous[i] = gWorker.shared->ports.previous[i];
    }
    return seen;
}

bool PortRight(const PortsSeen& before, const PortsSeen& after, int port, BYTE value)
{
    if (before.seq == after.seq && (before.seq & 1) == 0)
        return value == after.current[port];
    if (after.seq - before.seq > 2)
        return true;  // changed more than once during the call: not checkable
    return value == after.current[port] || value == after.previous[port] || value == before.current[port];
}

void CallPorts(Caller& c)
{
    BYTE bytes[4] = {kPoison, kPoison, kPoison, kPoison};  // port1..3, mask
    const unsigned nulls = c.random() & 7u & (c.random() & 7u);  // a quarter of the pointers null, each
    BYTE* pointers[3];
    for (int i = 0; i < 3; ++i)
        pointers[i] = nulls & (1u << i) ? nullptr : &bytes[i];
    const PortsSeen before = ReadPortsState();
    Begin(c, kDoGetInDataPorts);
    const int result = gWorker.exports.DoGetInDataPorts(pointers[0], pointers[1], pointers[2], &bytes[3]);
    Finish(c, kDoGetInDataPorts, result != QUARN_SUCCESS, result);
    const PortsSeen after = ReadPortsState();
    const LONGLONG end = Now();
    if (result != QUARN_SUCCESS) {
        if (result != QUARN_FAILURE || bytes[0] != kPoison || bytes[1] != kPoison || bytes[2] != kPoison ||
            bytes[3] != kPoison)
            Wrong(c, kDoGetInDataPorts, end, result, -1);
        return;
    }
    const BYTE mask = bytes[3];
    // A reply shorter than three bytes comes only from a fault of the device.
    const auto shortAllowed = [&] { return (SettledOverlaps(c.start, end, 1u << kFaultWindow) & (1u << kFaultWindow)) != 0; };
    bool afterUndelivered = false;  // a port delivered after one that was not: impossible
    bool lastDelivered = true;
    for (int i = 0; i < 3; ++i) {
        const bool delivered = (mask >> i) & 1u;
        if (pointers[i] == nullptr) {
            if (delivered)
                return Wrong(c, kDoGetInDataPorts, end, result, 0x100 | mask);
            continue;
        }
        if (!delivered) {
            if (bytes[i] != kPoison || !shortAllowed())
                return Wrong(c, kDoGetInDataPorts, end, result, 0x200 | mask);
            lastDelivered = false;
            continue;
        }
        if (!lastDelivered)
            afterUndelivered = true;
        if (!PortRight(before, after, i, bytes[i]))
            return Wrong(c, kDoGetInDataPorts, end, result, (i << 8) | bytes[i]);
    }
    if ((mask & ~7u) != 0 || afterUndelivered)
        Wrong(c, kDoGetInDataPorts, end, result, 0x300 | mask);
}

void CallPort(Caller& c)
{
    BYTE port = kPoison;
    const PortsSeen before = ReadPortsState();
    Begin(c, kDoGetInDataPort);
    const int result = gWorker.exports.DoGetInDataPort(&port);
    Finish(c, kDoGetInDataPort, result != QUARN_SUCCESS, result);
    const PortsSeen after = ReadPortsState();
    const LONGLONG end = Now();
    if (result != QUARN_SUCCESS) {
        if (result != QUARN_FAILURE || port != kPoison)
            Wrong(c, kDoGetInDataPort, end, result, port);
        return;
    }
    if (!PortRight(before, after, 0, port))
        Wrong(c, kDoGetInDataPort, end, result, port);
}

void CallProbe(Caller& c, bool third)
{
    const Export exportId = third ? kDoEEPROMRead3 : kTestDriver;
    Begin(c, exportId);
    const int result = third ? gWorker.exports.DoEEPROMRead3() : gWorker.exports.TestDriver();
    Finish(c, exportId, result != QUARN_DRIVER_REACHABLE, result);
    if (result != QUARN_DRIVER_REACHABLE && result != QUARN_DRIVER_UNREACHABLE)
        Wrong(c, exportId, Now(), result, 0);
}

void CallOne(Caller& c)
{
    const unsigned pick = c.random() % 100;
    const int cellIndex = static_cast<int>(c.random() % kAddressesPerThread);
    // Mostly device requests; probes are rarer, since each frees the lock.
    // A cell whose last write failed is read before it is written again:
    // every failed write may have stored its byte, so only one may be
    // unresolved at a time.
    if (pick < 22 && c.slot->cells[cellIndex].ambiguous)
        CallRead(c, cellIndex, false);
    else if (pick < 22)
        CallWrite(c, cellIndex);
    else if (pick < 44)
        CallRead(c, cellIndex, false);
    else if (pick < 66)
        CallRead(c, cellIndex, true);
    else if (pick < 80)
        CallPorts(c);
    else if (pick < 94)
        CallPort(c);
    else if (Now() < Load64(gWorker.shared->probesPausedUntil))
        CallPort(c);
    else
        CallProbe(c, pick >= 97);
}

DWORD WINAPI CallerMain(LPVOID parameter)
{
    Caller& c = *static_cast<Caller*>(parameter);
    while (!gWorker.stopCallers) {
        if (Now() < Load64(gWorker.shared->callersPausedUntil)) {
            Sleep(1);
            continue;
        }
        AcquireSRWLockShared(&gWorker.gate);
        const bool loaded = gWorker.module != nullptr;
        if (loaded)
            CallOne(c);
        ReleaseSRWLockShared(&gWorker.gate);
        if (!loaded)
            Sleep(5);
    }
    return 0;
}

}  // namespace soak
