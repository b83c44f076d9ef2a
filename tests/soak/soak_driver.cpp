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
//
// The driver's files: soak_run.h (the one run object, gRun, that its
// threads share, and what each file offers the others), soak_schedule.cpp,
// soak_run.cpp (moments, faults, windows), soak_workers.cpp, soak_ring.cpp
// with soak_ring.h (the reader and the checker of every byte),
// soak_monitor.cpp, soak_chaos.cpp, soak_report.cpp (the end and the
// figures); this file reads the options and runs the threads.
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
            gRun.options.seed = static_cast<unsigned>(number);
        else if (arg == "--workers" && value(number) && number >= 1 && number <= kMaxWorkers)
            gRun.options.workers = static_cast<int>(number);
        else if (arg == "--threads" && value(number) && number >= 1 && number <= kMaxThreads)
            gRun.options.threads = static_cast<int>(number);
        else if (arg == "--rate" && value(number))
            gRun.options.rate = number;
        else if (arg == "--report-shared-looks")
            gRun.options.sharedLooksReported = true;
        else if (arg == "--rx-buffer" && value(number))
            gRun.options.rxBuffer = number;
        else if (arg == "--report" && i + 1 < argc)
            gRun.options.report = argv[++i];
        else if (arg == "--skip" && i + 1 < argc)
            gRun.options.skip.push_back(argv[++i]);
        else if (arg == "--print-schedule")
            gRun.options.printSchedule = true;
        else if (!arg.empty() && arg[0] != '-' && std::strtoul(arg.c_str(), nullptr, 10) > 0)
            gRun.options.seconds = static_cast<unsigned>(std::strtoul(arg.c_str(), nullptr, 10));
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

}  // namespace soak

using namespace soak;

int main(int argc, char** argv)
{
    gRun.checker = std::make_unique<RingChecker>();
    if (!ParseOptions(argc, argv)) {
        std::fprintf(stderr, "usage: quarn_soak [SECONDS] [--seed N] [--workers N] [--threads N] [--rate B/S] "
                             "[--rx-buffer BYTES] [--skip ACTION]... [--report FILE] [--print-schedule]\n");
        return 2;
    }
    gRun.schedule = MakeSchedule(gRun.options);
    gRun.actionBegan = std::make_unique<std::atomic<LONGLONG>[]>(gRun.schedule.size());
    if (gRun.options.printSchedule) {
        for (std::size_t i = 0; i < gRun.schedule.size(); ++i)
            std::printf("#%zu %u ms %s\n", i, gRun.schedule[i].atMs, Describe(gRun.schedule[i]).c_str());
        return 0;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("soak: %u s, seed %u, %d workers x %d threads, stream %lu bytes/s, %zu actions\n", gRun.options.seconds,
                gRun.options.seed, gRun.options.workers, gRun.options.threads, gRun.options.rate, gRun.schedule.size());

    auto sim = quarnsim::SimControl::Open();
    if (!sim || !sim->Reset()) {
        std::printf("the simulated device does not answer\n");
        return 1;
    }
    const std::string rxNote = SetRxBuffer();

    gRun.sectionName = quarntest::UniqueName("soak");
    quarn::UniqueHandle section(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Shared),
                                                   gRun.sectionName.c_str()));
    quarn::UniqueView<void> view(section ? MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, sizeof(Shared)) : nullptr);
    if (!view) {
        std::printf("cannot create the shared section: error %lu\n", GetLastError());
        return 1;
    }
    gRun.shared = static_cast<Shared*>(view.Get());
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    gRun.shared->frequency = frequency.QuadPart;
    gRun.shared->startedAt = Now();

    // Every owned EEPROM cell starts at a value the driver set.
    std::mt19937 cellRandom(gRun.options.seed ^ 0x5eed);
    for (int w = 0; w < gRun.options.workers; ++w)
        for (int t = 0; t < gRun.options.threads; ++t)
            for (int c = 0; c < kAddressesPerThread; ++c) {
                const BYTE value = static_cast<BYTE>(cellRandom());
                if (!sim->EepromSet(CellAddress(w, t, c), value)) {
                    std::printf("cannot set the EEPROM: error %lu\n", sim->LastError());
                    return 1;
                }
                Cell& cell = gRun.shared->workers[w].threads[t].cells[c];
                cell.value = value;
                cell.other = value;
            }
    SetPorts(*sim, cellRandom() & 0xFFFFFFu);
    gRun.counts.portSets = 0;

    gRun.workers.resize(gRun.options.workers);
    for (int slot = 0; slot < gRun.options.workers; ++slot)
        if (!StartWorker(slot)) {
            std::printf("cannot start the workers\n");
            return 1;
        }
    quarn::UniqueHandle reader = StartThread(ReaderMain);
    quarn::UniqueHandle checker = StartThread(CheckerMain);
    quarn::UniqueHandle monitor = StartThread(MonitorMain);
    quarn::UniqueHandle dismisser = StartThread(DismisserMain);
    Sleep(100);  // the reader has its start position before the first byte comes
    if (!sim->Stream(gRun.options.rate)) {
        std::printf("cannot start the stream: error %lu\n", sim->LastError());
        return 1;
    }
    gRun.shared->startedAt = Now();

    RunChaos(*sim);

    // The end: no more faults, the device plugged, a pump in every worker,
    // the stream stopped and drained into the ring.
    gRun.ending = true;
    SettleFault(*sim, 1000);
    sim->ClearFault();
    sim->SetPlugged(true);
    RestartEnded();
    for (int slot = 0; slot < gRun.options.workers; ++slot) {
        bool stopped;
        {
            std::lock_guard<std::mutex> hold(gRun.workersMutex);
            stopped = gRun.workers[slot].pumpStopped;
        }
        if (stopped) {
            WaitCommandDone(slot, kCommandBoundMs);
            Send(slot, kReload, 0);
        }
    }
    for (int slot = 0; slot < gRun.options.workers; ++slot)
        WaitCommandDone(slot, kCommandBoundMs);
    sim->Stream(0);
    if (!WaitDrained(*sim, 60000))
        std::printf("note: the device's buffer was not drained into the ring at the end\n");
    const auto stats = sim->Stats();
    gRun.streamEnd = stats ? stats->received : 0;
    StopWorkers();
    gRun.readerStop = true;
    bool joined = Join(reader.Get(), "reader");
    joined = Join(checker.Get(), "checker") && joined;
    gRun.monitorStop = true;
    joined = Join(monitor.Get(), "monitor") && joined;
    gRun.dismisserStop = true;
    joined = Join(dismisser.Get(), "dismisser") && joined;

    const auto figures = Gather(stats.value_or(SIM_STATS{}));
    bool passed = true;
    for (const auto& f : figures) {
        if (f.bound >= 0)
            std::printf("%s %lld (bound %lld)\n", f.name.c_str(), f.value, f.bound);
        else
            std::printf("%s %lld\n", f.name.c_str(), f.value);
        if ((f.mustBeZero && f.value != 0) || (f.bound >= 0 && f.value > f.bound))
            passed = false;
    }
    if (!gRun.faultNotes.empty()) {
        std::printf("\nseed %u: what went wrong (replay with ./run soak %u --seed %u):\n", gRun.options.seed,
                    gRun.options.seconds, gRun.options.seed);
        for (const auto& note : gRun.faultNotes)
            std::printf("  %s\n", note.c_str());
    }
    if (!gRun.options.report.empty())
        WriteReport(figures, passed, gRun.faultNotes, rxNote);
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
