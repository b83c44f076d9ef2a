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
// loss, latency, exit, contention, streaming, overload, owner-kill, readers.
//
// Prints one "name value" line per figure and writes the same table, with a
// line of method per figure, to the Markdown file. Every timing is a ratio of
// two measurements interleaved in rounds (A B A B ...); a figure is the
// median of its rounds, with the smallest and largest beside it.
//
// bench_run.h holds what the groups share (sizes, children, the library,
// figures, the round loop); each group of figures has its file:
// bench_exports.cpp (exports, idle cost, load and unload), bench_pump.cpp
// (throughput, loss, latency), bench_processes.cpp (process end, contention,
// calls beside a stream), bench_overload.cpp (calls beside an overload, a
// killed ring owner), bench_readers.cpp (readers that wait for the ring's
// bytes), bench_report.cpp (the Markdown and the plot).
//
// The same program is also the child that some benchmarks start:
//   quarn_bench --host                        loads the library until told to stop
//   quarn_bench --contend lib|floor THREADS MS calls exports (or their floor) from THREADS threads
//   quarn_bench --exit-child lib|none          ends at once, with the library pumping or without it
//   quarn_bench --overload-child LIB THREADS MS  times export calls from THREADS threads for MS
#include "bench/bench_run.h"

#include <cstdlib>

using namespace quarnbench;

namespace {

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
    if (wanted("readers"))
        BenchReaders(sizes);
    ResetDevice();
    Progress("done");

    if (!latency.library.empty())
        WriteSvg(svg, latency);
    WriteMarkdown(out, svgLink, findings.empty() ? "" : ReadText(findings), Seconds(start, Ticks()));
    for (const std::string& p : Problems)
        std::fprintf(stderr, "[bench] problem: %s\n", p.c_str());
    return 0;
}
