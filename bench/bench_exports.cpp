// quarn_bench's figures of one process: the exports against their floor and raw
// requests, the pump's CPU time at an idle tick, loading and unloading.
#include "bench/bench_run.h"

#include <map>

namespace quarnbench {

// ---- 1. The exports against their references ------------------------------------------

// What the lock's owner mutex adds to one uncontended take and release: the
// event and a mutex in one wait-all, then ReleaseMutex and SetEvent, against
// the event's wait and SetEvent alone (the floor's lock), in the same rounds.
// Private objects: a named one costs the same once open.
void BenchLockMutexCost(const Sizes& sizes)
{
    // Auto-reset and created set, so the first wait passes at once. Each call sets the event again
    // at its end, so with this one thread the infinite waits find it free.
    quarn::UniqueHandle event(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    quarn::UniqueHandle mutex(CreateMutexA(nullptr, FALSE, nullptr));
    const HANDLE e = event.Get(), m = mutex.Get();
    // Returns 1 when the wait fails and 0 otherwise. The handles are captured as plain copies; the
    // owning objects above outlive the rounds that use them.
    const std::function<int()> plain = [=] {
        const int failed = WaitForSingleObject(e, INFINITE) != WAIT_OBJECT_0;
        SetEvent(e);
        return failed;
    };
    // The wait-all takes neither object until both are free, so there is no moment of holding one
    // and waiting for the other. The mutex goes back before the event is set, so a waiter that
    // wakes on the event finds the mutex free.
    const std::function<int()> withMutex = [=] {
        const HANDLE both[2] = {e, m};
        const int failed = WaitForMultipleObjects(2, both, TRUE, INFINITE) != WAIT_OBJECT_0;
        ReleaseMutex(m);
        SetEvent(e);
        return failed;
    };
    int failures = 0;
    Rounds rounds = RunRounds(sizes.rounds, [&](int round, Rounds& into) {
        double us[2] = {0, 0};
        const std::function<int()>* calls[2] = {&plain, &withMutex};
        // Whole slices, rounded down, and at least one: if a slice were 50 calls, 1020 calls would
        // give 20 slices and 30 calls would give one.
        const int slices = std::max(1, sizes.exportCalls / kExportSlice);
        for (int slice = 0; slice < slices; ++slice)
            for (int k = 0; k < 2; ++k) {
                // Round 0 runs plain and then withMutex, round 1 the other way about, so neither
                // gains from its place in the slice.
                const int which = (k + round) % 2;
                // Every slice has the same number of calls, so adding each slice's per-call time
                // divided by the slice count gives the mean over the whole round.
                us[which] += MicrosecondsPerCall(kExportSlice, *calls[which], failures) / slices;
            }
        into.Add("plainUs", us[0]);
        into.Add("mutexUs", us[1]);
        // The difference is taken inside the round, where both sides saw the same machine speed.
        // Noise can make it negative when the mutex costs little.
        into.Add("costUs", us[1] - us[0]);
        return true;
    });
    if (failures)
        Problems.push_back(Format("lock mutex cost: %d waits failed", failures));
    // The median of the rounds' differences, which need not equal the difference of the two
    // medians printed beside it.
    const Spread cost = rounds.SpreadOf("costUs");
    AddFigure("lock_mutex_cost_us", cost.median, RangeOf(cost, "%.1f"),
              Format("take and release with the owner mutex %.1f us, with the event alone %.1f us",
                     rounds.Median("mutexUs"), rounds.Median("plainUs")),
              "stated beside the exports' ratios",
              Format("%d rounds; each times %d uncontended pairs of a wait-all on an event and a mutex + ReleaseMutex "
                     "+ SetEvent, and of a wait on the event + SetEvent, in slices of %d of each in turn; figure = "
                     "the difference per pair (the share of the exports' ratios that the owner mutex costs).",
                     sizes.rounds, sizes.exportCalls, kExportSlice));
}

// Loads the library, stops its pump, times four exports in three forms each, then unloads the
// library before timing the lock alone. A failed load ends the function early, so the lock's mutex
// cost is not measured then either.
void BenchExports(const Sizes& sizes)
{
    Progress("exports");
    Exports q = LoadQuarn();
    if (!q) {
        Problems.push_back("quarn.dll or one of its exports could not be loaded");
        return;
    }
    // A running pump would use the device and the lock between the timed calls and add its waits
    // to them. A pump that does not stop is reported, but the measurement still goes on.
    if (!StopPumpByQuit())
        Problems.push_back("the library's pump did not stop on WM_QUIT; the exports were measured beside it");
    // The event is opened by the library's own name for it, so the floor pays for the same kernel
    // object as the exports do.
    quarn::UniqueHandle lock = OpenAccessLock();
    const HANDLE l = lock.Get();

    // One export in three forms, each returning its failures as a number. The name becomes the
    // stem of the figures' names, and the texts go into the report alone.
    struct Case {
        const char* name;
        const char* what;
        std::function<int()> library, floor, raw;
        const char* floorText;
        const char* rawText;
    };
    // The library calls hold q by reference, so they must run before q.Free() below. In the first
    // three cases the floor wraps the same raw function that the raw column times, so floor less
    // raw is the price of the lock.
    const Case cases[] = {
        {"eeprom_read", "DoEEPROMRead2(0x20, &value)", [&] { return LibraryRead(q); }, [=] { return Floor(l, RawRead); },
         RawRead, "wait on the named event, open + code-8 request (1 byte of room) + close, set the event",
         "open + code-8 request + close"},
        {"eeprom_write", "DoEEPROMWrite(0x20, 0x5A)", [&] { return LibraryWrite(q); },
         [=] { return Floor(l, RawWrite); }, RawWrite,
         "wait on the named event, open + code-9 request + close, set the event", "open + code-9 request + close"},
        {"ports", "DoGetInDataPorts(&p1, &p2, &p3, &mask)", [&] { return LibraryPorts(q); },
         [=] { return Floor(l, RawPorts); }, RawPorts,
         "wait on the named event, open + code-7 request (3 bytes of room) + close, set the event",
         "open + code-7 request + close"},
        {"probe", "TestDriver()", [&] { return LibraryProbe(q); }, [=] { return FloorProbe(l); }, RawProbe,
         "open + close of the device path, set the event", "open + close of the device path"},
    };

    for (const Case& c : cases) {
        int failures = 0;
        Rounds rounds = RunRounds(sizes.rounds, [&](int round, Rounds& into) {
            double us[3] = {0, 0, 0};
            // The order fixes the indexes: 0 is the library, 1 the floor, 2 the raw call. The
            // values stored after the loop rely on it.
            const std::function<int()>* calls[3] = {&c.library, &c.floor, &c.raw};
            // Short slices of each side in turn (A B C A B C ...), so that all
            // three see the same moments of a machine whose speed wanders; the
            // order turns each round, so that no side always runs first.
            const int slices = std::max(1, sizes.exportCalls / kExportSlice);
            for (int slice = 0; slice < slices; ++slice)
                for (int k = 0; k < 3; ++k) {
                    // Round 0 runs 0, 1, 2; round 1 runs 1, 2, 0; round 2 runs 2, 0, 1; then the
                    // order repeats.
                    const int which = (k + round) % 3;
                    us[which] += MicrosecondsPerCall(kExportSlice, *calls[which], failures) / slices;
                }
            into.Add("libUs", us[0]);
            into.Add("floorUs", us[1]);
            into.Add("rawUs", us[2]);
            // Ratios are formed per round, so a slow round weighs on both sides alike. An export
            // at 105 us over a floor at 100 us gives 1.05, just inside the bound stated below.
            into.Add("vsFloor", us[0] / us[1]);
            into.Add("vsRaw", us[0] / us[2]);
            into.Add("floorVsRaw", us[1] / us[2]);
            return true;
        });
        if (failures)
            Problems.push_back(Format("%s: %d calls failed", c.name, failures));
        // The spreads are over the rounds' own ratios, so a printed ratio can differ slightly from
        // the quotient of the printed median times.
        const Spread f = rounds.SpreadOf("vsFloor"), r = rounds.SpreadOf("vsRaw"), fr = rounds.SpreadOf("floorVsRaw");
        const std::string method =
            Format("%d rounds; each round times %d calls of %s, of its floor (%s) and of raw (%s), in slices of "
                   "%d calls of each in turn (A B C A B C ..., the order turning each round), in one process with the library loaded and its pump "
                   "stopped by WM_QUIT; ratio = per-call time of the export / per-call time of the floor.",
                   sizes.rounds, sizes.exportCalls, c.what, c.floorText, c.rawText, kExportSlice);
        AddFigure(std::string(c.name) + "_ratio", f.median, RangeOf(f),
                  Format("export %.0f us, floor %.0f us, raw %.0f us per call; floor/raw %.3f", rounds.Median("libUs"),
                         rounds.Median("floorUs"), rounds.Median("rawUs"), fr.median),
                  "<= 1.05", method);
        AddFigure(std::string(c.name) + "_ratio_vs_raw", r.median, RangeOf(r), "what the contract and the library cost together", "",
                  Format("The same rounds; ratio = per-call time of the export / per-call time of raw (%s).",
                         c.rawText));
        // These are differences of medians over all rounds, meant as a reading aid beside the
        // ratios.
        Evidence.push_back(Format("`%s`: the floor adds %.0f us per call to raw (%s), the library %.0f us to the floor.",
                                  c.name, rounds.Median("floorUs") - rounds.Median("rawUs"), c.floorText,
                                  rounds.Median("libUs") - rounds.Median("floorUs")));
    }
    q.Free();
    BenchLockMutexCost(sizes);
}

// ---- The library's threads and their CPU time ----------------------------------------------

// The CPU time of one raw open + code-14 request + close of the calling
// thread (ns), and of the wineserver over the same calls.
struct CpuCost {
    double threadNs;
    double serverNs;
};

// Reads both counters before and after the loop and returns the mean per call, so calls must be
// above zero. The server's share also takes in what it did for other processes meanwhile, such as
// a pump that is still ticking.
CpuCost CpuPerCall(int calls, const std::function<void()>& call)
{
    const HostIds self = CurrentHostIds();
    const long server = WineserverHostPid();
    // The ids are looked up first, to keep that work out of the span. On Linux a process's main
    // thread has the process id as its thread id, so passing server twice reads the wineserver's
    // main thread.
    const long long thread0 = HostThreadCpuNs(self.pid, self.tid), server0 = HostThreadCpuNs(server, server);
    for (int i = 0; i < calls; ++i)
        call();
    const long long thread1 = HostThreadCpuNs(self.pid, self.tid), server1 = HostThreadCpuNs(server, server);
    return {static_cast<double>(thread1 - thread0) / calls, static_cast<double>(server1 - server0) / calls};
}

// The reply is thrown away, since the call is made for its cost; the buffer gives the request its
// full room.
void RawSerialRead()
{
    BYTE reply[quarn::kReplyCap];
    RawRequest(quarn::FuncRS232Read, 0, 0, reply, quarn::kReplyCap);
}

// Finds the library's threads by comparing the process's threads before and after the load, lets
// the pump tick while this thread sleeps, and divides the CPU time used by the drains the device
// counted. Raw and floor calls are then timed in this thread as the yardstick.
void BenchIdleCost(const Sizes& sizes)
{
    Progress("pump idle cost");
    ResetDevice();
    const HostIds self = CurrentHostIds();
    const long server = WineserverHostPid();
    // Must be taken before the load: a thread missing from this list is later counted as the
    // library's.
    const std::vector<long> before = HostThreads(self.pid);
    Exports q = LoadQuarn();
    if (!q) {
        Problems.push_back("idle cost: quarn.dll could not be loaded");
        return;
    }
    // The pump is running once the device sees its serial requests.
    const unsigned long first = SerialRequests();
    const LONGLONG deadline = TicksAfterMs(3000);
    // Waits for three further requests, so from a count of 5 it goes on until 8. After 3 s it
    // continues regardless; a pump that never drains is caught by the check on drains in each
    // round.
    while (SerialRequests() < first + 3 && Ticks() < deadline)
        Sleep(quarn::PumpTimerPeriod);
    std::vector<long> fresh;
    for (long tid : HostThreads(self.pid))
        if (std::find(before.begin(), before.end(), tid) == before.end())
            fresh.push_back(tid);
    // The reference pump ticks idle beside it, in its own process.
    ReferencePump reference;
    // Started after the new threads were listed. If it fails, the rounds still run, with its
    // drains and CPU time taken as 0 and its figures left out.
    const bool haveReference = reference.Start();

    quarn::UniqueHandle lock = OpenAccessLock();
    const HANDLE l = lock.Get();
    Rounds rounds = RunRounds(sizes.rounds, [&](int, Rounds& into) {
        // A: the pumps alone, this thread asleep.
        std::map<long, long long> cpu0;
        // Run time counts from the thread's start, so each thread needs its own starting value for
        // this window.
        for (long tid : fresh)
            cpu0[tid] = HostThreadCpuNs(self.pid, tid);
        const long long ref0 =
            haveReference ? HostThreadCpuNs(reference.Info().hostPid, reference.Info().hostTid) : 0;
        const long refDrains0 = haveReference ? reference.Info().drains : 0;
        const long long server0 = HostThreadCpuNs(server, server);
        const unsigned long requests0 = SerialRequests();
        Sleep(sizes.idleWindowMs);
        const long refDrains = haveReference ? reference.Info().drains - refDrains0 : 0;
        const long long refUsed =
            haveReference ? HostThreadCpuNs(reference.Info().hostPid, reference.Info().hostTid) - ref0 : 0;
        // Idle: every drain is one request.
        const long drains = static_cast<long>(SerialRequests() - requests0) - refDrains;
        const long long serverUsed = HostThreadCpuNs(server, server) - server0;
        long long busiest = 0, all = 0;
        for (long tid : fresh) {
            // The busiest new thread is taken to be the pump. With threads using 9 ms and 1 ms
            // over 50 drains, the pump costs 180 us per tick and all threads together 200 us.
            const long long used = HostThreadCpuNs(self.pid, tid) - cpu0[tid];
            busiest = std::max(busiest, used);
            all += used;
        }
        // B: raw calls; C: floor calls, in this thread.
        const CpuCost raw = CpuPerCall(sizes.rawCpuCalls, RawSerialRead);
        // The library's pump is still running, so this thread may have to wait its turn. Time
        // spent blocked adds to the elapsed time but not to the thread's run time.
        const CpuCost floor = CpuPerCall(sizes.rawCpuCalls, [l] {
            WaitForSingleObject(l, quarn::AccessLockTimeout);
            RawSerialRead();
            SetEvent(l);
        });
        // Guards the divisions below, and leaves before any value is added, so such a round puts
        // nothing into the medians.
        if (drains <= 0)
            return false;
        const double perTick = static_cast<double>(busiest) / drains;
        into.Add("pumpNs", perTick);
        into.Add("allNs", static_cast<double>(all) / drains);
        into.Add("rawNs", raw.threadNs);
        into.Add("floorNs", floor.threadNs);
        // The server worked for both pumps during the window, so its time is shared over the
        // drains of both.
        into.Add("serverTickNs", static_cast<double>(serverUsed) / (drains + refDrains));
        into.Add("serverRawNs", raw.serverNs);
        into.Add("ratios", perTick / raw.threadNs);
        into.Add("floorRatios", perTick / floor.threadNs);
        if (refDrains > 0) {
            into.Add("refNs", static_cast<double>(refUsed) / refDrains);
            // back() is the refNs value added just above, so the two lines must keep their order.
            into.Add("refRatios", perTick / into.Values("refNs").back());
        }
        return true;
    });
    reference.Stop();
    q.Free();
    // Without a new thread the busiest time stays 0, and the ratio would read as a perfect 0; it
    // is reported as a problem instead.
    if (rounds.Values("ratios").empty() || fresh.empty()) {
        Problems.push_back("idle cost: the pump's thread or its drains were not seen");
        return;
    }
    const Spread r = rounds.SpreadOf("ratios"), fr = rounds.SpreadOf("floorRatios"), rr = rounds.SpreadOf("refRatios");
    AddFigure("pump_idle_cost_ratio", r.median, RangeOf(r),
              Format("pump %.0f us CPU per idle tick (all %zu threads the library started: %.0f us), raw %.0f us, "
                     "floor %.0f us, reference pump %.0f us; per floor %.3f, per reference pump %.3f (%s)",
                     rounds.Median("pumpNs") / 1000, fresh.size(), rounds.Median("allNs") / 1000, rounds.Median("rawNs") / 1000,
                     rounds.Median("floorNs") / 1000, rounds.Median("refNs") / 1000, fr.median, rr.median, RangeOf(rr).c_str()),
              "<= 1.1",
              Format("%d rounds; A: the library loaded in the benchmark's process, device idle, the loading thread "
                     "asleep for %d ms; the pump's CPU time is the host's run time (/proc/PID/task/TID/schedstat, in "
                     "ns; Wine's GetThreadTimes counts 10 ms ticks) of the busiest thread that appeared with "
                     "LoadLibrary, divided by its drains in that window (the code-14 requests the device counted, "
                     "one per idle drain, less the reference pump's); B: %d raw open + code-14 request (255 bytes "
                     "of room) + close in the loading thread, its own run time per call; ratio = A per tick / B "
                     "per call. Beside: C, the floor (B with one wait and one set of the named event) and the "
                     "reference pump, which ticks idle in its own process during A and counts its drains.",
                     sizes.rounds, sizes.idleWindowMs, sizes.rawCpuCalls));
    AddFigure("pump_idle_cost_per_reference", rr.median, RangeOf(rr),
              Format("pump %.0f us, reference pump %.0f us CPU per idle tick", rounds.Median("pumpNs") / 1000,
                     rounds.Median("refNs") / 1000),
              "<= 1.05",
              "The same rounds; ratio = A per tick / the reference pump's thread's run time per drain in the same "
              "window (bench/reference_pump.cpp: one timer wait, one wait and set of the named event, one open + "
              "code-14 request + close per idle tick, in its own process).");
    Evidence.push_back(Format("Idle tick: the library's pump thread uses %.0f us of CPU, the other threads the library "
                              "started %.0f us more, the reference pump's thread %.0f us; the wineserver %.0f us per "
                              "drain. One raw open + code-14 request + close uses %.0f us in the caller and %.0f us "
                              "in the wineserver; the floor (with one wait and one set of the named event) %.0f us "
                              "in the caller.",
                              rounds.Median("pumpNs") / 1000, (rounds.Median("allNs") - rounds.Median("pumpNs")) / 1000, rounds.Median("refNs") / 1000,
                              rounds.Median("serverTickNs") / 1000, rounds.Median("rawNs") / 1000, rounds.Median("serverRawNs") / 1000,
                              rounds.Median("floorNs") / 1000));
}

// Times loading and unloading separately. The stream is on throughout so that the ring's position
// moves soon after a load, which is the sign that the pump is at work.
void BenchLoadUnload(const Sizes& sizes)
{
    Progress("load and unload");
    ResetDevice();
    Device->Stream(kGentleRate);
    // Set to false by the first failed load, so that later rounds return at once and the problem
    // is listed once.
    bool loadable = true;
    Rounds rounds = RunRounds(sizes.rounds, [&](int, Rounds& into) {
        if (!loadable)
            return false;
        const LONGLONG t0 = Ticks();
        HMODULE module = LoadLibraryA(quarntest::QuarnLibrary::Path(LibraryName()).c_str());
        const LONGLONG t1 = Ticks();
        if (module == nullptr) {
            Problems.push_back("load: quarn.dll could not be loaded");
            loadable = false;
            return false;
        }
        // Opened anew after each load. A missing ring or a still one is reported, but the unload
        // is timed all the same.
        RingReader ring = RingReader::Open(quarn::kRingSectionName, FILE_MAP_READ);
        if (!ring || !WaitForPublication(ring, 3000))
            Problems.push_back("load: the pump published nothing within 3 s");
        // Taken after the wait for the pump, so that wait falls into neither the load time nor the
        // unload time.
        const LONGLONG t2 = Ticks();
        FreeLibrary(module);
        const LONGLONG t3 = Ticks();
        into.Add("load", Milliseconds(t0, t1));
        into.Add("unload", Milliseconds(t2, t3));
        return true;
    });
    Device->Stream(0);
    const Spread l = rounds.SpreadOf("load"), u = rounds.SpreadOf("unload");
    AddFigure("load_ms", l.median, RangeOf(l, "%.2f"), "", "<= 50",
              Format("%d rounds in one process: the time of LoadLibraryA(\"quarn.dll\"); the device streams %lu "
                     "bytes/s; between the rounds the library is unloaded again.",
                     sizes.rounds, kGentleRate));
    AddFigure("unload_ms", u.median, RangeOf(u, "%.2f"), "", "<= 50",
              "The same rounds: the time of FreeLibrary once the ring's position has moved (the pump is pumping "
              "the stream).");
}

}  // namespace quarnbench
