// The worker processes: started, commanded, killed and restarted.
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

// ---- Workers ------------------------------------------------------------------

void ClearThreadSlots(WorkerBlock& block)
{
    for (auto& slot : block.threads)
        Store64(slot.callStart, 0);
    block.ready = 0;
    block.loaded = 0;
    block.loaderAlive = 0;
    block.holdingLock = 0;
    block.exitedCleanly = 0;
    Store64(block.pumpPausedSince, 0);
    block.pumpPauseAfterBox = 0;
    block.lockHolders = 0;
    block.unwatched = 0;
    for (auto& hold : block.holds)
        hold.threadId = 0;
    block.doneSeq = block.commandSeq;
}

bool StartWorker(int slot)
{
    WorkerBlock& block = gRun.shared->workers[slot];
    ClearThreadSlots(block);
    block.generation = block.generation + 1;
    auto process = quarntest::ChildProcess::Start(
        "quarn_soak_worker", {gRun.sectionName, std::to_string(slot), std::to_string(gRun.options.threads),
                              std::to_string(gRun.options.seed)});
    if (!process) {
        std::printf("cannot start a worker: error %lu\n", GetLastError());
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(gRun.workersMutex);
        gRun.workers[slot].process = std::move(process);
        gRun.workers[slot].killing = false;
        gRun.workers[slot].pumpStopped = false;
    }
    const LONGLONG start = Now();
    while (!block.ready) {
        if (TicksToMs(Now() - start) > kReadyBoundMs) {
            gRun.counts.hangs++;
            NoteFault("hang: a worker did not load the library within its bound", start);
            return false;
        }
        Sleep(10);
    }
    return true;
}

void WatchStall(LONG window, LONG killWindow, LONG dropEpisode, LONGLONG after)
{
    std::lock_guard<std::mutex> hold(gRun.stallsMutex);
    gRun.stalls.push_back({window, killWindow, dropEpisode, after});
}

// Closes the stalls that a pump's read has ended, or that have outlasted
// the longest a taken lock can last.
void EndStalls(LONGLONG now)
{
    LONGLONG latestRead = 0;
    for (int slot = 0; slot < gRun.options.workers; ++slot)
        latestRead = std::max(latestRead, Load64(gRun.shared->workers[slot].lastSerialAt));
    const LONGLONG boxAt = gRun.lastBoxAt.load();
    std::lock_guard<std::mutex> hold(gRun.stallsMutex);
    std::erase_if(gRun.stalls, [&](Stall& stall) {
        // The lock itself is free from the first time-out after the kill
        // on (its error box): drops after it are no longer the hold's.
        if (boxAt > stall.after) {
            CloseDropEpisode(stall.dropEpisode, boxAt);
            stall.dropEpisode = -1;
        }
        if (latestRead <= stall.after && TicksToMs(now - stall.after) < kKillEffectMs)
            return false;
        CloseWindow(stall.window, now);
        CloseWindow(stall.killWindow, now);
        CloseDropEpisode(stall.dropEpisode, now);
        return true;
    });
}

// Kills the worker in slot; false when there was none. An owner's
// unpublished bytes are added to what may be lost in flight. The stall
// window and the drops' episode, when given, were opened before the kill
// (while a thread of the worker held the plain event).
bool KillWorker(int slot, LONG stallWindow, LONG stallDrops)
{
    WorkerBlock& block = gRun.shared->workers[slot];
    {
        std::lock_guard<std::mutex> hold(gRun.workersMutex);
        Worker& worker = gRun.workers[slot];
        if (!worker.process)
            return false;
        worker.killing = true;
        const LONGLONG killedAt = Now();
        const LONG killWindow = OpenWindow(kKillWindow, killedAt);
        // Its holds end unseen with it: from now on its holder is the one
        // the record names in its process, until the next waiter takes the
        // lock over (the record then names that one).
        block.unwatched = 1;
        InterlockedIncrement(&gRun.shared->holdChanges);
        worker.process->Kill();
        worker.process->Wait(30000);
        WatchStall(stallWindow, killWindow, stallDrops, Now());
        // A kill of the ring's owner (its pump read lately, or had bytes
        // not yet published, or a read under way) may lose the one reply
        // that its pump had taken and not yet published.
        const LONGLONG lastSerialAt = Load64(block.lastSerialAt);
        if ((lastSerialAt != 0 && TicksToMs(killedAt - lastSerialAt) < 200) || block.serialBytesUnpublished > 0 ||
            block.serialReadUnderWay)
            gRun.counts.ownerKills++;
        // What its pump took since it last published, and the most one
        // serial reply brings when the kill came during a request (the
        // device may have handed its bytes over already), as its watches
        // saw it.
        const long long seen = block.serialBytesUnpublished + (block.serialReadUnderWay ? kMostSerialBytes : 0);
        gRun.counts.inFlightSeen += seen;
        gRun.counts.inFlightSeenMost = std::max<long long>(gRun.counts.inFlightSeenMost, seen);
        block.serialBytesUnpublished = 0;
        block.serialReadUnderWay = 0;
        block.lockHolders = 0;
        block.unwatched = 0;
        for (auto& hold : block.holds)
            hold.threadId = 0;
        Store64(block.pumpDrainSince, 0);
        Store64(block.pumpPausedSince, 0);
        block.pumpPauseAfterBox = 0;
        Store64(block.lastSerialAt, 0);
        worker.process.reset();
    }
    gRun.counts.kills++;
    return true;
}

void RestartWorker(int slot)
{
    if (StartWorker(slot))
        gRun.counts.restarts++;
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
    WorkerBlock& block = gRun.shared->workers[slot];
    {
        std::lock_guard<std::mutex> hold(gRun.workersMutex);
        if (!gRun.workers[slot].process || !block.ready || block.doneSeq != block.commandSeq)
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
    WorkerBlock& block = gRun.shared->workers[slot];
    const LONGLONG start = Now();
    while (block.doneSeq != block.commandSeq) {
        if (TicksToMs(Now() - start) > boundMs)
            return false;
        Sleep(5);
    }
    return true;
}

}  // namespace soak
