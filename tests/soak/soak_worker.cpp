// quarn_soak_worker SECTION SLOT THREADS SEED
//
// A host process of the soak: a loader thread loads quarn.dll and runs a
// message loop (so that WM_QUIT can reach the library's hook), THREADS
// caller threads call the exports at random and check every result, and the
// main thread follows the driver's commands in the shared section.
//
// Each caller thread owns its EEPROM cells; it checks every byte it reads
// against what it last wrote, every port byte against what the driver last
// set, and every byte behind a pointer after a failure against the poison it
// put there. A failure is classed by the driver's windows of faults,
// unplugs and kills that it overlapped.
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

WorkerRun gWorker;

// ---- Commands -------------------------------------------------------------

constexpr unsigned kUnownedAddress = kFirstAddress - 1;  // no caller's cell
constexpr DWORD kHoldBoundMs = 30000;

void HoldInRequestIfAsked()
{
    if (gWorker.holdInRequestThread.load() != GetCurrentThreadId())
        return;
    gWorker.block->holdingLock = 1;
    Sleep(INFINITE);
}

DWORD WINAPI HoldThroughLibrary(LPVOID)
{
    AcquireSRWLockShared(&gWorker.gate);
    if (gWorker.module != nullptr) {
        gWorker.holdInRequestThread = GetCurrentThreadId();
        BYTE value = 0;
        gWorker.exports.DoEEPROMRead2(static_cast<unsigned short>(kUnownedAddress), &value);
        gWorker.holdInRequestThread = 0;  // the call ended without a request
    }
    ReleaseSRWLockShared(&gWorker.gate);
    return 0;
}

void HoldLock(LONG kind)
{
    if (kind == kHoldPlainEvent) {
        // The lock as an older library takes it: the event alone, no record.
        HANDLE lock = CreateEventA(nullptr, FALSE, TRUE, quarn::kAccessLockName);
        if (lock != nullptr && WaitForSingleObject(lock, kHoldBoundMs) == WAIT_OBJECT_0)
            gWorker.block->holdingLock = 1;
        return;
    }
    // Kept until the driver kills the process.
    HANDLE holder = CreateThread(nullptr, 0, HoldThroughLibrary, nullptr, 0, nullptr);
    if (holder == nullptr)
        return;
    const LONGLONG deadline = Now() + gWorker.shared->frequency * kHoldBoundMs / 1000;
    while (!gWorker.block->holdingLock && Now() < deadline && WaitForSingleObject(holder, 5) == WAIT_TIMEOUT) {
    }
}

void Reload(DWORD pauseMs)
{
    AcquireSRWLockExclusive(&gWorker.gate);
    const LONGLONG took = UnloadFromHere();
    CheckHandlesAfterUnload(took);
    Sleep(pauseMs);
    StartLoader();
    ReleaseSRWLockExclusive(&gWorker.gate);
}

void ProbeStorm(int count)
{
    AcquireSRWLockShared(&gWorker.gate);
    if (gWorker.module != nullptr)
        for (int i = 0; i < count; ++i) {
            gWorker.exports.TestDriver();
            Add64(gWorker.block->probes, 1);
        }
    ReleaseSRWLockShared(&gWorker.gate);
}

// Returns false for the command to end.
bool Obey(LONG command, LONG param)
{
    switch (command) {
    case kPostQuit:
        if (gWorker.block->loaderAlive)
            PostThreadMessageA(gWorker.loaderId, WM_QUIT, 0, 0);
        return true;
    case kEndLoader:
        if (gWorker.block->loaderAlive) {
            PostThreadMessageA(gWorker.loaderId, kEndLoaderMessage, 0, 0);
            JoinLoader();
        }
        return true;
    case kReload:
        Reload(static_cast<DWORD>(param));
        return true;
    case kHoldLock:
        HoldLock(param);
        return true;
    case kProbeStorm:
        ProbeStorm(param);
        return true;
    case kExit:
        return false;
    default:
        return true;
    }
}

}  // namespace soak

using namespace soak;

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: quarn_soak_worker SECTION SLOT THREADS SEED\n");
        return 2;
    }
    const int threads = std::atoi(argv[3]);
    gWorker.slot = std::atoi(argv[2]);
    const unsigned seed = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    quarn::UniqueHandle section(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, argv[1]));
    quarn::UniqueView<void> view(section ? MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, sizeof(Shared)) : nullptr);
    if (!view || gWorker.slot < 0 || gWorker.slot >= kMaxWorkers || threads < 1 || threads > kMaxThreads) {
        std::fprintf(stderr, "quarn_soak_worker: bad arguments or no section\n");
        return 2;
    }
    gWorker.shared = static_cast<Shared*>(view.Get());
    gWorker.block = &gWorker.shared->workers[gWorker.slot];
    gWorker.block->processId = static_cast<LONG>(GetCurrentProcessId());

    ShowAndCloseAFirstMessageBox();
    // One load and unload first, so that whatever the platform keeps after
    // a first use is in the count that later unloads are compared with.
    AcquireSRWLockExclusive(&gWorker.gate);
    StartLoader();
    UnloadFromHere();
    // The callers start before the count (they wait while nothing is
    // loaded), so that the count holds their handles.
    std::vector<Caller> callers(threads);
    std::vector<quarn::UniqueHandle> callerThreads;
    for (int i = 0; i < threads; ++i) {
        callers[i].index = i;
        callers[i].slot = &gWorker.block->threads[i];
        callers[i].random.seed(seed * 1000003u + gWorker.block->generation * 1009u + i);
        callerThreads.emplace_back(CreateThread(nullptr, 0, CallerMain, &callers[i], 0, nullptr));
    }
    gWorker.handlesBefore = CountHandlesOfTheLibrarysKinds();
    gWorker.handlesKnown = OpenHandles();
    StartLoader();
    ReleaseSRWLockExclusive(&gWorker.gate);
    gWorker.block->ready = 1;

    LONG seen = gWorker.block->doneSeq;
    for (;;) {
        const LONG seq = gWorker.block->commandSeq;
        if (seq == seen) {
            Sleep(5);
            continue;
        }
        seen = seq;
        MemoryBarrier();
        const bool goOn = Obey(gWorker.block->command, gWorker.block->param);
        gWorker.block->doneSeq = seq;
        if (!goOn)
            break;
    }

    gWorker.stopCallers = true;
    for (auto& thread : callerThreads)
        WaitForSingleObject(thread.Get(), INFINITE);
    AcquireSRWLockExclusive(&gWorker.gate);
    CheckHandlesAfterUnload(UnloadFromHere());
    ReleaseSRWLockExclusive(&gWorker.gate);
    callerThreads.clear();
    gWorker.block->exitedCleanly = 1;
    return 0;
}
