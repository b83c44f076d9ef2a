// quarn_bench: measures what quarn.dll costs on top of the device, against
// references measured side by side in the same run, and writes the figures.
//
//   quarn_bench [--quick] [--out FILE.md] [--svg FILE.svg] [--findings FILE.md]
//               [--library NAME.dll] [--slice-libraries A.dll,B.dll,...] [--only GROUP,...]
//               [--owner-kills N]
//
// --library measures another build of the library, copied beside the
// program under another name (the build of an earlier commit, say); every
// child process loads the same. --slice-libraries adds builds that differ
// in one constant to the overload figures, measured in the same rounds.
// --only runs some groups of figures: exports, idle, load, throughput,
// loss, latency, exit, contention, streaming, overload, owner-kill.
//
// Prints one "name value" line per figure and writes the same table, with a
// line of method per figure, to the Markdown file. Every timing is a ratio of
// two measurements interleaved in rounds (A B A B ...); a figure is the
// median of its rounds, with the smallest and largest beside it.
//
// The same program is also the child that some benchmarks start:
//   quarn_bench --host                        loads the library until told to stop
//   quarn_bench --contend lib|floor THREADS MS calls exports (or their floor) from THREADS threads
//   quarn_bench --exit-child lib|none          ends at once, with the library pumping or without it
//   quarn_bench --overload-child LIB THREADS MS  times export calls from THREADS threads for MS
#include "bench/bench_common.h"
#include "tests/support/child_process.h"
#include "tests/support/quarn_exports.h"
#include "tests/support/windows.h"
#include "include/quarn.h"
#include "sim/client/sim_control.h"
#include "sim/pattern.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace quarnbench;

namespace {

// ---- Names of the benchmark's objects ------------------------------------------

constexpr char kHostReadyName[] = "QuarnBenchHostReady";
constexpr char kHostStopName[] = "QuarnBenchHostStop";
constexpr char kGoName[] = "QuarnBenchGo";
constexpr char kChildReadyName[] = "QuarnBenchChildReady";
constexpr char kExitStampName[] = "QuarnBenchExitStamp";
constexpr char kOverloadResultName[] = "QuarnBenchOverloadResult";
// The library that this run and its children load, beside the program.
constexpr char kLibraryVariable[] = "QUARN_BENCH_LIBRARY";

// A stream far above what one open + request + close per 254 bytes can take:
// the device always has data.
constexpr unsigned long kFloodRate = 4000000;  // bytes per second
// A stream that keeps a pump busy without filling the device.
constexpr unsigned long kGentleRate = 50000;  // bytes per second
// Serial streams as hosts have them: 115200 baud, and a slower one.
constexpr unsigned long kBaudRate = 11520;  // bytes per second
constexpr unsigned long kSlowRate = 5000;   // bytes per second
// A stream above what the pump carries: every reply is full.
constexpr unsigned long kOverloadRate = 600000;  // bytes per second
constexpr std::uint16_t kEEPROMAddress = 0x20;
constexpr std::uint8_t kEEPROMValue = 0x5A;
// Calls of one side of an export benchmark before the next side's turn.
constexpr int kExportSlice = 10;

// ---- Sizes of a run ----------------------------------------------------------------

struct Sizes {
    int rounds = 7;
    int exportCalls = 150;
    int idleWindowMs = 1500;
    int rawCpuCalls = 300;
    int throughputWindowMs = 1000;
    int throughputWarmupMs = 500;
    int lossSeconds = 3;
    int latencySamplesPerRound = 300;
    int contentionWindowMs = 1000;
    int streamingWindowMs = 1000;
    int overloadWindowMs = 1500;
    int ownerKills = 7;
};

Sizes QuickSizes()
{
    return {2, 20, 200, 30, 200, 100, 1, 20, 200, 200, 300, 2};
}

// ---- Child processes ------------------------------------------------------------------

using quarntest::ChildProcess;

// A child of this benchmark: one of its programs beside it, with the
// benchmark's own standard handles.
std::unique_ptr<ChildProcess> StartChild(const std::string& program, const std::vector<std::string>& args = {})
{
    return ChildProcess::StartInheriting(program, args);
}

// The child's exit code, or empty when it has not ended in time (it is
// then killed).
std::optional<DWORD> WaitOrKill(ChildProcess& child, DWORD timeoutMs)
{
    const auto code = child.Wait(timeoutMs);
    if (!code) {
        child.Kill();
        child.Wait(5000);
    }
    return code;
}

quarn::UniqueHandle ManualEvent(const char* name)
{
    return quarn::UniqueHandle(CreateEventA(nullptr, TRUE, FALSE, name));
}

// ---- The library, as a host loads it ------------------------------------------------

// The library loaded from beside the program, its exports resolved.
struct Exports {
    std::unique_ptr<quarntest::QuarnLibrary> library;
    quarntest::QuarnExports dll;

    explicit operator bool() const { return library && *library && dll.DoEEPROMRead2; }
    void Free() { library.reset(); }
};

std::string LibraryName()
{
    char name[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableA(kLibraryVariable, name, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(name, length) : std::string("quarn.dll");
}

// Empty when the library or one of its exports is missing.
Exports LoadQuarn(const std::string& library = LibraryName())
{
    Exports exports;
    exports.library = std::make_unique<quarntest::QuarnLibrary>(library);
    if (!*exports.library || !exports.dll.Resolve(*exports.library))
        exports.library.reset();
    return exports;
}

// The calls that the export benchmarks and the contention children make.
int LibraryRead(const Exports& q)
{
    unsigned char value = 0;
    return q.dll.DoEEPROMRead2(kEEPROMAddress, &value) == QUARN_READ2_FAILURE ? 1 : 0;
}
int LibraryWrite(const Exports& q) { return q.dll.DoEEPROMWrite(kEEPROMAddress, kEEPROMValue); }
int LibraryPorts(const Exports& q)
{
    unsigned char p1, p2, p3, mask;
    return q.dll.DoGetInDataPorts(&p1, &p2, &p3, &mask);
}
int LibraryProbe(const Exports& q) { return q.dll.TestDriver() == QUARN_DRIVER_REACHABLE ? 0 : 1; }

int RawRead()
{
    BYTE reply[1];
    return RawRequest(quarn::FuncEEPROMRead, kEEPROMAddress, 0, reply, 1) == 1 ? 0 : 1;
}
int RawWrite()
{
    BYTE reply[1];
    return RawRequest(quarn::FuncEEPROMWrite, kEEPROMAddress, kEEPROMValue, reply, 1) == 1 ? 0 : 1;
}
int RawPorts()
{
    BYTE reply[3];
    return RawRequest(quarn::FuncGetInDataPorts, 0, 0, reply, 3) == 3 ? 0 : 1;
}
int RawProbe() { return OpenDevice() ? 0 : 1; }

// The floor: what the contract requires on top of the raw request.
int Floor(HANDLE lock, int (*raw)())
{
    if (WaitForSingleObject(lock, quarn::AccessLockTimeout) != WAIT_OBJECT_0)
        return 1;
    const int result = raw();
    SetEvent(lock);
    return result;
}
int FloorProbe(HANDLE lock)
{
    if (!OpenDevice())
        return 1;
    SetEvent(lock);
    return 0;
}

// ---- Rounds and figures --------------------------------------------------------------

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread SpreadOf(const std::vector<double>& values)
{
    if (values.empty())
        return {};
    return {Median(values), *std::min_element(values.begin(), values.end()),
            *std::max_element(values.begin(), values.end())};
}

struct Figure {
    std::string name;
    double value;
    std::string range;   // "min - max" over the rounds, or empty
    std::string beside;  // absolute values and related ratios
    std::string target;
    std::string method;
};

std::vector<Figure> Figures;
// Measured figures that explain others: "where the time goes".
std::vector<std::string> Evidence;
std::vector<std::string> Problems;

std::string Format(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

std::string RangeOf(const Spread& s, const char* format = "%.3f")
{
    return Format(format, s.min) + " - " + Format(format, s.max);
}

void AddFigure(const std::string& name, double value, const std::string& range, const std::string& beside,
               const std::string& target, const std::string& method)
{
    Figures.push_back({name, value, range, beside, target, method});
    std::printf("%s %.4g\n", name.c_str(), value);
    std::fflush(stdout);
}

LONGLONG RunStart = 0;

void Progress(const char* what)
{
    std::fprintf(stderr, "[bench] %5.1f s: %s\n", Seconds(RunStart, Ticks()), what);
}

// The average time of one call, in microseconds.
double MicrosecondsPerCall(int calls, const std::function<int()>& call, int& failures)
{
    const LONGLONG start = Ticks();
    for (int i = 0; i < calls; ++i)
        failures += call();
    return Seconds(start, Ticks()) * 1e6 / calls;
}

std::optional<quarnsim::SimControl> Device;

bool ResetDevice()
{
    return Device && Device->Reset();
}

// The code-14 requests the device has answered: one per idle drain.
unsigned long SerialRequests()
{
    const auto stats = Device->Stats();
    return stats ? stats->requests[quarn::FuncRS232Read] : 0;
}

// Stops this thread's library pump the way a host's message loop does: the
// loading thread retrieves WM_QUIT. Returns once the device sees no more
// serial requests.
bool StopPumpByQuit()
{
    PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, 0, 0);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    }
    const LONGLONG deadline = TicksAfterMs(3000);
    unsigned long last = SerialRequests();
    while (Ticks() < deadline) {
        Sleep(5 * quarn::PumpTimerPeriod);
        const unsigned long now = SerialRequests();
        if (now == last)
            return true;
        last = now;
    }
    return false;
}

// ---- 1. The exports against their references ------------------------------------------

void BenchExports(const Sizes& sizes)
{
    Progress("exports");
    Exports q = LoadQuarn();
    if (!q) {
        Problems.push_back("quarn.dll or one of its exports could not be loaded");
        return;
    }
    if (!StopPumpByQuit())
        Problems.push_back("the library's pump did not stop on WM_QUIT; the exports were measured beside it");
    quarn::UniqueHandle lock = OpenAccessLock();
    const HANDLE l = lock.Get();

    struct Case {
        const char* name;
        const char* what;
        std::function<int()> library, floor, raw;
        const char* floorText;
        const char* rawText;
    };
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
        std::vector<double> vsFloor, vsRaw, floorVsRaw, libUs, floorUs, rawUs;
        int failures = 0;
        for (int round = 0; round < sizes.rounds; ++round) {
            double us[3] = {0, 0, 0};
            const std::function<int()>* calls[3] = {&c.library, &c.floor, &c.raw};
            // Short slices of each side in turn (A B C A B C ...), so that all
            // three see the same moments of a machine whose speed wanders; the
            // order turns each round, so that no side always runs first.
            const int slices = std::max(1, sizes.exportCalls / kExportSlice);
            for (int slice = 0; slice < slices; ++slice)
                for (int k = 0; k < 3; ++k) {
                    const int which = (k + round) % 3;
                    us[which] += MicrosecondsPerCall(kExportSlice, *calls[which], failures) / slices;
                }
            libUs.push_back(us[0]);
            floorUs.push_back(us[1]);
            rawUs.push_back(us[2]);
            vsFloor.push_back(us[0] / us[1]);
            vsRaw.push_back(us[0] / us[2]);
            floorVsRaw.push_back(us[1] / us[2]);
        }
        if (failures)
            Problems.push_back(Format("%s: %d calls failed", c.name, failures));
        const Spread f = SpreadOf(vsFloor), r = SpreadOf(vsRaw), fr = SpreadOf(floorVsRaw);
        const std::string method =
            Format("%d rounds; each round times %d calls of %s, of its floor (%s) and of raw (%s), in slices of "
                   "%d calls of each in turn (A B C A B C ..., the order turning each round), in one process with the library loaded and its pump "
                   "stopped by WM_QUIT; ratio = per-call time of the export / per-call time of the floor.",
                   sizes.rounds, sizes.exportCalls, c.what, c.floorText, c.rawText, kExportSlice);
        AddFigure(std::string(c.name) + "_ratio", f.median, RangeOf(f),
                  Format("export %.0f us, floor %.0f us, raw %.0f us per call; floor/raw %.3f", Median(libUs),
                         Median(floorUs), Median(rawUs), fr.median),
                  "<= 1.05", method);
        AddFigure(std::string(c.name) + "_ratio_vs_raw", r.median, RangeOf(r), "what the contract and the library cost together", "",
                  Format("The same rounds; ratio = per-call time of the export / per-call time of raw (%s).",
                         c.rawText));
        Evidence.push_back(Format("`%s`: the floor adds %.0f us per call to raw (%s), the library %.0f us to the floor.",
                                  c.name, Median(floorUs) - Median(rawUs), c.floorText,
                                  Median(libUs) - Median(floorUs)));
    }
    q.Free();
}

// Waits until a ring's position moves, within a bound; false if it does not.
bool WaitForPublication(const RingReader& ring, DWORD timeoutMs)
{
    const long from = ring.Position();
    const LONGLONG deadline = TicksAfterMs(timeoutMs);
    while (ring.Position() == from) {
        if (Ticks() >= deadline)
            return false;
        Sleep(1);
    }
    return true;
}

// A child that loads the library until it is told to stop.
struct LibraryHost {
    quarn::UniqueHandle ready = ManualEvent(kHostReadyName);
    quarn::UniqueHandle stop = ManualEvent(kHostStopName);
    std::unique_ptr<ChildProcess> child;

    bool Start()
    {
        ResetEvent(ready.Get());
        ResetEvent(stop.Get());
        child = StartChild("quarn_bench.exe", {"--host"});
        return child && WaitForSingleObject(ready.Get(), 10000) == WAIT_OBJECT_0;
    }
    void Stop()
    {
        SetEvent(stop.Get());
        if (child)
            WaitOrKill(*child, 15000);
        child.reset();
    }
};

struct ReferencePump {
    quarn::UniqueHandle ready = ManualEvent(kReferenceReadyName);
    quarn::UniqueHandle stop = ManualEvent(kReferenceStopName);
    std::unique_ptr<ChildProcess> child;
    quarn::UniqueHandle infoSection;
    quarn::UniqueView<void> infoView;

    bool Start()
    {
        ResetEvent(ready.Get());
        ResetEvent(stop.Get());
        child = StartChild("quarn_reference_pump.exe");
        if (!child || WaitForSingleObject(ready.Get(), 10000) != WAIT_OBJECT_0)
            return false;
        if (!infoView) {
            infoSection.Reset(OpenFileMappingA(FILE_MAP_READ, FALSE, kReferenceInfoName));
            if (infoSection)
                infoView.Reset(MapViewOfFile(infoSection.Get(), FILE_MAP_READ, 0, 0, sizeof(ReferenceInfo)));
        }
        return static_cast<bool>(infoView);
    }
    const volatile ReferenceInfo& Info() const { return *static_cast<const volatile ReferenceInfo*>(infoView.Get()); }
    void Stop()
    {
        SetEvent(stop.Get());
        if (child)
            WaitOrKill(*child, 15000);
        child.reset();
    }
};

// ---- The library's threads and their CPU time ----------------------------------------------

// The CPU time of one raw open + code-14 request + close of the calling
// thread (ns), and of the wineserver over the same calls.
struct CpuCost {
    double threadNs;
    double serverNs;
};

CpuCost CpuPerCall(int calls, const std::function<void()>& call)
{
    const HostIds self = CurrentHostIds();
    const long server = WineserverHostPid();
    const long long thread0 = HostThreadCpuNs(self.pid, self.tid), server0 = HostThreadCpuNs(server, server);
    for (int i = 0; i < calls; ++i)
        call();
    const long long thread1 = HostThreadCpuNs(self.pid, self.tid), server1 = HostThreadCpuNs(server, server);
    return {static_cast<double>(thread1 - thread0) / calls, static_cast<double>(server1 - server0) / calls};
}

void RawSerialRead()
{
    BYTE reply[quarn::kReplyCap];
    RawRequest(quarn::FuncRS232Read, 0, 0, reply, quarn::kReplyCap);
}

void BenchIdleCost(const Sizes& sizes)
{
    Progress("pump idle cost");
    ResetDevice();
    const HostIds self = CurrentHostIds();
    const long server = WineserverHostPid();
    const std::vector<long> before = HostThreads(self.pid);
    Exports q = LoadQuarn();
    if (!q) {
        Problems.push_back("idle cost: quarn.dll could not be loaded");
        return;
    }
    // The pump is running once the device sees its serial requests.
    const unsigned long first = SerialRequests();
    const LONGLONG deadline = TicksAfterMs(3000);
    while (SerialRequests() < first + 3 && Ticks() < deadline)
        Sleep(quarn::PumpTimerPeriod);
    std::vector<long> fresh;
    for (long tid : HostThreads(self.pid))
        if (std::find(before.begin(), before.end(), tid) == before.end())
            fresh.push_back(tid);
    // The reference pump ticks idle beside it, in its own process.
    ReferencePump reference;
    const bool haveReference = reference.Start();

    quarn::UniqueHandle lock = OpenAccessLock();
    const HANDLE l = lock.Get();
    std::vector<double> ratios, floorRatios, refRatios, pumpNs, allNs, refNs, rawNs, floorNs, serverTickNs,
        serverRawNs;
    for (int round = 0; round < sizes.rounds; ++round) {
        // A: the pumps alone, this thread asleep.
        std::map<long, long long> cpu0;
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
            const long long used = HostThreadCpuNs(self.pid, tid) - cpu0[tid];
            busiest = std::max(busiest, used);
            all += used;
        }
        // B: raw calls; C: floor calls, in this thread.
        const CpuCost raw = CpuPerCall(sizes.rawCpuCalls, RawSerialRead);
        const CpuCost floor = CpuPerCall(sizes.rawCpuCalls, [l] {
            WaitForSingleObject(l, quarn::AccessLockTimeout);
            RawSerialRead();
            SetEvent(l);
        });
        if (drains <= 0)
            continue;
        const double perTick = static_cast<double>(busiest) / drains;
        pumpNs.push_back(perTick);
        allNs.push_back(static_cast<double>(all) / drains);
        rawNs.push_back(raw.threadNs);
        floorNs.push_back(floor.threadNs);
        serverTickNs.push_back(static_cast<double>(serverUsed) / (drains + refDrains));
        serverRawNs.push_back(raw.serverNs);
        ratios.push_back(perTick / raw.threadNs);
        floorRatios.push_back(perTick / floor.threadNs);
        if (refDrains > 0) {
            refNs.push_back(static_cast<double>(refUsed) / refDrains);
            refRatios.push_back(perTick / refNs.back());
        }
    }
    reference.Stop();
    q.Free();
    if (ratios.empty() || fresh.empty()) {
        Problems.push_back("idle cost: the pump's thread or its drains were not seen");
        return;
    }
    const Spread r = SpreadOf(ratios), fr = SpreadOf(floorRatios), rr = SpreadOf(refRatios);
    AddFigure("pump_idle_cost_ratio", r.median, RangeOf(r),
              Format("pump %.0f us CPU per idle tick (all %zu threads the library started: %.0f us), raw %.0f us, "
                     "floor %.0f us, reference pump %.0f us; per floor %.3f, per reference pump %.3f (%s)",
                     Median(pumpNs) / 1000, fresh.size(), Median(allNs) / 1000, Median(rawNs) / 1000,
                     Median(floorNs) / 1000, Median(refNs) / 1000, fr.median, rr.median, RangeOf(rr).c_str()),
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
              Format("pump %.0f us, reference pump %.0f us CPU per idle tick", Median(pumpNs) / 1000,
                     Median(refNs) / 1000),
              "<= 1.05",
              "The same rounds; ratio = A per tick / the reference pump's thread's run time per drain in the same "
              "window (bench/reference_pump.cpp: one timer wait, one wait and set of the named event, one open + "
              "code-14 request + close per idle tick, in its own process).");
    Evidence.push_back(Format("Idle tick: the library's pump thread uses %.0f us of CPU, the other threads the library "
                              "started %.0f us more, the reference pump's thread %.0f us; the wineserver %.0f us per "
                              "drain. One raw open + code-14 request + close uses %.0f us in the caller and %.0f us "
                              "in the wineserver; the floor (with one wait and one set of the named event) %.0f us "
                              "in the caller.",
                              Median(pumpNs) / 1000, (Median(allNs) - Median(pumpNs)) / 1000, Median(refNs) / 1000,
                              Median(serverTickNs) / 1000, Median(rawNs) / 1000, Median(serverRawNs) / 1000,
                              Median(floorNs) / 1000));
}

void BenchLoadUnload(const Sizes& sizes)
{
    Progress("load and unload");
    ResetDevice();
    Device->Stream(kGentleRate);
    std::vector<double> loads, unloads;
    for (int round = 0; round < sizes.rounds; ++round) {
        const LONGLONG t0 = Ticks();
        HMODULE module = LoadLibraryA(quarntest::QuarnLibrary::Path(LibraryName()).c_str());
        const LONGLONG t1 = Ticks();
        if (module == nullptr) {
            Problems.push_back("load: quarn.dll could not be loaded");
            break;
        }
        RingReader ring = RingReader::Open(quarn::kRingSectionName, FILE_MAP_READ);
        if (!ring || !WaitForPublication(ring, 3000))
            Problems.push_back("load: the pump published nothing within 3 s");
        const LONGLONG t2 = Ticks();
        FreeLibrary(module);
        const LONGLONG t3 = Ticks();
        loads.push_back(Milliseconds(t0, t1));
        unloads.push_back(Milliseconds(t2, t3));
    }
    Device->Stream(0);
    const Spread l = SpreadOf(loads), u = SpreadOf(unloads);
    AddFigure("load_ms", l.median, RangeOf(l, "%.2f"), "", "<= 50",
              Format("%d rounds in one process: the time of LoadLibraryA(\"quarn.dll\"); the device streams %lu "
                     "bytes/s; between the rounds the library is unloaded again.",
                     sizes.rounds, kGentleRate));
    AddFigure("unload_ms", u.median, RangeOf(u, "%.2f"), "", "<= 50",
              "The same rounds: the time of FreeLibrary once the ring's position has moved (the pump is pumping "
              "the stream).");
}

// ---- Pump throughput and loss -----------------------------------------------------------------

// Bytes published per second over a window: from the first publication in
// it to the last, polling the position often enough never to miss a lap.
// The largest gap between publications is kept.
double PublishedRate(const RingReader& ring, int windowMs, double* largestGapMs = nullptr)
{
    if (!WaitForPublication(ring, 3000))
        return 0;
    long last = ring.Position();
    LONGLONG firstAt = 0, lastAt = 0;
    long long bytes = 0;
    double gap = 0;
    const LONGLONG end = TicksAfterMs(windowMs);
    while (Ticks() < end) {
        const long now = ring.Position();
        if (now != last) {
            const LONGLONG at = Ticks();
            if (firstAt == 0)
                firstAt = at;
            else {
                bytes += RingDistance(last, now);
                gap = std::max(gap, Milliseconds(lastAt, at));
            }
            lastAt = at;
            last = now;
        }
        Sleep(0);
    }
    if (largestGapMs)
        *largestGapMs = gap;
    return lastAt > firstAt ? bytes / Seconds(firstAt, lastAt) : 0;
}

// Full code-14 replies per second, one open and close per request, the
// device always having data.
double RawSerialReplyRate(int windowMs, long& partial)
{
    long full = 0;
    const LONGLONG start = Ticks(), end = TicksAfterMs(windowMs);
    while (Ticks() < end) {
        BYTE reply[quarn::kReplyCap];
        if (RawRequest(quarn::FuncRS232Read, 0, 0, reply, quarn::kReplyCap) == static_cast<long>(quarn::kReplyCap))
            ++full;
        else
            ++partial;
    }
    return full / Seconds(start, Ticks());
}

// A pump's published rate once it has drained for a while: open + request +
// close in a continuous loop slows down over its first few hundred
// milliseconds under Wine (see the raw figures), so every side is measured
// after the same warm-up.
double SteadyPublishedRate(const char* ringName, const Sizes& sizes)
{
    RingReader ring = RingReader::Open(ringName, FILE_MAP_READ);
    if (!ring || !WaitForPublication(ring, 3000))
        return 0;
    Sleep(sizes.throughputWarmupMs);
    return PublishedRate(ring, sizes.throughputWindowMs);
}

double BenchThroughput(const Sizes& sizes)
{
    Progress("pump throughput");
    std::vector<double> ratios, refRatios, libRates, refRates, rawRates, rawColdRates;
    long partial = 0;
    LibraryHost host;
    ReferencePump reference;
    for (int round = 0; round < sizes.rounds; ++round) {
        ResetDevice();
        Device->Stream(kFloodRate);
        double lib = 0, ref = 0;
        if (host.Start())
            lib = SteadyPublishedRate(quarn::kRingSectionName, sizes);
        host.Stop();
        // The same warm-up, then the same window.
        const double perReply = quarn::kReplyCap - quarn::kSerialHeaderLength;
        const double rawCold = RawSerialReplyRate(sizes.throughputWarmupMs, partial) * perReply;
        const double raw = RawSerialReplyRate(sizes.throughputWindowMs, partial) * perReply;
        if (reference.Start())
            ref = SteadyPublishedRate(kReferenceRingName, sizes);
        reference.Stop();
        Device->Stream(0);
        if (lib == 0 || ref == 0 || raw == 0) {
            Problems.push_back(Format("throughput round %d: a pump published nothing", round));
            continue;
        }
        libRates.push_back(lib);
        refRates.push_back(ref);
        rawRates.push_back(raw);
        rawColdRates.push_back(rawCold);
        ratios.push_back(lib / raw);
        refRatios.push_back(ref / raw);
    }
    if (partial)
        Problems.push_back(Format("throughput: %ld raw serial replies were not full", partial));
    const Spread r = SpreadOf(ratios), rr = SpreadOf(refRatios);
    AddFigure("pump_throughput_ratio", r.median, RangeOf(r),
              Format("library %.0f KB/s, reference pump %.0f KB/s (ratio %.3f, %s), 254 x raw full replies %.0f KB/s",
                     Median(libRates) / 1000, Median(refRates) / 1000, rr.median, RangeOf(rr).c_str(),
                     Median(rawRates) / 1000),
              ">= 0.95",
              Format("%d rounds, each: device reset and streaming %lu bytes/s (far above what the pump takes: the "
                     "device always has data); A: a child process loads the library; once its ring's position "
                     "moves and %d ms more have passed, the position is polled for %d ms; rate = bytes published "
                     "between the first and the last publication in the window / the time between them; B: with "
                     "no pump running, raw open + code-14 request (255 bytes of room) + close in a loop, %d ms of "
                     "warm-up then %d ms counted, 254 bytes x full replies per second; C (beside): the reference "
                     "pump measured as A; ratio = A / B.",
                     sizes.rounds, kFloodRate, sizes.throughputWarmupMs, sizes.throughputWindowMs,
                     sizes.throughputWarmupMs, sizes.throughputWindowMs));
    Evidence.push_back(Format("Raw code-14 replies in a continuous loop: %.0f KB/s over its first %d ms, %.0f KB/s "
                              "over the %d ms after that (the same loop, slowing down as it goes on).",
                              Median(rawColdRates) / 1000, sizes.throughputWarmupMs, Median(rawRates) / 1000,
                              sizes.throughputWindowMs));
    return Median(libRates);
}

// Bytes of the check pattern read in order, allowing for gaps: at a byte that
// is not the one expected, the reading resumes where the next 8 bytes read
// stand in the pattern (any 8 consecutive bytes tell their position).
std::size_t PatternBytesSeen(const std::vector<std::uint8_t>& bytes, unsigned long received, std::size_t& gaps)
{
    constexpr std::size_t kWindow = 8;
    std::size_t matched = 0, i = 0;
    unsigned long expected = 0;
    gaps = 0;
    while (i < bytes.size()) {
        if (bytes[i] == SimPatternByte(expected)) {
            ++matched, ++i, ++expected;
            continue;
        }
        ++gaps;
        if (i + kWindow > bytes.size())
            break;
        unsigned long at = expected + 1;
        for (; at + kWindow <= received; ++at) {
            std::size_t k = 0;
            while (k < kWindow && bytes[i + k] == SimPatternByte(at + k))
                ++k;
            if (k == kWindow)
                break;
        }
        if (at + kWindow > received)
            break;  // not the pattern any more
        expected = at;
    }
    return matched;
}

struct LossResult {
    unsigned long rate = 0, received = 0, dropped = 0;
    std::size_t seen = 0, matched = 0, gaps = 0;
    double largestGapMs = 0;
};

// One pump's run at a stream rate: the device reset, the pump started, the
// pattern streamed for the given time, the ring read every millisecond until
// the device has nothing waiting.
template <typename Pump>
LossResult StreamThroughPump(Pump& pump, const char* ringName, unsigned long rate, int seconds)
{
    LossResult result;
    result.rate = rate;
    ResetDevice();
    if (!pump.Start()) {
        pump.Stop();
        Problems.push_back("loss: a pump did not start");
        return result;
    }
    RingReader ring = RingReader::Open(ringName, FILE_MAP_READ);
    if (!ring) {
        pump.Stop();
        Problems.push_back("loss: no ring");
        return result;
    }
    const unsigned long first = SerialRequests();
    const LONGLONG ready = TicksAfterMs(3000);
    while (SerialRequests() < first + 3 && Ticks() < ready)
        Sleep(quarn::PumpTimerPeriod);

    std::vector<std::uint8_t> bytes;
    long last = ring.Position();
    LONGLONG lastAt = Ticks(), quietSince = 0;
    Device->Stream(rate, seconds);
    const LONGLONG deadline = TicksAfterMs(seconds * 1000.0 + 5000);
    while (Ticks() < deadline) {
        const long now = ring.Position();
        if (now != last) {
            const LONGLONG at = Ticks();
            if (!bytes.empty())
                result.largestGapMs = std::max(result.largestGapMs, Milliseconds(lastAt, at));
            lastAt = at;
            for (; last != now; last = (last + 1) % quarn::RingSize)
                bytes.push_back(ring.Data()[last]);
        }
        const auto stats = Device->Stats();
        if (stats && stats->stream_rate == 0 && stats->waiting == 0) {
            if (quietSince == 0)
                quietSince = Ticks();
            else if (Milliseconds(quietSince, Ticks()) > 5 * quarn::PumpTimerPeriod)
                break;
        }
        Sleep(1);
    }
    pump.Stop();
    const auto stats = Device->Stats();
    result.received = stats ? stats->received : 0;
    result.dropped = stats ? stats->dropped : 0;
    result.seen = bytes.size();
    result.matched = PatternBytesSeen(bytes, result.received, result.gaps);
    return result;
}

void BenchLoss(const Sizes& sizes, double sustainedRate)
{
    Progress("pump loss");
    // Just below the measured throughput; lower while the device still
    // drops bytes (the pump did not keep up there).
    LossResult lib, ref;
    unsigned long rate = static_cast<unsigned long>(sustainedRate * 0.95);
    for (int attempt = 0; attempt < 3 && rate > 0; ++attempt) {
        LibraryHost host;
        lib = StreamThroughPump(host, quarn::kRingSectionName, rate, sizes.lossSeconds);
        if (lib.dropped == 0)
            break;
        rate = rate * 9 / 10;
    }
    ReferencePump reference;
    ref = StreamThroughPump(reference, kReferenceRingName, lib.rate, sizes.lossSeconds);
    const long long lost = static_cast<long long>(lib.received) - static_cast<long long>(lib.matched);
    const long long refLost = static_cast<long long>(ref.received) - static_cast<long long>(ref.matched);
    AddFigure("pump_lost_bytes", static_cast<double>(lost), "",
              Format("at %lu bytes/s for %d s: device received %lu, dropped %lu; the reader saw %zu in %zu pieces, "
                     "largest gap between publications %.1f ms; the reference pump at the same rate lost %lld "
                     "(dropped %lu, largest gap %.1f ms)",
                     lib.rate, sizes.lossSeconds, lib.received, lib.dropped, lib.matched, lib.gaps + 1,
                     lib.largestGapMs, refLost, ref.dropped, ref.largestGapMs),
              "0",
              Format("A child process loads the library; the device streams the check pattern for %d s at 95%% of "
                     "the median library throughput above (lowered by 10%% and tried again, at most 3 times, while "
                     "the device drops bytes); this process reads the ring every millisecond from the position "
                     "before the stream until the device has nothing waiting; lost = bytes the device received - "
                     "bytes read that are the pattern's, in order (a gap is skipped by finding the position of the "
                     "next 8 bytes read). Beside: the reference pump at the rate of the last run.",
                     sizes.lossSeconds));
    if (lib.dropped > 0)
        Evidence.push_back(Format("Loss: the device's buffer holds %lu bytes, %.0f ms of the stream at %lu bytes/s; "
                                  "it dropped bytes when the library's publications paused for up to %.1f ms (the "
                                  "reference pump's for up to %.1f ms).",
                                  16384UL, 16384.0 * 1000 / lib.rate, lib.rate, lib.largestGapMs,
                                  ref.largestGapMs));
}

// ---- Latency: byte enters the device -> its position is published ----------------------------

// One sample per fed byte: a delay uniform over a pump period after the last
// publication (so that the feeds fall at random phases of the tick), the
// time before the feed, then a tight poll of the position.
std::vector<double> LatencySamples(const RingReader& ring, int samples, std::mt19937& random, int& timeouts)
{
    std::uniform_real_distribution<double> phase(0.0, quarn::PumpTimerPeriod);
    std::vector<double> ms;
    const std::uint8_t byte = 0xA5;
    for (int i = 0; i < samples + 2; ++i) {
        const LONGLONG start = TicksAfterMs(phase(random));
        while (Ticks() < start) {
        }
        const long before = ring.Position();
        const LONGLONG fed = Ticks();
        Device->Feed(std::span(&byte, 1));
        const LONGLONG deadline = TicksAfterMs(500);
        bool published = false;
        while (!(published = ring.Position() != before) && Ticks() < deadline) {
        }
        const LONGLONG seen = Ticks();
        if (!published) {
            ++timeouts;
            continue;
        }
        if (i >= 2)  // the first two settle the pump in
            ms.push_back(Milliseconds(fed, seen));
    }
    return ms;
}

struct LatencyResult {
    std::vector<double> library, reference;
};

LatencyResult BenchLatency(const Sizes& sizes)
{
    Progress("pump latency");
    LatencyResult all;
    std::vector<double> ratios;
    std::mt19937 random(20240609);
    int timeouts = 0;
    std::vector<long> tickGaps(kTickGapBins, 0);
    LibraryHost host;
    ReferencePump reference;
    for (int round = 0; round < sizes.rounds; ++round) {
        ResetDevice();
        std::vector<double> lib, ref;
        if (host.Start()) {
            RingReader ring = RingReader::Open(quarn::kRingSectionName, FILE_MAP_READ);
            if (ring)
                lib = LatencySamples(ring, sizes.latencySamplesPerRound, random, timeouts);
        }
        host.Stop();
        if (reference.Start()) {
            RingReader ring = RingReader::Open(kReferenceRingName, FILE_MAP_READ);
            if (ring)
                ref = LatencySamples(ring, sizes.latencySamplesPerRound, random, timeouts);
        }
        reference.Stop();
        if (reference.infoView)
            for (int bin = 0; bin < kTickGapBins; ++bin)
                tickGaps[bin] += reference.Info().tickGaps[bin];
        if (lib.empty() || ref.empty())
            continue;
        ratios.push_back(Percentile(lib, 99) / Percentile(ref, 99));
        all.library.insert(all.library.end(), lib.begin(), lib.end());
        all.reference.insert(all.reference.end(), ref.begin(), ref.end());
    }
    if (timeouts)
        Problems.push_back(Format("latency: %d fed bytes were not published within 500 ms", timeouts));
    const Spread r = SpreadOf(ratios);
    const std::string samples = Format("%zu samples each", all.library.size());
    AddFigure("pump_latency_p99_ratio", r.median, RangeOf(r),
              Format("library p50 %.2f ms, p99 %.2f ms; reference pump p50 %.2f ms, p99 %.2f ms (%s)",
                     Percentile(all.library, 50), Percentile(all.library, 99), Percentile(all.reference, 50),
                     Percentile(all.reference, 99), samples.c_str()),
              "<= 1.05",
              Format("%d rounds, each: device reset, A: a child process loads the library; %d samples: wait a "
                     "uniformly random 0 to 10 ms after the last publication, read the performance counter, feed "
                     "one byte through the control channel, poll the ring's position in a tight loop until it "
                     "moves, read the counter again; B: the same with the reference pump (its own ring); "
                     "ratio = 99th percentile of A / of B, per round.",
                     sizes.rounds, sizes.latencySamplesPerRound));
    AddFigure("pump_latency_p99_ms", Percentile(all.library, 99), "",
              Format("p50 %.2f ms; pump period %u ms", Percentile(all.library, 50), quarn::PumpTimerPeriod), "<= 12",
              "The 99th percentile of all samples of A above, pooled over the rounds (" + samples + ").");
    // The reference pump's timer: how evenly its ticks came.
    long ticks = 0, counted = 0;
    for (long n : tickGaps)
        ticks += n;
    double p50 = 0, p99 = 0;
    for (int bin = 0; bin < kTickGapBins && ticks > 0; ++bin) {
        counted += tickGaps[bin];
        if (p50 == 0 && counted * 2 >= ticks)
            p50 = (bin + 1) * kTickGapBinMs;
        if (p99 == 0 && counted * 100 >= ticks * 99)
            p99 = (bin + 1) * kTickGapBinMs;
    }
    Evidence.push_back(Format("Latency: the reference pump's periodic timer gave %ld gaps between ticks during the "
                              "latency rounds, at most %.1f ms for half of them and at most %.1f ms for 99%% (bins "
                              "of %.1f ms); a byte that arrives just after a drain waits one gap plus the next "
                              "drain.",
                              ticks, p50, p99, kTickGapBinMs));
    return all;
}

// ---- Process end ------------------------------------------------------------------------------

void BenchExit(const Sizes& sizes)
{
    Progress("process end");
    ResetDevice();
    Device->Stream(kGentleRate);
    quarn::UniqueHandle section(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONGLONG), kExitStampName));
    quarn::UniqueView<void> view(MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, sizeof(LONGLONG)));
    auto* stamp = static_cast<volatile LONGLONG*>(view.Get());
    std::vector<double> extras, with, without;
    const auto exitMs = [&](const char* mode) -> double {
        *stamp = 0;
        auto child = StartChild("quarn_bench.exe", {"--exit-child", mode});
        if (!child)
            return -1;
        if (WaitForSingleObject(child->Handle(), 15000) != WAIT_OBJECT_0) {
            WaitOrKill(*child, 0);
            return -1;
        }
        const LONGLONG ended = Ticks();
        return *stamp != 0 ? Milliseconds(*stamp, ended) : -1;
    };
    for (int round = 0; round < sizes.rounds; ++round) {
        const double a = exitMs("lib"), b = exitMs("none");
        if (a < 0 || b < 0) {
            Problems.push_back(Format("exit round %d: a child did not end as expected", round));
            continue;
        }
        with.push_back(a);
        without.push_back(b);
        extras.push_back(a - b);
    }
    Device->Stream(0);
    const Spread e = SpreadOf(extras);
    AddFigure("exit_extra_ms", e.median, RangeOf(e, "%.2f"),
              Format("with the library %.2f ms, without %.2f ms", Median(with), Median(without)), "<= 50",
              Format("%d rounds, each: A: a child process loads the library, waits until the ring's position moves "
                     "(the device streams %lu bytes/s), stores the performance counter in a shared section and "
                     "returns from main; B: the same child without loading the library; each time = from the "
                     "stored counter to the moment this process's wait on the child's handle returns; figure = A - "
                     "B per round.",
                     sizes.rounds, kGentleRate));
}

// ---- Contention ------------------------------------------------------------------------------

// Calls per second of `processes` children of `threads` threads each.
double ContendedRate(const char* mode, int processes, int threads, int windowMs)
{
    quarn::UniqueHandle go = ManualEvent(kGoName);
    quarn::UniqueHandle ready(CreateSemaphoreA(nullptr, 0, 64, kChildReadyName));
    ResetEvent(go.Get());
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < processes; ++i) {
        auto child = StartChild("quarn_bench.exe",
                                {"--contend", mode, std::to_string(threads), std::to_string(windowMs)});
        if (child)
            children.push_back(std::move(child));
    }
    int readyCount = 0;
    while (readyCount < static_cast<int>(children.size()) && WaitForSingleObject(ready.Get(), 10000) == WAIT_OBJECT_0)
        ++readyCount;
    Sleep(5 * quarn::PumpTimerPeriod);  // the pumps settle: one owns the ring
    SetEvent(go.Get());
    double calls = 0;
    for (auto& child : children) {
        const auto code = WaitOrKill(*child, windowMs + 20000);
        if (code)
            calls += *code;
    }
    if (readyCount != processes)
        return 0;
    return calls / (windowMs / 1000.0);
}

void BenchContention(const Sizes& sizes)
{
    Progress("contention");
    ResetDevice();
    std::vector<double> ratios, floorRatios, alone, crowd, floorAlone, floorCrowd;
    ReferencePump reference;
    for (int round = 0; round < sizes.rounds; ++round) {
        const double a = ContendedRate("lib", 1, 1, sizes.contentionWindowMs);
        const double b = ContendedRate("lib", 4, 4, sizes.contentionWindowMs);
        // The floor's calls beside the reference pump, as the library's
        // beside its own pump.
        double fa = 0, fb = 0;
        if (reference.Start()) {
            fa = ContendedRate("floor", 1, 1, sizes.contentionWindowMs);
            fb = ContendedRate("floor", 4, 4, sizes.contentionWindowMs);
        }
        reference.Stop();
        if (a == 0 || b == 0 || fa == 0 || fb == 0) {
            Problems.push_back(Format("contention round %d: a child did not run", round));
            continue;
        }
        alone.push_back(a);
        crowd.push_back(b);
        floorAlone.push_back(fa);
        floorCrowd.push_back(fb);
        ratios.push_back(b / a);
        floorRatios.push_back(fb / fa);
    }
    const Spread r = SpreadOf(ratios), fr = SpreadOf(floorRatios);
    AddFigure("contention_ratio", r.median, RangeOf(r),
              Format("4x4: %.0f calls/s, alone: %.0f calls/s; floor without the library: 4x4 %.0f, alone %.0f "
                     "calls/s, ratio %.3f (%s)",
                     Median(crowd), Median(alone), Median(floorCrowd), Median(floorAlone), fr.median,
                     RangeOf(fr).c_str()),
              ">= 0.9",
              Format("%d rounds, each: A: 4 child processes x 4 threads, each loading the library (one pump owns "
                     "the ring and runs; the device idle) and calling DoEEPROMRead2 and DoGetInDataPorts in turn "
                     "for %d ms after a shared start event, successful calls per second of all; B: the same with 1 "
                     "process x 1 thread; ratio = A / B. Beside: the same with the floor's calls (wait on the "
                     "named event, raw request, set) and the reference pump running instead of the library.",
                     sizes.rounds, sizes.contentionWindowMs));
}

// ---- Calls beside a stream ---------------------------------------------------------------------

// The mean time of the export calls that a host makes most (DoEEPROMRead2
// and DoGetInDataPorts in turn) over a window, in microseconds.
double MeanCallUs(const Exports& q, int windowMs, int& failures)
{
    long calls = 0;
    const LONGLONG start = Ticks(), end = TicksAfterMs(windowMs);
    while (Ticks() < end) {
        failures += calls % 2 ? LibraryPorts(q) : LibraryRead(q);
        ++calls;
    }
    return calls ? Seconds(start, Ticks()) * 1e6 / calls : 0;
}

void BenchStreaming(const Sizes& sizes)
{
    Progress("calls beside a stream");
    ResetDevice();
    Exports q = LoadQuarn();
    if (!q) {
        Problems.push_back("streaming: quarn.dll could not be loaded");
        return;
    }
    // This process's pump owns the ring: the only one.
    RingReader ring = RingReader::Open(quarn::kRingSectionName, FILE_MAP_READ);
    const unsigned long rates[] = {0, kSlowRate, kBaudRate};
    std::vector<double> ratios, slowRatios, idleUs, slowUs, baudUs, requestsPerS, idleRequestsPerS;
    int failures = 0;
    MeanCallUs(q, sizes.streamingWindowMs, failures);  // warm-up: the first calls after a load cost more
    for (int round = 0; round < sizes.rounds; ++round) {
        double us[3] = {0, 0, 0}, perS[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            const int which = (k + round) % 3;  // the order turns each round
            Device->Stream(rates[which]);
            Sleep(300);  // the stream and the pump settle
            const unsigned long requests0 = SerialRequests();
            const LONGLONG t0 = Ticks();
            us[which] = MeanCallUs(q, sizes.streamingWindowMs, failures);
            perS[which] = (SerialRequests() - requests0) / Seconds(t0, Ticks());
        }
        Device->Stream(0);
        if (us[0] <= 0)
            continue;
        idleUs.push_back(us[0]);
        slowUs.push_back(us[1]);
        baudUs.push_back(us[2]);
        ratios.push_back(us[2] / us[0]);
        slowRatios.push_back(us[1] / us[0]);
        requestsPerS.push_back(perS[2]);
        idleRequestsPerS.push_back(perS[0]);
    }
    const auto stats = Device->Stats();
    q.Free();
    if (failures)
        Problems.push_back(Format("streaming: %d calls failed", failures));
    if (!ring)
        Problems.push_back("streaming: the library's ring was not there");
    const Spread r = SpreadOf(ratios), sr = SpreadOf(slowRatios), pr = SpreadOf(requestsPerS);
    const std::string method = Format(
        "%d rounds after one window of warm-up, each: the library loaded in the benchmark's process (its pump owns the ring); the device idle, "
        "streaming %lu and %lu bytes/s in turn (the order turning each round), 300 ms to settle, then DoEEPROMRead2 "
        "and DoGetInDataPorts in turn for %d ms: the mean call time, and the code-14 requests the device counted "
        "in that window per second",
        sizes.rounds, kSlowRate, kBaudRate, sizes.streamingWindowMs);
    AddFigure("export_streaming_ratio", r.median, RangeOf(r),
              Format("idle %.0f us, %lu B/s %.0f us (ratio %.3f, %s), %lu B/s %.0f us per call", Median(idleUs),
                     kSlowRate, Median(slowUs), sr.median, RangeOf(sr).c_str(), kBaudRate, Median(baudUs)),
              "<= 1.5", method + Format("; ratio = mean call time at %lu bytes/s / idle.", kBaudRate));
    AddFigure("pump_requests_per_s_streaming", pr.median, RangeOf(pr, "%.0f"),
              Format("idle %.0f per second; device dropped %lu in all", Median(idleRequestsPerS),
                     stats ? stats->dropped : 0UL),
              "<= 120", method + Format("; figure = serial requests per second at %lu bytes/s.", kBaudRate));
}

// ---- Calls beside an overload --------------------------------------------------------------------

// What an overload child tells: every call's time, in microseconds.
constexpr int kOverloadSamplesMost = 65536;
struct OverloadResult {
    long count;
    long failures;
    float us[kOverloadSamplesMost];
};

struct OverloadArgs {
    const Exports* q;
    HANDLE go;
    int windowMs;
    std::vector<float> us;
    long failures = 0;
};

DWORD WINAPI OverloadThread(LPVOID argument)
{
    auto& args = *static_cast<OverloadArgs*>(argument);
    WaitForSingleObject(args.go, INFINITE);
    const LONGLONG end = TicksAfterMs(args.windowMs);
    for (int i = 0; Ticks() < end; ++i) {
        const LONGLONG start = Ticks();
        args.failures += i % 2 ? LibraryPorts(*args.q) : LibraryRead(*args.q);
        args.us.push_back(static_cast<float>(Seconds(start, Ticks()) * 1e6));
    }
    return 0;
}

// The child: loads library, waits for the go, times the calls of its
// threads, writes them into the result section.
int RunOverloadChild(const std::string& library, int threads, int windowMs)
{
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
    std::vector<OverloadArgs> args(threads, OverloadArgs{&q, go.Get(), windowMs, {}});
    std::vector<quarn::UniqueHandle> handles;
    for (auto& a : args)
        handles.emplace_back(CreateThread(nullptr, 0, OverloadThread, &a, 0, nullptr));
    ReleaseSemaphore(ready.Get(), 1, nullptr);
    auto* result = static_cast<OverloadResult*>(view.Get());
    result->count = 0;
    result->failures = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        WaitForSingleObject(handles[i].Get(), INFINITE);
        result->failures += args[i].failures;
        for (float us : args[i].us)
            if (result->count < kOverloadSamplesMost)
                result->us[result->count++] = us;
    }
    // Stopped before the process ends: a pump inside a request when the
    // process exits can keep the exit from finishing under Wine.
    q.Free();
    return 0;
}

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
    quarn::UniqueHandle ready(CreateSemaphoreA(nullptr, 0, 64, kChildReadyName));
    quarn::UniqueHandle section(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                   sizeof(OverloadResult), kOverloadResultName));
    quarn::UniqueView<void> view(section ? MapViewOfFile(section.Get(), FILE_MAP_READ, 0, 0, sizeof(OverloadResult))
                                         : nullptr);
    if (!view)
        return false;
    ResetEvent(go.Get());
    ResetDevice();
    Device->Stream(kOverloadRate);
    auto child = StartChild("quarn_bench.exe", {"--overload-child", library, std::to_string(threads),
                                                std::to_string(sizes.overloadWindowMs)});
    if (!child || WaitForSingleObject(ready.Get(), 10000) != WAIT_OBJECT_0) {
        Device->Stream(0);
        return false;
    }
    RingReader ring = RingReader::Open(quarn::kRingSectionName, FILE_MAP_READ);
    // The device's buffer fills: from then on every reply is full.
    Sleep(500);
    const auto before = Device->Stats();
    SetEvent(go.Get());
    const double carried = ring ? PublishedRate(ring, sizes.overloadWindowMs) : 0;
    const auto code = WaitOrKill(*child, sizes.overloadWindowMs + 20000);
    const auto after = Device->Stats();
    Device->Stream(0);
    if (!code || *code != 0)
        return false;
    const auto* result = static_cast<const OverloadResult*>(view.Get());
    for (long i = 0; i < result->count; ++i)
        into.ms.push_back(result->us[i] / 1000.0);
    into.failures += result->failures;
    into.carriedBytesPerS += carried / sizes.rounds;
    if (before && after)
        into.dropped += after->dropped - before->dropped;
    return true;
}

void BenchOverload(const Sizes& sizes, const std::vector<std::string>& sliceLibraries)
{
    Progress("calls beside an overload");
    std::vector<std::string> libraries = {LibraryName()};
    for (const std::string& l : sliceLibraries)
        if (l != libraries.front())
            libraries.push_back(l);
    const int threadCounts[] = {1, 4};
    // [library][threads]
    std::vector<std::array<OverloadRun, 2>> runs(libraries.size());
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
            const std::string beside =
                Format("%s: mean %.2f ms, p90 %.2f ms, most %.1f ms over %zu calls; the pump carried %.0f KB/s, "
                       "the device dropped %lu",
                       libraries[which].c_str(), run.ms.empty() ? 0.0 : std::accumulate(run.ms.begin(), run.ms.end(), 0.0) / run.ms.size(),
                       Percentile(run.ms, 90), Percentile(run.ms, 100), run.ms.size(), run.carriedBytesPerS / 1000,
                       run.dropped);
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

// What the lock's holder record ("KelvorinDLLEventHolderRecord", 32-bit
// words: version, tickets issued, ticket, process id, thread id, creation
// time) names now, for the report of a long stall.
std::string HolderRecordText()
{
    quarn::UniqueHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, quarn::kHolderRecordName));
    quarn::UniqueView<void> view(mapping ? MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 28) : nullptr);
    if (!view)
        return "no holder record";
    const auto* words = static_cast<const volatile LONG*>(view.Get());
    return Format("the holder record: version %ld, %ld tickets issued, ticket %ld, process %lu, thread %lu", words[0],
                  words[1], words[2], static_cast<unsigned long>(words[3]), static_cast<unsigned long>(words[4]));
}

void BenchOwnerKill(const Sizes& sizes)
{
    Progress("owner kills");
    ResetDevice();
    Device->Stream(kBaudRate);
    quarn::UniqueHandle ready = ManualEvent(kHostReadyName);
    quarn::UniqueHandle stop = ManualEvent(kHostStopName);
    ResetEvent(stop.Get());
    const auto startHost = [&]() -> std::unique_ptr<ChildProcess> {
        ResetEvent(ready.Get());
        auto child = StartChild("quarn_bench.exe", {"--host"});
        if (!child || WaitForSingleObject(ready.Get(), 10000) != WAIT_OBJECT_0)
            return nullptr;
        return child;
    };
    std::mt19937 random(20261219);
    std::uniform_int_distribution<int> pause(300, 1000);
    std::vector<double> stalls;
    constexpr DWORD kStallBoundMs = 30000;
    constexpr DWORD kLongStallMs = 1000;
    int unmoved = 0;
    auto owner = startHost();
    RingReader ring = RingReader::Open(quarn::kRingSectionName, FILE_MAP_READ);
    if (!owner || !ring || !WaitForPublication(ring, 3000)) {
        Problems.push_back("owner kill: the first owner did not publish");
        SetEvent(stop.Get());
        Device->Stream(0);
        return;
    }
    const auto stats0 = Device->Stats();
    for (int round = 0; round < sizes.ownerKills; ++round) {
        auto standby = startHost();
        if (!standby) {
            Problems.push_back(Format("owner kill round %d: no standby host", round));
            break;
        }
        Sleep(pause(random));
        const long before = ring.Position();
        TerminateProcess(owner->Handle(), 9);
        const LONGLONG killed = Ticks();
        WaitForSingleObject(owner->Handle(), 5000);
        const long atKill = ring.Position();
        // The stall: from the kill to the ring's first move after it (a
        // move by the killed pump's last reply, seen late, is not counted).
        const LONGLONG deadline = TicksAfterMs(kStallBoundMs);
        const LONGLONG lookAt = TicksAfterMs(kLongStallMs);
        bool looked = false;
        while (ring.Position() == atKill && Ticks() < deadline) {
            if (!looked && Ticks() >= lookAt) {
                // A long stall: what the lock's holder record says then.
                looked = true;
                Problems.push_back(Format("owner kill round %d: the ring stood over %lu ms after the kill of process "
                                          "%lu; %s", round, kLongStallMs, GetProcessId(owner->Handle()),
                                          HolderRecordText().c_str()));
            }
            Sleep(1);
        }
        if (ring.Position() == atKill)
            ++unmoved;
        stalls.push_back(Milliseconds(killed, Ticks()));
        (void)before;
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

// ---- The report -------------------------------------------------------------------------------

std::string Cdf(const std::vector<double>& samples, double xMax, double width, double height, double left,
                double top)
{
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    std::string points;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const double x = left + std::min(sorted[i], xMax) / xMax * width;
        const double y = top + height - (i + 1.0) / sorted.size() * height;
        points += Format("%.1f,%.1f ", x, y);
    }
    return points;
}

void WriteSvg(const std::string& path, const LatencyResult& latency)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        Problems.push_back("cannot write " + path);
        return;
    }
    const double left = 60, top = 30, width = 560, height = 300;
    double xMax = std::max(Percentile(latency.library, 100), Percentile(latency.reference, 100));
    xMax = std::max(5.0, std::ceil(xMax / 5) * 5);
    std::fprintf(file,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"680\" height=\"390\" font-family=\"sans-serif\" "
                 "font-size=\"12\">\n<rect width=\"680\" height=\"390\" fill=\"white\"/>\n"
                 "<text x=\"340\" y=\"18\" text-anchor=\"middle\">Byte enters the device -&gt; its position is "
                 "published: cumulative share of samples</text>\n");
    for (double x = 0; x <= xMax + 1e-9; x += 5) {
        const double px = left + x / xMax * width;
        std::fprintf(file,
                     "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n"
                     "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.0f</text>\n",
                     px, top, px, top + height, px, top + height + 15, x);
    }
    for (int i = 0; i <= 4; ++i) {
        const double py = top + height - i / 4.0 * height;
        std::fprintf(file,
                     "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n"
                     "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.2f</text>\n",
                     left, py, left + width, py, left - 5, py + 4, i / 4.0);
    }
    std::fprintf(file, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">ms</text>\n", left + width / 2,
                 top + height + 32);
    std::fprintf(file, "<polyline fill=\"none\" stroke=\"#c0392b\" stroke-width=\"1.5\" points=\"%s\"/>\n",
                 Cdf(latency.library, xMax, width, height, left, top).c_str());
    std::fprintf(file, "<polyline fill=\"none\" stroke=\"#2471a3\" stroke-width=\"1.5\" points=\"%s\"/>\n",
                 Cdf(latency.reference, xMax, width, height, left, top).c_str());
    std::fprintf(file,
                 "<text x=\"%.1f\" y=\"%.1f\" fill=\"#c0392b\">library's pump (%zu samples)</text>\n"
                 "<text x=\"%.1f\" y=\"%.1f\" fill=\"#2471a3\">reference pump (%zu samples)</text>\n</svg>\n",
                 left + 10, top + 15, latency.library.size(), left + 10, top + 30, latency.reference.size());
    std::fclose(file);
}

std::string ReadText(const std::string& path)
{
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
            text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

void WriteMarkdown(const std::string& path, const std::string& svgName, const std::string& findings, double seconds)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        Problems.push_back("cannot write " + path);
        return;
    }
    std::fprintf(file,
                 "# Benchmarks\n\n"
                 "Written by `./run bench` (`bench/quarn_bench.cpp`, `bench/reference_pump.cpp`) against the "
                 "simulated device, in %.0f s. Every timing is a ratio of two measurements interleaved in the same "
                 "run, in rounds (A B A B ...); a figure is the median of its rounds, the range beside it their "
                 "smallest and largest. Absolute times vary from run to run under Wine; only the ratios are meant "
                 "to be compared. No figure is a pass/fail test: the targets are what we aim for.\n\n"
                 "| figure | value | range over rounds | beside | target |\n|---|---|---|---|---|\n",
                 seconds);
    for (const Figure& f : Figures)
        std::fprintf(file, "| `%s` | %.4g | %s | %s | %s |\n", f.name.c_str(), f.value, f.range.c_str(),
                     f.beside.c_str(), f.target.c_str());
    std::fprintf(file, "\n## Method\n\n");
    for (const Figure& f : Figures)
        std::fprintf(file, "- `%s`: %s\n", f.name.c_str(), f.method.c_str());
    std::fprintf(file, "\n## Where the time goes (measured in this run)\n\n");
    for (const std::string& e : Evidence)
        std::fprintf(file, "- %s\n", e.c_str());
    if (!Problems.empty()) {
        std::fprintf(file, "\n## Problems in this run\n\n");
        for (const std::string& p : Problems)
            std::fprintf(file, "- %s\n", p.c_str());
    }
    std::fprintf(file,
                 "\n## Latency distribution\n\n![Cumulative distribution of the arrival-to-publication latency of "
                 "the library's pump and the reference pump](%s)\n",
                 svgName.c_str());
    if (!findings.empty())
        std::fprintf(file, "\n%s", findings.c_str());
    std::fclose(file);
}

// ---- Child modes ------------------------------------------------------------------------------

int RunHost()
{
    quarn::UniqueHandle ready(OpenEventA(EVENT_MODIFY_STATE, FALSE, kHostReadyName));
    quarn::UniqueHandle stop(OpenEventA(SYNCHRONIZE, FALSE, kHostStopName));
    if (!ready || !stop)
        return 2;
    Exports q = LoadQuarn();
    if (!q)
        return 3;
    SetEvent(ready.Get());
    WaitForSingleObject(stop.Get(), INFINITE);
    q.Free();
    return 0;
}

struct ContendArgs {
    const Exports* library;  // null: the floor
    HANDLE lock;
    HANDLE go;
    int windowMs;
    long calls = 0;
};

DWORD WINAPI ContendThread(LPVOID argument)
{
    auto& args = *static_cast<ContendArgs*>(argument);
    WaitForSingleObject(args.go, INFINITE);
    const LONGLONG end = TicksAfterMs(args.windowMs);
    for (int i = 0; Ticks() < end; ++i) {
        int failed;
        if (args.library)
            failed = i % 2 ? LibraryPorts(*args.library) : LibraryRead(*args.library);
        else
            failed = Floor(args.lock, i % 2 ? RawPorts : RawRead);
        args.calls += failed ? 0 : 1;
    }
    return 0;
}

int RunContend(const std::string& mode, int threads, int windowMs)
{
    quarn::UniqueHandle go(OpenEventA(SYNCHRONIZE, FALSE, kGoName));
    quarn::UniqueHandle ready(OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, kChildReadyName));
    quarn::UniqueHandle lock = OpenAccessLock();
    if (!go || !ready)
        return 0;
    Exports q;
    if (mode == "lib") {
        q = LoadQuarn();
        if (!q)
            return 0;
    }
    std::vector<ContendArgs> args(threads, ContendArgs{mode == "lib" ? &q : nullptr, lock.Get(), go.Get(), windowMs});
    std::vector<quarn::UniqueHandle> handles;
    for (auto& a : args)
        handles.emplace_back(CreateThread(nullptr, 0, ContendThread, &a, 0, nullptr));
    ReleaseSemaphore(ready.Get(), 1, nullptr);
    long calls = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        WaitForSingleObject(handles[i].Get(), INFINITE);
        calls += args[i].calls;
    }
    q.Free();
    return static_cast<int>(calls);
}

int RunExitChild(const std::string& mode)
{
    quarn::UniqueHandle section(OpenFileMappingA(FILE_MAP_WRITE, FALSE, kExitStampName));
    quarn::UniqueView<void> view(section ? MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, sizeof(LONGLONG)) : nullptr);
    if (!view)
        return 2;
    if (mode == "lib") {
        Exports q = LoadQuarn();
        if (!q)
            return 3;
        q.library->Release();  // stays loaded: the process ends with it pumping
        RingReader ring = RingReader::Open(quarn::kRingSectionName, FILE_MAP_READ);
        if (!ring || !WaitForPublication(ring, 3000))
            return 4;
    }
    *static_cast<volatile LONGLONG*>(view.Get()) = Ticks();
    return 0;  // the library stays loaded: the process ends with it pumping
}

std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        if (comma > from)
            items.push_back(text.substr(from, comma - from));
        from = comma + 1;
    }
    return items;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--host")
        return RunHost();
    if (args.size() == 4 && args[0] == "--contend")
        return RunContend(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    if (args.size() == 2 && args[0] == "--exit-child")
        return RunExitChild(args[1]);
    if (args.size() == 4 && args[0] == "--overload-child")
        return RunOverloadChild(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));

    Sizes sizes;
    std::vector<std::string> sliceLibraries, only;
    int ownerKills = 0;
    std::string out = "BENCHMARKS.md", svg = "bench/pump_latency.svg", svgLink = "bench/pump_latency.svg", findings;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--quick")
            sizes = QuickSizes();
        else if (args[i] == "--out" && i + 1 < args.size())
            out = args[++i];
        else if (args[i] == "--svg" && i + 1 < args.size())
            svg = args[++i];
        else if (args[i] == "--svg-link" && i + 1 < args.size())
            svgLink = args[++i];
        else if (args[i] == "--findings" && i + 1 < args.size())
            findings = args[++i];
        else if (args[i] == "--library" && i + 1 < args.size())
            SetEnvironmentVariableA(kLibraryVariable, args[++i].c_str());  // the children load it too
        else if (args[i] == "--slice-libraries" && i + 1 < args.size())
            sliceLibraries = SplitList(args[++i]);
        else if (args[i] == "--only" && i + 1 < args.size())
            only = SplitList(args[++i]);
        else if (args[i] == "--owner-kills" && i + 1 < args.size())
            ownerKills = std::atoi(args[++i].c_str());
        else {
            std::fprintf(stderr,
                         "usage: quarn_bench [--quick] [--out FILE.md] [--svg FILE.svg] [--svg-link REF] "
                         "[--findings FILE.md] [--library NAME.dll] [--slice-libraries A.dll,B.dll] "
                         "[--only GROUP,...]\n");
            return 2;
        }
    }
    if (ownerKills > 0)
        sizes.ownerKills = ownerKills;
    Device = quarnsim::SimControl::Open();
    if (!Device) {
        std::fprintf(stderr, "quarn_bench: the simulated device does not run\n");
        return 1;
    }
    const LONGLONG start = RunStart = Ticks();
    const auto wanted = [&](const char* group) {
        return only.empty() || std::find(only.begin(), only.end(), group) != only.end();
    };
    if (wanted("exports"))
        BenchExports(sizes);
    if (wanted("idle"))
        BenchIdleCost(sizes);
    if (wanted("load"))
        BenchLoadUnload(sizes);
    if (wanted("throughput") || wanted("loss")) {
        const double throughput = BenchThroughput(sizes);
        if (wanted("loss"))
            BenchLoss(sizes, throughput);
    }
    LatencyResult latency;
    if (wanted("latency"))
        latency = BenchLatency(sizes);
    if (wanted("exit"))
        BenchExit(sizes);
    if (wanted("contention"))
        BenchContention(sizes);
    if (wanted("streaming"))
        BenchStreaming(sizes);
    if (wanted("overload"))
        BenchOverload(sizes, sliceLibraries);
    if (wanted("owner-kill"))
        BenchOwnerKill(sizes);
    ResetDevice();
    Progress("done");

    if (!latency.library.empty())
        WriteSvg(svg, latency);
    WriteMarkdown(out, svgLink, findings.empty() ? "" : ReadText(findings), Seconds(start, Ticks()));
    for (const std::string& p : Problems)
        std::fprintf(stderr, "[bench] problem: %s\n", p.c_str());
    return 0;
}
