// Chaos: each action of the schedule, done at its moment.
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

// ---- Chaos ----------------------------------------------------------------------------

// A fault window is closed once its faults are used up (and a delayed
// answer has come): the monitor closes it when it sees none left; the
// device keeps one fault setting at a time, so the next fault waits.
void SettleFault(quarnsim::SimControl& sim, DWORD boundMs)
{
    const LONGLONG start = Now();
    while (gRun.armedWindow.load() >= 0 && TicksToMs(Now() - start) < boundMs)
        Sleep(10);
    const LONG window = gRun.armedWindow.exchange(-1);
    if (window >= 0) {
        sim.ClearFault();
        CloseWindow(window, Now() + MsToTicks(gRun.armedDelayMs + 200));
    }
}

// The room in the device's buffer now, as its counts say.
long long RoomNow(quarnsim::SimControl& sim)
{
    const auto stats = sim.Stats();
    return stats ? static_cast<long long>(stats->rx_capacity) - stats->waiting : 0;
}

void InjectFault(quarnsim::SimControl& sim, SIM_FAULT_MODE mode, unsigned long count, unsigned long param)
{
    SettleFault(sim, 10000);
    gRun.armedDelayMs = mode == SIM_FAULT_DELAY ? param : 0;
    // A delay fault holds count requests one after the other (each under
    // the lock) for param ms each: the device drops what its buffer cannot
    // hold of the stream of that time and of the pump's return after it.
    LONG delay = -1;
    if (mode == SIM_FAULT_DELAY) {
        const LONGLONG start = Now();
        const long long room = RoomNow(sim);
        delay = OpenDropEpisode(kDropDelay, start,
                                std::max(0LL, StreamBytesIn(static_cast<LONGLONG>(count) * param + kDrainResumeMs) - room));
    }
    const LONG window = OpenWindow(kFaultWindow, Now());
    if (window >= 0 && mode == SIM_FAULT_SHORT && param != 0)
        gRun.keepsThePumpDraining[window] = true;
    if (sim.Fault(mode, count, param))
        gRun.counts.faults++;
    if (delay >= 0)
        ArmDelayEpisode(delay);
    gRun.armedWindow = window;
}

int OwnerSlot()
{
    int best = -1;
    LONGLONG latest = 0;
    for (int slot = 0; slot < gRun.options.workers; ++slot) {
        const LONGLONG at = Load64(gRun.shared->workers[slot].lastSerialAt);
        if (at > latest) {
            latest = at;
            best = slot;
        }
    }
    return best >= 0 && TicksToMs(Now() - latest) < 200 ? best : -1;
}

void SetPorts(quarnsim::SimControl& sim, unsigned long packed)
{
    PortsState& ports = gRun.shared->ports;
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
    gRun.counts.portSets++;
}

// Kills the worker while one of its threads holds the lock; the callers
// rest until then when they were told to. A hold of the plain event stalls
// the drains until a time-out or a probe frees it; a hold through the
// library is taken over by the next waiter.
void KillHolder(int slot, HoldKind kind)
{
    const LONG window = OpenWindow(kKillWindow, Now());
    const LONG stall = kind == kHoldPlainEvent ? OpenWindow(kStallWindow, Now()) : -1;
    // The holder keeps the lock alive until its kill, and the lock stays
    // taken after it until the first waiter's time-out, a waiter that
    // waits since the kill at the latest (the callers rest until then, and
    // a pump that takes the ring over from the killed holder begins its
    // wait then): the device drops at most the stream of that time.
    const LONGLONG asked = Now();
    const LONG drops = kind == kHoldPlainEvent
                           ? OpenDropEpisode(kDropOlderHold, asked, StreamBytesIn(quarn::AccessLockTimeout))
                           : -1;
    if (!Send(slot, kHoldLock, kind)) {
        Store64(gRun.shared->callersPausedUntil, 0);
        CloseWindow(window, Now());
        CloseWindow(stall, Now());
        CloseDropEpisode(drops, Now());
        gRun.counts.skipped++;
        return;
    }
    WaitCommandDone(slot, 30000);
    const bool held = gRun.shared->workers[slot].holdingLock != 0;
    gRun.counts.holderKills += held ? 1 : 0;
    const LONGLONG holding = Now();
    const bool killed = KillWorker(slot, stall, drops);
    const LONGLONG gone = Now();
    // From the kill on, the kill's own window stands for the failures.
    CloseWindow(window, Now());
    if (!killed) {
        CloseWindow(stall, Now());
        CloseDropEpisode(drops, Now());
    } else if (kind == kHoldPlainEvent) {
        const long long heldMs = TicksToMs(gone - asked);
        gRun.mostOlderHoldToKillMs = std::max(gRun.mostOlderHoldToKillMs, heldMs);
        SetDropEpisodeBound(drops, StreamBytesIn(heldMs + quarn::AccessLockTimeout));
    }
    if (killed && held && kind == kHoldThroughLibrary) {
        // The next waiter takes the lock over from the killed holder: how
        // soon some pump reads from the device again.
        LONGLONG readAt = 0;
        while (readAt == 0 && TicksToMs(Now() - gone) < 5000) {
            for (int other = 0; other < gRun.options.workers; ++other)
                if (Load64(gRun.shared->workers[other].lastSerialAt) > gone)
                    readAt = Now();
            Sleep(1);
        }
        const long long afterMs = readAt ? TicksToMs(readAt - gone) : 5000;
        gRun.mostHolderKillToReadMs = std::max<long long>(gRun.mostHolderKillToReadMs, afterMs);
        std::printf("kill-holder %s: the hold came %lld ms after the command, the kill took %lld ms, a pump read "
                    "from the device %s%lld ms after it\n",
                    Moment(asked).c_str(), TicksToMs(holding - asked), TicksToMs(gone - holding),
                    readAt ? "" : "no sooner than ", afterMs);
        std::fflush(stdout);
    }
    Store64(gRun.shared->callersPausedUntil, 0);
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
        // The device counts its drops while unplugged itself: at most the
        // stream of the unplug that did not fit in the room its buffer had.
        const LONGLONG start = Now();
        const LONG drops = OpenDropEpisodeByLength(kDropUnplugged, start, RoomNow(sim), 0, 0);
        const LONG window = OpenWindow(kUnplugWindow, Now());
        sim.SetPlugged(false);
        Sleep(action.param);
        sim.SetPlugged(true);
        CloseWindow(window, Now());
        CloseDropEpisode(drops, Now());
        gRun.counts.unplugs++;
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
        Store64(gRun.shared->probesPausedUntil, now + MsToTicks(kKillEffectMs));
        Store64(gRun.shared->callersPausedUntil, now + MsToTicks(kCallerRestBoundMs));
        Sleep(kCallerRestMs);
        gRun.counts.lockTimeOuts++;
        KillHolder(slot, kHoldPlainEvent);
        std::printf("lock-time-out %s: the holder of the plain event killed %s\n", Moment(now).c_str(),
                    Moment(Now()).c_str());
        std::fflush(stdout);
        return;
    }
    case kEndLoaderAction:
        if (Send(slot, kEndLoader, 0))
            gRun.counts.loaderEnds++;
        else
            gRun.counts.skipped++;
        return;
    case kPostQuitAction:
        if (Send(slot, kPostQuit, 0)) {
            gRun.counts.quits++;
            std::lock_guard<std::mutex> hold(gRun.workersMutex);
            gRun.workers[slot].pumpStopped = true;
        } else {
            gRun.counts.skipped++;
        }
        return;
    case kReloadAction:
        if (Send(slot, kReload, static_cast<LONG>(action.param))) {
            gRun.counts.reloads++;
            std::lock_guard<std::mutex> hold(gRun.workersMutex);
            gRun.workers[slot].pumpStopped = false;
        } else {
            gRun.counts.skipped++;
        }
        return;
    case kProbeStormAction: {
        const LONG window = OpenWindow(kProbeWindow, Now());
        if (Send(slot, kProbeStorm, kProbesPerStorm)) {
            WaitCommandDone(slot, kCommandBoundMs);
            gRun.counts.storms++;
        } else {
            gRun.counts.skipped++;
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
    for (int slot = 0; slot < gRun.options.workers; ++slot) {
        bool ended;
        {
            std::lock_guard<std::mutex> hold(gRun.workersMutex);
            Worker& worker = gRun.workers[slot];
            ended = worker.process && worker.process->Wait(0).has_value();
            if (ended && !worker.killing && !gRun.shared->workers[slot].exitedCleanly) {
                // Ended between two looks of the monitor: not counted yet.
                gRun.counts.crashes++;
                char what[96];
                std::snprintf(what, sizeof(what), "crash: worker %d ended with code 0x%lx", slot,
                              static_cast<unsigned long>(*worker.process->Wait(0)));
                NoteFault(what, Now());
            }
            if (ended)
                worker.process.reset();
        }
        if (ended && StartWorker(slot))
            gRun.counts.restarts++;
    }
}

void RunChaos(quarnsim::SimControl& sim)
{
    for (const Action& action : gRun.schedule) {
        const LONGLONG due = gRun.shared->startedAt + MsToTicks(action.atMs);
        while (Now() < due)
            Sleep(static_cast<DWORD>(std::clamp<LONGLONG>(TicksToMs(due - Now()), 1, 50)));
        RestartEnded();
        gRun.actionBegan[&action - gRun.schedule.data()] = Now();
        if (std::find(gRun.options.skip.begin(), gRun.options.skip.end(), kActionNames[action.kind]) == gRun.options.skip.end())
            Perform(sim, action);
        else
            gRun.counts.skipped++;
        gRun.actionsDone++;
    }
    const LONGLONG end = gRun.shared->startedAt + MsToTicks(gRun.options.seconds * 1000LL);
    while (Now() < end)
        Sleep(20);
}

}  // namespace soak
