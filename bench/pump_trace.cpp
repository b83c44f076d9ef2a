// quarn_pump_trace: where the library's pump spends its time while the
// device streams near what the pump carries, and what the device dropped,
// beside the reference pump at the same rate.
//
//   quarn_pump_trace [--rate BYTES_A_SECOND] [--seconds S] [--runs N] [--library A.dll,B.dll,...]
//                    [--untraced]
//
// Each run streams the check pattern at the rate for S seconds (default 3)
// once through each build of the library (copied beside the program under
// other names; default quarn.dll) and once through the reference pump, the
// order turning from run to run. The library is loaded into this process and its
// imports are patched (no hook in the library): every DeviceIoControl,
// CreateFileA, CloseHandle and wait of its pump thread is timed, so that
// the pump's time splits into requests, opens, closes, lock waits, tick
// waits and the rest (its own code and calls that are not timed). The
// device's backlog is sampled every millisecond. --untraced leaves the
// imports alone (the timing costs the library a few microseconds a call
// that the reference pump does not pay), for the drops alone. Without --rate, the rate is
// 95% of the first library's throughput measured first with a flooding
// device.
//
// Per run and pump: what the device dropped, its largest backlog and when
// the backlog first passed half the buffer; for the library, the time split,
// the lock holds and requests, and the 5 longest pauses between one
// request's end and the next request's start with what the pump did there.
#include "bench/bench_common.h"
#include "sim/client/sim_control.h"
#include "tests/support/child_process.h"
#include "tests/support/import_patch.h"
#include "tests/support/windows.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace quarnbench;

namespace {

// ---- The trace of the pump thread -------------------------------------------------------

enum class Kind : unsigned char { kRequest, kOpen, kClose, kLockWait, kTickWait, kOtherWait, kSetEvent };
const char* const kKindNames[] = {"request", "open", "close", "lock-wait", "tick-wait", "other-wait", "set-event"};
constexpr int kKinds = 7;

struct Event {
    LONGLONG begin;
    LONGLONG end;
    Kind kind;
    DWORD detail;  // a request's reply bytes
};

constexpr std::size_t kMostEvents = 2'000'000;
Event* gEvents = nullptr;
std::atomic<std::size_t> gCount{0};
std::atomic<bool> gTracing{false};
DWORD gMainThread = 0;

void Record(Kind kind, LONGLONG begin, DWORD detail = 0)
{
    if (!gTracing || GetCurrentThreadId() == gMainThread)
        return;
    const std::size_t at = gCount.fetch_add(1);
    if (at < kMostEvents)
        gEvents[at] = {begin, Ticks(), kind, detail};
}

quarntest::ImportPatch* gDeviceIoControl = nullptr;
quarntest::ImportPatch* gCreateFileA = nullptr;
quarntest::ImportPatch* gCloseHandle = nullptr;
quarntest::ImportPatch* gWaitForSingleObject = nullptr;
quarntest::ImportPatch* gWaitForMultipleObjects = nullptr;
quarntest::ImportPatch* gSetEvent = nullptr;

BOOL WINAPI TimedDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                 LPDWORD returned, LPOVERLAPPED overlapped)
{
    const LONGLONG begin = Ticks();
    const BOOL ok = gDeviceIoControl->Original<decltype(DeviceIoControl)>()(device, code, in, inSize, out, outSize,
                                                                           returned, overlapped);
    Record(Kind::kRequest, begin, ok && returned ? *returned : 0);
    return ok;
}

HANDLE WINAPI TimedCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD how,
                               DWORD flags, HANDLE model)
{
    const LONGLONG begin = Ticks();
    const HANDLE file =
        gCreateFileA->Original<decltype(CreateFileA)>()(name, access, share, security, how, flags, model);
    Record(Kind::kOpen, begin);
    return file;
}

BOOL WINAPI TimedCloseHandle(HANDLE handle)
{
    const LONGLONG begin = Ticks();
    const BOOL ok = gCloseHandle->Original<decltype(CloseHandle)>()(handle);
    Record(Kind::kClose, begin);
    return ok;
}

// The lock's event is the named one; its handle in the library differs from
// ours, so it is told by the object's name.
bool IsLock(HANDLE handle)
{
    // Only the pump thread asks: no lock needed around these.
    static HANDLE known = nullptr;
    static std::vector<HANDLE> others;
    if (handle == known)
        return true;
    if (std::find(others.begin(), others.end(), handle) != others.end())
        return false;
    if (quarntest::IsNamedObject(handle, quarn::kAccessLockName)) {
        known = handle;
        return true;
    }
    others.push_back(handle);
    return false;
}

DWORD WINAPI TimedWaitForSingleObject(HANDLE handle, DWORD ms)
{
    const LONGLONG begin = Ticks();
    const DWORD result = gWaitForSingleObject->Original<decltype(WaitForSingleObject)>()(handle, ms);
    if (gTracing && GetCurrentThreadId() != gMainThread)
        Record(IsLock(handle) ? Kind::kLockWait : Kind::kOtherWait, begin);
    return result;
}

DWORD WINAPI TimedWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD ms)
{
    const LONGLONG begin = Ticks();
    const DWORD result = gWaitForMultipleObjects->Original<decltype(WaitForMultipleObjects)>()(count, handles, all, ms);
    if (gTracing && GetCurrentThreadId() != gMainThread) {
        bool lock = false;
        for (DWORD i = 0; i < count; ++i)
            lock = lock || IsLock(handles[i]);
        // The pump's tick list is a timer and the stop; its lock wait has the lock in it.
        Record(lock ? Kind::kLockWait : Kind::kTickWait, begin);
    }
    return result;
}

BOOL WINAPI TimedSetEvent(HANDLE event)
{
    const LONGLONG begin = Ticks();
    const BOOL ok = gSetEvent->Original<decltype(SetEvent)>()(event);
    Record(Kind::kSetEvent, begin);
    return ok;
}

// ---- One stream through one pump --------------------------------------------------------

struct RunResult {
    unsigned long received = 0, dropped = 0, peakWaiting = 0;
    double halfFullAtMs = -1;  // when the backlog first passed half the buffer, from the stream's start
};

// Streams and samples the device's backlog every millisecond until it has
// nothing waiting after the stream.
RunResult Stream(quarnsim::SimControl& device, unsigned long rate, int seconds)
{
    RunResult result;
    const auto capacity = device.Stats() ? device.Stats()->rx_capacity : 16384;
    const LONGLONG start = Ticks();
    device.Stream(rate, seconds);
    const LONGLONG deadline = TicksAfterMs(seconds * 1000.0 + 5000);
    while (Ticks() < deadline) {
        const auto stats = device.Stats();
        if (!stats)
            break;
        result.peakWaiting = std::max(result.peakWaiting, stats->waiting);
        if (result.halfFullAtMs < 0 && stats->waiting > capacity / 2)
            result.halfFullAtMs = Milliseconds(start, Ticks());
        if (stats->stream_rate == 0 && stats->waiting == 0)
            break;
        Sleep(1);
    }
    Sleep(50);
    const auto stats = device.Stats();
    result.received = stats ? stats->received : 0;
    result.dropped = stats ? stats->dropped : 0;
    return result;
}

// ---- What the trace says --------------------------------------------------------------------

void ReportTrace(std::size_t count)
{
    count = std::min(count, kMostEvents);
    if (count < 2) {
        std::printf("  trace: no events\n");
        return;
    }
    double total[kKinds] = {};
    long calls[kKinds] = {};
    long fullReplies = 0;
    std::vector<double> shortReplies;
    for (std::size_t i = 0; i < count; ++i) {
        const Event& e = gEvents[i];
        total[static_cast<int>(e.kind)] += Milliseconds(e.begin, e.end);
        ++calls[static_cast<int>(e.kind)];
        if (e.kind == Kind::kRequest && e.detail >= static_cast<DWORD>(quarn::kReplyCap))
            ++fullReplies;
        else if (e.kind == Kind::kRequest)
            shortReplies.push_back(e.detail);
    }
    const double wall = Milliseconds(gEvents[0].begin, gEvents[count - 1].end);
    double timed = 0;
    std::printf("  trace over %.0f ms:", wall);
    for (int k = 0; k < kKinds; ++k) {
        timed += total[k];
        std::printf(" %s %.1f%% (%ld, %.1f us each);", kKindNames[k], 100 * total[k] / wall, calls[k],
                    calls[k] ? 1000 * total[k] / calls[k] : 0.0);
    }
    std::printf(" untimed %.1f%%\n", 100 * (wall - timed) / wall);
    std::printf("  replies: %ld full, %zu short (of these, bytes: p10 %.0f, p50 %.0f, p90 %.0f)\n", fullReplies,
                shortReplies.size(), Percentile(shortReplies, 10), Percentile(shortReplies, 50),
                Percentile(shortReplies, 90));

    // Pauses between one request's end and the next's start.
    struct Pause {
        double ms;
        std::size_t from, to;
    };
    std::vector<Pause> pauses;
    std::size_t last = count;
    std::vector<double> all;
    for (std::size_t i = 0; i < count; ++i) {
        if (gEvents[i].kind != Kind::kRequest)
            continue;
        if (last != count) {
            const double ms = Milliseconds(gEvents[last].end, gEvents[i].begin);
            pauses.push_back({ms, last, i});
            all.push_back(ms);
        }
        last = i;
    }
    std::printf("  between requests: p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, most %.3f ms\n", Percentile(all, 50),
                Percentile(all, 99), Percentile(all, 99.9), Percentile(all, 100));
    std::sort(pauses.begin(), pauses.end(), [](const Pause& a, const Pause& b) { return a.ms > b.ms; });
    for (std::size_t p = 0; p < std::min<std::size_t>(5, pauses.size()); ++p) {
        std::printf("  pause %.2f ms:", pauses[p].ms);
        for (std::size_t i = pauses[p].from + 1; i < pauses[p].to; ++i)
            std::printf(" %s %.2f", kKindNames[static_cast<int>(gEvents[i].kind)],
                        Milliseconds(gEvents[i].begin, gEvents[i].end));
        std::printf("\n");
    }
}

// ---- The library in this process, its imports patched ---------------------------------------

struct TracedLibrary {
    quarntest::QuarnLibrary library;
    std::vector<std::unique_ptr<quarntest::ImportPatch>> patches;

    TracedLibrary(const std::string& name, bool traced) : library(name)
    {
        if (!library || !traced)
            return;
        const auto patch = [&](const char* function, void* replacement, quarntest::ImportPatch*& slot) {
            patches.push_back(
                std::make_unique<quarntest::ImportPatch>(library.Module(), "kernel32.dll", function, replacement));
            slot = patches.back().get();
        };
        patch("DeviceIoControl", reinterpret_cast<void*>(&TimedDeviceIoControl), gDeviceIoControl);
        patch("CreateFileA", reinterpret_cast<void*>(&TimedCreateFileA), gCreateFileA);
        patch("CloseHandle", reinterpret_cast<void*>(&TimedCloseHandle), gCloseHandle);
        patch("WaitForSingleObject", reinterpret_cast<void*>(&TimedWaitForSingleObject), gWaitForSingleObject);
        patch("WaitForMultipleObjects", reinterpret_cast<void*>(&TimedWaitForMultipleObjects),
              gWaitForMultipleObjects);
        patch("SetEvent", reinterpret_cast<void*>(&TimedSetEvent), gSetEvent);
    }
    ~TracedLibrary()
    {
        gTracing = false;
        library.Unload();
        for (auto& p : patches)
            p->Forget();
    }
};

// Bytes per second that the library's pump publishes with a flooding device.
double LibraryThroughput(quarnsim::SimControl& device, const std::string& name)
{
    device.Reset();
    device.Stream(4000000);
    TracedLibrary traced(name, false);
    RingReader ring = RingReader::Open();
    Sleep(800);
    const long from = ring.Position();
    const LONGLONG start = Ticks();
    long moved = 0, last = from;
    while (Milliseconds(start, Ticks()) < 2000) {
        const long now = ring.Position();
        moved += RingDistance(last, now);
        last = now;
        Sleep(1);
    }
    const double rate = moved / Seconds(start, Ticks());
    device.Stream(0);
    return rate;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long rate = 0;
    int seconds = 3, runs = 4;
    bool traced = true;
    std::vector<std::string> libraries;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--untraced") {
            traced = false;
            --i;
            continue;
        }
        if (i + 1 >= argc)
            break;
        if (option == "--rate")
            rate = std::strtoul(argv[i + 1], nullptr, 10);
        else if (option == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (option == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (option == "--library")
            for (std::string list = argv[i + 1]; !list.empty();) {
                const std::size_t comma = list.find(',');
                libraries.push_back(list.substr(0, comma));
                list = comma == std::string::npos ? "" : list.substr(comma + 1);
            }
    }
    if (libraries.empty())
        libraries.push_back("quarn.dll");
    auto device = quarnsim::SimControl::Open();
    if (!device) {
        std::fprintf(stderr, "quarn_pump_trace: the simulated device does not run\n");
        return 1;
    }
    gMainThread = GetCurrentThreadId();
    gEvents = static_cast<Event*>(VirtualAlloc(nullptr, kMostEvents * sizeof(Event), MEM_COMMIT, PAGE_READWRITE));
    if (rate == 0) {
        const double throughput = LibraryThroughput(*device, libraries[0]);
        rate = static_cast<unsigned long>(throughput * 0.95);
        std::printf("library throughput %.0f B/s; streaming at 95%%: %lu B/s\n", throughput, rate);
    }
    quarn::UniqueHandle referenceStop(CreateEventA(nullptr, TRUE, FALSE, kReferenceStopName));
    quarn::UniqueHandle referenceReady(CreateEventA(nullptr, TRUE, FALSE, kReferenceReadyName));
    const int sides = static_cast<int>(libraries.size()) + 1;  // the last: the reference pump
    for (int run = 0; run < runs; ++run) {
        for (int turn = 0; turn < sides; ++turn) {
            const int side = (turn + run) % sides;
            const bool lib = side < sides - 1;
            device->Reset();
            RunResult result;
            std::size_t events = 0;
            if (lib) {
                TracedLibrary library(libraries[side], traced);
                Sleep(300);
                gCount = 0;
                gTracing = true;
                result = Stream(*device, rate, seconds);
                gTracing = false;
                events = gCount;
            } else {
                ResetEvent(referenceStop.Get());
                ResetEvent(referenceReady.Get());
                auto child = quarntest::ChildProcess::StartInheriting("quarn_reference_pump.exe", {});
                if (!child || WaitForSingleObject(referenceReady.Get(), 10000) != WAIT_OBJECT_0) {
                    std::fprintf(stderr, "quarn_pump_trace: no reference pump\n");
                    return 1;
                }
                Sleep(300);
                result = Stream(*device, rate, seconds);
                SetEvent(referenceStop.Get());
                child->Wait(10000);
            }
            std::printf("run %d %s: at %lu B/s received %lu, dropped %lu, backlog at most %lu (half the buffer at "
                        "%.0f ms)\n",
                        run + 1, lib ? libraries[side].c_str() : "reference", rate, result.received, result.dropped,
                        result.peakWaiting, result.halfFullAtMs);
            if (lib && traced)
                ReportTrace(events);
            std::fflush(stdout);
        }
    }
    return 0;
}
