// quarn_bench's figures under stress: calls beside a stream the pump cannot
// carry, and the stall after a killed ring owner.
#include "bench/bench_run.h"

#include <random>

namespace quarnbench {

// ---- Calls beside an overload --------------------------------------------------------------------

// What an overload child tells: every call's time, in microseconds.
constexpr int kOverloadSamplesMost = 65536;
// Lies in a section mapped by both parent and child, hence a fixed array and no pointers, which
// would mean nothing in the other process. With 4-byte longs and floats it takes 8 + 65536 * 4 =
// 262152 bytes.
struct OverloadResult {
    long count;
    long failures;
    float us[kOverloadSamplesMost];
};

// One per thread. The exports and the go event are shared and not owned here; the samples and
// failures are written by the one thread and read after it has ended, so they need no lock.
struct OverloadArgs {
    const Exports* q;
    HANDLE go;
    int windowMs;
    std::vector<float> us;
    long failures = 0;
};

// Every thread stands at the go event and works out its own end time after it, so slow thread
// creation does not shorten the window. A call begun before the end is finished and counted.
DWORD WINAPI OverloadThread(LPVOID argument)
{
    auto& args = *static_cast<OverloadArgs*>(argument);
    WaitForSingleObject(args.go, INFINITE);
    const LONGLONG end = TicksAfterMs(args.windowMs);
    for (int i = 0; Ticks() < end; ++i) {
        const LONGLONG start = Ticks();
        // Even turns read the EEPROM, odd turns read the ports, so each thread makes both kinds of
        // call in near equal number. Failed calls are timed as well.
        args.failures += i % 2 ? LibraryPorts(*args.q) : LibraryRead(*args.q);
        // The end time is read while the argument is worked out, before push_back runs, so growth
        // of the vector is not in the sample.
        args.us.push_back(static_cast<float>(Seconds(start, Ticks()) * 1e6));
    }
    return 0;
}

// The child: loads library, waits for the go, times the calls of its
// threads, writes them into the result section.
int RunOverloadChild(const std::string& library, int threads, int windowMs)
{
    // The child opens these objects by name and does not create them, so the parent must have made
    // them first. Exit code 2 means that one was missing, 3 that the library did not load.
    quarn::UniqueHandle go(OpenEventA(SYNCHRONIZE, FALSE, kGoName));
    quarn::UniqueHandle ready(OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, kChildReadyName));
    quarn::UniqueHandle section(OpenFileMappingA(FILE_MAP_WRITE, FALSE, kOverloadResultName));
    quarn::UniqueView<void> view(section ? MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, sizeof(OverloadResult))
                                         : nullptr);
    if (!go || !ready || !view)
        return 2;
    Exports q = LoadQuarn(library);
    if (!q)
        return 3;
    // Filled to its full size before any thread starts, because the threads keep pointers to its
    // elements; growing it later would move them.
    std::vector<OverloadArgs> args(threads, OverloadArgs{&q, go.Get(), windowMs, {}});
    std::vector<quarn::UniqueHandle> handles;
    for (auto& a : args)
        handles.emplace_back(CreateThread(nullptr, 0, OverloadThread, &a, 0, nullptr));
    // Tells the parent that the library is loaded and the threads exist. They make no call until
    // the parent sets the go event.
    ReleaseSemaphore(ready.Get(), 1, nullptr);
    auto* result = static_cast<OverloadResult*>(view.Get());
    result->count = 0;
    result->failures = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        WaitForSingleObject(handles[i].Get(), INFINITE);
        result->failures += args[i].failures;
        // Samples past the array's end are left out, while failures are still added in full. With
        // four threads of 20000 samples, the first three fill 60000 places and the fourth adds its
        // first 5536.
        for (float us : args[i].us)
            if (result->count < kOverloadSamplesMost)
                result->us[result->count++] = us;
    }
    // Stopped before the process ends: a pump inside a request when the
    // process exits can keep the exit from finishing under Wine.
    q.Free();
    return 0;
}

// Collects all rounds of one library at one thread count; each successful round adds to it.
struct OverloadRun {
    std::vector<double> ms;  // every call's time
    long failures = 0;
    double carriedBytesPerS = 0;
    unsigned long dropped = 0;
};

// One round of one library with the given threads: the device reset and
// overloaded, the child's calls timed, the ring's publications counted.
bool OverloadRound(const std::string& library, int threads, const Sizes& sizes, OverloadRun& into)
{
    quarn::UniqueHandle go = ManualEvent(kGoName);
    // Starts at 0, so the parent's wait passes only after the child's release.
    quarn::UniqueHandle ready(CreateSemaphoreA(nullptr, 0, 64, kChildReadyName));
    quarn::UniqueHandle section(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                   sizeof(OverloadResult), kOverloadResultName));
    quarn::UniqueView<void> view(section ? MapViewOfFile(section.Get(), FILE_MAP_READ, 0, 0, sizeof(OverloadResult))
                                         : nullptr);
    if (!view)
        return false;
    // The event stays set once set, so it must be cleared before the child starts, or its threads
    // would run before the device's buffer has filled.
    ResetEvent(go.Get());
    ResetDevice();
    Device->Stream(kOverloadRate);
    auto child = StartChild("quarn_bench.exe", {"--overload-child", library, std::to_string(threads),
                                                std::to_string(sizes.overloadWindowMs)});
    // A child that fails early exits without releasing the semaphore, so the full 10 s pass here.
    // The stream is turned off on this path too, so it does not run on into what follows.
    if (!child || WaitForSingleObject(ready.Get(), 10000) != WAIT_OBJECT_0) {
        Device->Stream(0);
        return false;
    }
    RingReader ring = RingReader::Open(quarn::kRingSectionName, FILE_MAP_READ);
    // The device's buffer fills: from then on every reply is full.
    Sleep(500);
    // Taken after the buffer has filled, so the drops counted run from just before the go to the
    // child's end, without those of the filling time.
    const auto before = Device->Stats();
    SetEvent(go.Get());
    // Watches the ring from this process while the child times its calls. A ring that could not be
    // opened counts as 0 bytes carried.
    const double carried = ring ? PublishedRate(ring, sizes.overloadWindowMs) : 0;
    const auto code = WaitOrKill(*child, sizes.overloadWindowMs + 20000);
    const auto after = Device->Stats();
    Device->Stream(0);
    // Nothing has been added to the run yet, so a failed or killed child leaves the earlier
    // rounds' numbers as they were.
    if (!code || *code != 0)
        return false;
    // Read after the child has ended, so nobody is writing any more. The parent's own view keeps
    // the section alive beyond the child.
    const auto* result = static_cast<const OverloadResult*>(view.Get());
    for (long i = 0; i < result->count; ++i)
        into.ms.push_back(result->us[i] / 1000.0);
    into.failures += result->failures;
    // Each round adds its share of the mean: with 5 rounds, 100000 bytes/s adds 20000.
    into.carriedBytesPerS += carried / sizes.rounds;
    if (before && after)
        into.dropped += after->dropped - before->dropped;
    return true;
}

void BenchOverload(const Sizes& sizes, const std::vector<std::string>& sliceLibraries)
{
    Progress("calls beside an overload");
    // Index 0 is the library under test and alone yields figures; the others become evidence
    // lines. A library in the list that equals it is skipped, so it is not measured twice.
    std::vector<std::string> libraries = {LibraryName()};
    for (const std::string& l : sliceLibraries)
        if (l != libraries.front())
            libraries.push_back(l);
    const int threadCounts[] = {1, 4};
    // [library][threads]
    std::vector<std::array<OverloadRun, 2>> runs(libraries.size());
    // Rounds are the outer loop, so the libraries take turns over the whole run and a slow spell
    // does not fall on just one of them. With three libraries, round 1 runs them as 1, 2, 0.
    for (int round = 0; round < sizes.rounds; ++round)
        for (std::size_t k = 0; k < libraries.size(); ++k) {
            const std::size_t which = (k + round) % libraries.size();  // the order turns each round
            for (int t = 0; t < 2; ++t)
                if (!OverloadRound(libraries[which], threadCounts[t], sizes, runs[which][t]))
                    Problems.push_back(Format("overload round %d: %s with %d threads did not run", round,
                                              libraries[which].c_str(), threadCounts[t]));
        }
    for (std::size_t which = 0; which < libraries.size(); ++which)
        for (int t = 0; t < 2; ++t) {
            const OverloadRun& run = runs[which][t];
            if (run.failures)
                Problems.push_back(Format("overload: %s, %d threads: %ld calls failed", libraries[which].c_str(),
                                          threadCounts[t], run.failures));
            // Percentile 100 is the largest sample. The mean needs its own guard against an empty
            // run, which Percentile already answers with 0.
            const std::string beside =
                Format("%s: mean %.2f ms, p90 %.2f ms, most %.1f ms over %zu calls; the pump carried %.0f KB/s, "
                       "the device dropped %lu",
                       libraries[which].c_str(), run.ms.empty() ? 0.0 : std::accumulate(run.ms.begin(), run.ms.end(), 0.0) / run.ms.size(),
                       Percentile(run.ms, 90), Percentile(run.ms, 100), run.ms.size(), run.carriedBytesPerS / 1000,
                       run.dropped);
            // The percentile is taken over the samples of all rounds together. For 1000 samples
            // the rank is 990, so ten calls may be slower than the figure.
            if (which == 0)
                AddFigure(Format("export_p99_overload_%d_ms", threadCounts[t]), Percentile(run.ms, 99), "", beside,
                          "<= 15",
                          Format("%d rounds, each: device reset and streaming %lu bytes/s (above what the pump "
                                 "carries: every reply is full); a child process loads the library (its pump owns "
                                 "the ring) and, 500 ms later, %d thread(s) call DoEEPROMRead2 and "
                                 "DoGetInDataPorts in turn for %d ms, each call timed; figure = the 99th percentile "
                                 "of all calls of all rounds. Beside: the bytes the ring's position moved per "
                                 "second in the window, and the device's drops.",
                                 sizes.rounds, kOverloadRate, threadCounts[t], sizes.overloadWindowMs));
            else
                Evidence.push_back(Format("Overload, %d thread(s), %s (in the same rounds as `export_p99_overload_%d_ms`): p99 %.2f ms; %s.",
                                          threadCounts[t], libraries[which].c_str(), threadCounts[t],
                                          Percentile(run.ms, 99), beside.c_str()));
        }
}

// ---- A killed ring owner -------------------------------------------------------------------------

// What the lock's record (common/lock_record.h) names now, for the report
// of a long stall.
std::string HolderRecordText()
{
    // Opens the record for reading and does not create it, so the report leaves the lock's state
    // as it is.
    quarn::UniqueHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, quarn::kLockRecordName));
    quarn::UniqueView<void> view(mapping ? MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, sizeof(quarn::LockRecord))
                                         : nullptr);
    if (!view)
        return "no lock record";
    // Volatile because other processes may change the record while it is read. Generation, mark
    // and ticket below all come from the one word read here, so they belong to the same moment.
    const auto& record = *static_cast<const volatile quarn::LockRecord*>(view.Get());
    const LONG64 word = quarn::ReadLockWord(record);
    quarn::LockHolderIdentity holder;
    quarn::ReadLockHolder(record, word, holder);
    return Format("the lock record: version %ld, generation %lu, mark %u, ticket %lu, process %lu, thread %lu",
                  static_cast<long>(record.Version), static_cast<unsigned long>(quarn::GenerationOf(word)),
                  static_cast<unsigned>(quarn::MarkOf(word)), static_cast<unsigned long>(quarn::TicketOf(word)),
                  static_cast<unsigned long>(holder.ProcessId), static_cast<unsigned long>(holder.ThreadId));
}

// Keeps two hosts alive, an owner and a standby. Each round kills the owner, times how long the
// ring stands still, and makes the standby the next owner.
void BenchOwnerKill(const Sizes& sizes)
{
    Progress("owner kills");
    ResetDevice();
    Device->Stream(kBaudRate);
    quarn::UniqueHandle ready = ManualEvent(kHostReadyName);
    quarn::UniqueHandle stop = ManualEvent(kHostStopName);
    ResetEvent(stop.Get());
    // Clears the ready event before each start, so an earlier host's signal is not taken for the
    // new one's. Returns null if the host does not start or is not ready within 10 s.
    const auto startHost = [&]() -> std::unique_ptr<ChildProcess> {
        ResetEvent(ready.Get());
        auto child = StartChild("quarn_bench.exe", {"--host"});
        if (!child || WaitForSingleObject(ready.Get(), 10000) != WAIT_OBJECT_0)
            return nullptr;
        return child;
    };
    // A fixed seed gives the same series of pauses on every run of the same build.
    std::mt19937 random(20261219);
    std::uniform_int_distribution<int> pause(300, 1000);
    std::vector<double> stalls;
    constexpr DWORD kStallBoundMs = 30000;
    constexpr DWORD kLongStallMs = 1000;
    int unmoved = 0;
    auto owner = startHost();
    // One reader serves all rounds: its mapping keeps the section alive when an owner dies, so the
    // position goes on in the same ring.
    RingReader ring = RingReader::Open(quarn::kRingSectionName, FILE_MAP_READ);
    if (!owner || !ring || !WaitForPublication(ring, 3000)) {
        Problems.push_back("owner kill: the first owner did not publish");
        SetEvent(stop.Get());
        Device->Stream(0);
        return;
    }
    const auto stats0 = Device->Stats();
    for (int round = 0; round < sizes.ownerKills; ++round) {
        // Started and ready before the kill, so that its loading time is not part of the stall.
        auto standby = startHost();
        if (!standby) {
            Problems.push_back(Format("owner kill round %d: no standby host", round));
            break;
        }
        // The varying pause lets the kills fall at different points of the pump's cycle, some
        // perhaps while it holds the lock.
        Sleep(pause(random));
        const long before = ring.Position();
        // The killed process gets no chance to clean up: its DLLs are not told to detach, so a
        // lock held at that moment is not given back by its holder.
        TerminateProcess(owner->Handle(), 9);
        const LONGLONG killed = Ticks();
        // TerminateProcess may return before the process is gone. Reading the position after its
        // end keeps a last move of the dead pump from ending the stall too soon.
        WaitForSingleObject(owner->Handle(), 5000);
        const long atKill = ring.Position();
        // The stall: from the kill to the ring's first move after it (a
        // move by the killed pump's last reply, seen late, is not counted).
        const LONGLONG deadline = TicksAfterMs(kStallBoundMs);
        const LONGLONG lookAt = TicksAfterMs(kLongStallMs);
        bool looked = false;
        while (ring.Position() == atKill && Ticks() < deadline) {
            // Reports once per round, while the ring still stands, since the record may have
            // changed by the time the standby takes over.
            if (!looked && Ticks() >= lookAt) {
                // A long stall: what the lock's holder record says then.
                looked = true;
                Problems.push_back(Format("owner kill round %d: the ring stood over %lu ms after the kill of process "
                                          "%lu; %s", round, kLongStallMs, GetProcessId(owner->Handle()),
                                          HolderRecordText().c_str()));
            }
            Sleep(1);
        }
        // Tells a timeout from a move. The timed-out round's time is still stored below, so it
        // shows in the longest stall.
        if (ring.Position() == atKill)
            ++unmoved;
        stalls.push_back(Milliseconds(killed, Ticks()));
        (void)before;
        // The standby now owns the ring and is the next to be killed. After three kills, four
        // hosts have been started and one is left to be stopped below.
        owner = std::move(standby);
    }
    const auto stats1 = Device->Stats();
    SetEvent(stop.Get());
    if (owner)
        WaitOrKill(*owner, 15000);
    Device->Stream(0);
    if (unmoved)
        Problems.push_back(Format("owner kill: after %d of %zu kills the ring stood for %lu ms or more", unmoved,
                                  stalls.size(), kStallBoundMs));
    const Spread s = SpreadOf(stalls);
    AddFigure("owner_kill_stall_ms", s.max, RangeOf(s, "%.1f"),
              Format("median %.1f ms over %zu kills; the device dropped %lu of %lu bytes meanwhile", s.median,
                     stalls.size(), stats0 && stats1 ? stats1->dropped - stats0->dropped : 0UL,
                     stats0 && stats1 ? stats1->received - stats0->received : 0UL),
              "<= 1000",
              Format("The device streams %lu bytes/s; two child processes load the library (the first owns the ring, "
                     "the second waits to); %d times: 300 to 1000 ms later the owner is killed by TerminateProcess, "
                     "and the time from the kill to the ring's next move (the standby's pump taking over, with the "
                     "lock the killed pump may have held) is taken, at most %lu ms; a new standby is started each "
                     "time; figure = the longest of these.",
                     kBaudRate, sizes.ownerKills, kStallBoundMs));
}

}  // namespace quarnbench
