// What the benchmark's groups of figures share: the names of its objects,
// the sizes of a run, its child processes, the library as a host loads it,
// the calls that the groups time, the figures and the report's lists, and
// the library host and the reference pump that several groups start.
#pragma once

#include "bench/bench_common.h"
#include "sim/client/sim_control.h"
#include "tests/support/child_process.h"
#include "tests/support/quarn_exports.h"
#include "tests/support/windows.h"

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarnbench {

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

inline Sizes QuickSizes()
{
    return {2, 20, 200, 30, 200, 100, 1, 20, 200, 200, 300, 2};
}

// ---- Child processes ------------------------------------------------------------------

using quarntest::ChildProcess;

// A child of this benchmark: one of its programs beside it, with the
// benchmark's own standard handles.
inline std::unique_ptr<ChildProcess> StartChild(const std::string& program, const std::vector<std::string>& args = {})
{
    return ChildProcess::StartInheriting(program, args);
}

// The child's exit code, or empty when it has not ended in time (it is
// then killed).
inline std::optional<DWORD> WaitOrKill(ChildProcess& child, DWORD timeoutMs)
{
    const auto code = child.Wait(timeoutMs);
    if (!code) {
        child.Kill();
        child.Wait(5000);
    }
    return code;
}

inline quarn::UniqueHandle ManualEvent(const char* name)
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

inline std::string LibraryName()
{
    char name[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableA(kLibraryVariable, name, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(name, length) : std::string("quarn.dll");
}

// Empty when the library or one of its exports is missing.
inline Exports LoadQuarn(const std::string& library = LibraryName())
{
    Exports exports;
    exports.library = std::make_unique<quarntest::QuarnLibrary>(library);
    if (!*exports.library || !exports.dll.Resolve(*exports.library))
        exports.library.reset();
    return exports;
}

// The calls that the export benchmarks and the contention children make.
inline int LibraryRead(const Exports& q)
{
    unsigned char value = 0;
    return q.dll.DoEEPROMRead2(kEEPROMAddress, &value) == QUARN_READ2_FAILURE ? 1 : 0;
}
inline int LibraryWrite(const Exports& q) { return q.dll.DoEEPROMWrite(kEEPROMAddress, kEEPROMValue); }
inline int LibraryPorts(const Exports& q)
{
    unsigned char p1, p2, p3, mask;
    return q.dll.DoGetInDataPorts(&p1, &p2, &p3, &mask);
}
inline int LibraryProbe(const Exports& q) { return q.dll.TestDriver() == QUARN_DRIVER_REACHABLE ? 0 : 1; }

inline int RawRead()
{
    BYTE reply[1];
    return RawRequest(quarn::FuncEEPROMRead, kEEPROMAddress, 0, reply, 1) == 1 ? 0 : 1;
}
inline int RawWrite()
{
    BYTE reply[1];
    return RawRequest(quarn::FuncEEPROMWrite, kEEPROMAddress, kEEPROMValue, reply, 1) == 1 ? 0 : 1;
}
inline int RawPorts()
{
    BYTE reply[3];
    return RawRequest(quarn::FuncGetInDataPorts, 0, 0, reply, 3) == 3 ? 0 : 1;
}
inline int RawProbe() { return OpenDevice() ? 0 : 1; }

// The floor: what the contract requires on top of the raw request.
inline int Floor(HANDLE lock, int (*raw)())
{
    if (WaitForSingleObject(lock, quarn::AccessLockTimeout) != WAIT_OBJECT_0)
        return 1;
    const int result = raw();
    SetEvent(lock);
    return result;
}
inline int FloorProbe(HANDLE lock)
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

inline Spread SpreadOf(const std::vector<double>& values)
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

// What the rounds of one group measured: for each named series, one value
// a round. A figure is the median of its rounds, the smallest and the
// largest beside it.
class Rounds {
public:
    void Add(const std::string& series, double value) { values_[series].push_back(value); }
    const std::vector<double>& Values(const std::string& series) { return values_[series]; }
    Spread SpreadOf(const std::string& series) { return quarnbench::SpreadOf(values_[series]); }
    double Median(const std::string& series) { return quarnbench::Median(values_[series]); }
    bool Empty() const { return values_.empty(); }

    // Every series of one round, added to these.
    void Take(const Rounds& round)
    {
        for (const auto& [series, values] : round.values_)
            values_[series].insert(values_[series].end(), values.begin(), values.end());
    }

private:
    std::map<std::string, std::vector<double>> values_;
};

// The benchmark's round loop: measure(round, into) takes round number
// `round` (0, 1, ...) into `into`, and returns false when the round could
// not be measured: its values are then left out of every series alike.
template <typename Measure>
Rounds RunRounds(int count, Measure measure)
{
    Rounds all;
    for (int round = 0; round < count; ++round) {
        Rounds one;
        if (measure(round, one))
            all.Take(one);
    }
    return all;
}

inline std::vector<Figure> Figures;
// Measured figures that explain others: "where the time goes".
inline std::vector<std::string> Evidence;
inline std::vector<std::string> Problems;

inline std::string Format(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

inline std::string RangeOf(const Spread& s, const char* format = "%.3f")
{
    return Format(format, s.min) + " - " + Format(format, s.max);
}

inline void AddFigure(const std::string& name, double value, const std::string& range, const std::string& beside,
               const std::string& target, const std::string& method)
{
    Figures.push_back({name, value, range, beside, target, method});
    std::printf("%s %.4g\n", name.c_str(), value);
    std::fflush(stdout);
}

inline LONGLONG RunStart = 0;

inline void Progress(const char* what)
{
    std::fprintf(stderr, "[bench] %5.1f s: %s\n", Seconds(RunStart, Ticks()), what);
}

// The average time of one call, in microseconds.
inline double MicrosecondsPerCall(int calls, const std::function<int()>& call, int& failures)
{
    const LONGLONG start = Ticks();
    for (int i = 0; i < calls; ++i)
        failures += call();
    return Seconds(start, Ticks()) * 1e6 / calls;
}

inline std::optional<quarnsim::SimControl> Device;

inline bool ResetDevice()
{
    return Device && Device->Reset();
}

// The code-14 requests the device has answered: one per idle drain.
inline unsigned long SerialRequests()
{
    const auto stats = Device->Stats();
    return stats ? stats->requests[quarn::FuncRS232Read] : 0;
}

// Stops this thread's library pump the way a host's message loop does: the
// loading thread retrieves WM_QUIT. Returns once the device sees no more
// serial requests.
inline bool StopPumpByQuit()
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

// Waits until a ring's position moves, within a bound; false if it does not.
inline bool WaitForPublication(const RingReader& ring, DWORD timeoutMs)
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

// Bytes published per second over a window: from the first publication in
// it to the last, polling the position often enough never to miss a lap.
// The largest gap between publications is kept.
inline double PublishedRate(const RingReader& ring, int windowMs, double* largestGapMs = nullptr)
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

struct LatencyResult {
    std::vector<double> library, reference;
};

// ---- The groups of figures (one file each) --------------------------------------------

void BenchExports(const Sizes& sizes);
void BenchIdleCost(const Sizes& sizes);
void BenchLoadUnload(const Sizes& sizes);
// Returns the library's median throughput, bytes per second.
double BenchThroughput(const Sizes& sizes);
void BenchLoss(const Sizes& sizes, double sustainedRate);
LatencyResult BenchLatency(const Sizes& sizes);
void BenchExit(const Sizes& sizes);
void BenchContention(const Sizes& sizes);
void BenchStreaming(const Sizes& sizes);
void BenchOverload(const Sizes& sizes, const std::vector<std::string>& sliceLibraries);
void BenchOwnerKill(const Sizes& sizes);
// Readers that wait for the ring's bytes: their wake and their idle cost.
void BenchReaders(const Sizes& sizes);
// The overload group's child (quarn_bench --overload-child).
int RunOverloadChild(const std::string& library, int threads, int windowMs);

// ---- The report ------------------------------------------------------------------------

void WriteSvg(const std::string& path, const LatencyResult& latency);
std::string ReadText(const std::string& path);
void WriteMarkdown(const std::string& path, const std::string& svgName, const std::string& findings, double seconds);

}  // namespace quarnbench
