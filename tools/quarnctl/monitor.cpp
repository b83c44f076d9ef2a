// quarnctl monitor: the serial bytes as they arrive, from the library's
// shared ring.
//
// The ring's writer never waits: a reader that stops looking for as long as
// the writer needs to go a whole lap loses bytes without a sign in the
// positions. So the monitor never lets its output hold up its reading: one
// thread only copies the ring into a queue and another writes the queue out.
// When the output is slower than the serial line for so long that the queue
// is full, the copier drops what does not fit and counts it. A third thread
// asks the driver every kWatchMs whether it can be reached, and says when
// it cannot and when it is back. At the end, one line tells the bytes and
// every loss: overruns the ring reader saw, laps it may have missed (its
// looks came too far apart), and bytes the queue could not keep.
#include "quarn.h"
#include "quarn_ring.h"
#include "tools/quarnctl/console.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarnctl {
namespace {

constexpr char kMonitorUsage[] = "monitor [--hex] [--seconds N] [--bytes N] [--out FILE] [--queue BYTES]";
constexpr DWORD kMonitorSliceMs = 100;                // how often the copier looks at its stop and limits
constexpr DWORD kWatchMs = 250;                       // how often the driver is asked whether it is there
constexpr unsigned long kQueueDefault = 16ul << 20;   // bytes the queue holds while the output is slow
constexpr unsigned long kQueueLeast = 4096;
constexpr std::size_t kCopyChunk = 4096;
// A hex dump's row of fewer than 16 bytes is printed once the stream has
// paused this long, rather than held back for bytes that may not come.
constexpr auto kHexRowPause = std::chrono::milliseconds(200);

const char kMonitorHelp[] =
    "usage: quarnctl monitor [--hex] [--seconds N] [--bytes N] [--out FILE] [--queue BYTES] [--json]\n"
    "Prints the serial bytes the device receives, read from the library's shared ring as they\n"
    "arrive, until Ctrl+C, N seconds or N bytes. The bytes go to standard output as they are\n"
    "(--hex: as a hex dump, a row shorter than 16 bytes shown once the stream pauses), or to FILE.\n"
    "The copier waits for the library's pump to signal each arrival (a pump of an older library that\n"
    "does not signal is looked at every millisecond). The ring is copied on a thread of its own into a\n"
    "queue of BYTES (default 16 MiB) and written out from another, so a slow output does not stop the\n"
    "copying; when the queue is full, the bytes that do not fit are dropped and counted.\n"
    "It says on stderr when the device's driver cannot be reached and when it is back. At the end a\n"
    "line on stderr tells the bytes and every loss: an overrun (the reader fell a whole ring behind),\n"
    "a possible lap (its looks came so far apart that the writer could have gone a whole ring unseen)\n"
    "and the bytes the queue could not keep. --json prints one object at the end instead: bytes,\n"
    "overruns, lost, possible_laps, not_kept, unreachable, and the bytes as hex (without --out).\n"
    "Exit code 0, 5 when bytes were lost (or may have been), 1 when the driver cannot be reached\n"
    "at the end.\n";

HANDLE gInterrupted = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    SetEvent(gInterrupted);
    return TRUE;
}

// Lines on stderr from any of the monitor's threads, one whole line at a
// time.
std::mutex gSayLock;

void Say(const std::string& line)
{
    std::lock_guard<std::mutex> hold(gSayLock);
    std::fprintf(stderr, "quarnctl monitor: %s\n", line.c_str());
    std::fflush(stderr);
}

// Chunks of copied bytes between the copier and the writer.
class Queue {
public:
    explicit Queue(unsigned long capacity) : capacity_(capacity) {}

    // Keeps the bytes when they fit; counts them as not kept when not.
    void Put(const std::uint8_t* bytes, std::size_t count)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (held_ + count > capacity_) {
            if (!dropping_)
                droppingStarted_ = true;
            dropping_ = true;
            notKept_ += count;
        } else {
            dropping_ = false;
            chunks_.emplace_back(bytes, bytes + count);
            held_ += count;
        }
        changed_.notify_one();
    }

    void Close()
    {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
        changed_.notify_one();
    }

    // The next chunk; empty once the queue is closed and drained. Gives up
    // after pause with nothing come, when it sets paused.
    std::optional<std::vector<std::uint8_t>> Take(std::chrono::milliseconds pause, bool& paused)
    {
        std::unique_lock<std::mutex> hold(lock_);
        paused = !changed_.wait_for(hold, pause, [&] { return !chunks_.empty() || closed_; });
        if (chunks_.empty())
            return std::nullopt;
        std::vector<std::uint8_t> chunk = std::move(chunks_.front());
        chunks_.pop_front();
        held_ -= chunk.size();
        return chunk;
    }

    // True once each time the queue starts dropping bytes.
    bool DroppingStarted()
    {
        std::lock_guard<std::mutex> hold(lock_);
        const bool started = droppingStarted_;
        droppingStarted_ = false;
        return started;
    }

    unsigned long long NotKept()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return notKept_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> chunks_;
    const unsigned long capacity_;
    unsigned long long held_ = 0;
    unsigned long long notKept_ = 0;
    bool dropping_ = false;
    bool droppingStarted_ = false;
    bool closed_ = false;
};

struct Limits {
    ULONGLONG deadline;           // GetTickCount64, or ~0
    std::optional<unsigned long> most;  // bytes
};

// What the copier found, read once it has ended.
struct CopyResult {
    unsigned long long taken = 0;  // bytes copied from the ring, kept or not
    unsigned long overruns = 0, lost = 0, possibleLaps = 0;
    DWORD longestGapMs = 0;
};

bool Stopping(const Limits& limits, unsigned long long taken)
{
    return (limits.most && taken >= *limits.most) || GetTickCount64() >= limits.deadline ||
           WaitForSingleObject(gInterrupted, 0) == WAIT_OBJECT_0;
}

// The copier: only the ring into the queue, so that it looks at the ring as
// soon as the pump signals bytes (or every millisecond for a pump that does
// not signal), whatever the output does.
void Copy(QuarnRing& ring, Queue& queue, const Limits& limits, CopyResult& result)
{
    std::uint8_t buffer[kCopyChunk];
    unsigned long possibleLaps = 0;
    while (!Stopping(limits, result.taken)) {
        if (!QuarnRingWait(&ring, kMonitorSliceMs))
            continue;
        long want = static_cast<long>(sizeof buffer);
        if (limits.most && *limits.most - result.taken < static_cast<unsigned long long>(want))
            want = static_cast<long>(*limits.most - result.taken);
        const long count = QuarnRingRead(&ring, buffer, want);
        if (count > 0) {
            queue.Put(buffer, static_cast<std::size_t>(count));
            result.taken += static_cast<unsigned long long>(count);
        }
        if (queue.DroppingStarted())
            Say("the output is too slow: the queue is full and bytes are being dropped");
        if (ring.possibleLaps != possibleLaps) {
            possibleLaps = ring.possibleLaps;
            Say("the reader did not look for " + std::to_string(ring.longestGapMs) +
                " ms, long enough for the writer to go a whole ring unseen: bytes may be lost");
        }
    }
    result.overruns = ring.overruns;
    result.lost = ring.lost;
    result.possibleLaps = ring.possibleLaps;
    result.longestGapMs = ring.longestGapMs;
    queue.Close();
}

// The watch: whether the driver can be reached, told when that changes.
class DriverWatch {
public:
    DriverWatch() : stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        reachable_ = TestDriver() == QUARN_DRIVER_REACHABLE;
        if (!reachable_)
            Say("cannot reach the device's driver (is the device plugged in?); waiting for it");
        thread_ = std::thread([this] { Run(); });
    }
    ~DriverWatch() { Stop(); }

    void Stop()
    {
        if (!thread_.joinable())
            return;
        SetEvent(stop_);
        thread_.join();
        CloseHandle(stop_);
    }

    bool Reachable() const { return reachable_; }
    unsigned long Outages() const { return outages_; }

private:
    void Run()
    {
        while (WaitForSingleObject(stop_, kWatchMs) == WAIT_TIMEOUT) {
            const bool now = TestDriver() == QUARN_DRIVER_REACHABLE;
            if (now == reachable_)
                continue;
            reachable_ = now;
            if (now) {
                Say("the device's driver can be reached again");
            } else {
                ++outages_;
                Say("cannot reach the device's driver (is the device plugged in?)");
            }
        }
    }

    HANDLE stop_;
    std::thread thread_;
    std::atomic<bool> reachable_{true};
    std::atomic<unsigned long> outages_{0};
};

// The writer: the queue to out, as bytes or as a hex dump; kept gets the
// bytes for the JSON object when they go nowhere else.
unsigned long long Write(Queue& queue, std::FILE* out, bool hex, std::vector<std::uint8_t>* kept)
{
    unsigned long long written = 0;
    std::vector<std::uint8_t> line;  // a partial hex dump line
    unsigned long dumped = 0;        // the offset of its first byte
    for (;;) {
        bool paused = false;
        auto chunk = queue.Take(hex ? kHexRowPause : std::chrono::hours(1), paused);
        if (paused) {
            // The stream paused: the bytes of the partial row are shown now,
            // and the next row goes on at the offset after them.
            if (hex && !kept && !line.empty()) {
                DumpLine(out, dumped, line.data(), line.size());
                dumped += static_cast<unsigned long>(line.size());
                line.clear();
                std::fflush(out);
            }
            continue;
        }
        if (!chunk)
            break;
        if (kept) {
            kept->insert(kept->end(), chunk->begin(), chunk->end());
        } else if (hex) {
            // Whole lines as they fill up; the rest waits for more bytes or the end.
            line.insert(line.end(), chunk->begin(), chunk->end());
            std::size_t done = 0;
            for (; line.size() - done >= kDumpBytesPerLine; done += kDumpBytesPerLine, dumped += kDumpBytesPerLine)
                DumpLine(out, dumped, line.data() + done, kDumpBytesPerLine);
            line.erase(line.begin(), line.begin() + static_cast<long>(done));
        } else {
            std::fwrite(chunk->data(), 1, chunk->size(), out);
        }
        std::fflush(out);
        written += chunk->size();
    }
    if (hex && !line.empty())
        DumpLine(out, dumped, line.data(), line.size());
    return written;
}

std::string Summary(unsigned long long written, const CopyResult& copy, unsigned long long notKept,
                    unsigned long outages, bool reachable)
{
    std::string text = std::to_string(written) + " bytes";
    std::vector<std::string> losses;
    if (copy.overruns)
        losses.push_back("overrun " + std::to_string(copy.overruns) + " time" + (copy.overruns == 1 ? "" : "s") +
                         ": the reader fell a whole ring behind, at least " + std::to_string(copy.lost) +
                         " bytes lost");
    if (copy.possibleLaps)
        losses.push_back("possible lap " + std::to_string(copy.possibleLaps) + " time" +
                         (copy.possibleLaps == 1 ? "" : "s") + ": the reader's looks came up to " +
                         std::to_string(copy.longestGapMs) +
                         " ms apart, long enough for the writer to go a whole ring unseen, so bytes may be lost");
    if (notKept)
        losses.push_back("could not keep " + std::to_string(notKept) + " bytes (the output was too slow)");
    if (losses.empty()) {
        text += ", no overrun";
    } else {
        for (const std::string& loss : losses)
            text += "; " + loss;
    }
    if (outages)
        text += "; the device's driver could not be reached " + std::to_string(outages) + " time" +
                (outages == 1 ? "" : "s");
    if (!reachable)
        text += "; the device's driver cannot be reached now";
    return text;
}

}  // namespace

int Monitor(const Args& args)
{
    if (WantsHelp(args))
        return Help(kMonitorHelp);
    const Options options = ParseOptions(args, {"--hex"}, {"--seconds", "--bytes", "--out", "--queue"});
    if (!options.error.empty())
        return Usage(options.error, kMonitorUsage);
    if (!options.positional.empty())
        return Usage("monitor takes only options", kMonitorUsage);
    std::optional<unsigned long> seconds, most, queueBytes = kQueueDefault;
    if (auto text = options.Value("--seconds"); text && !(seconds = quarncli::ParseNumber(*text, 1, 86400 * 365)))
        return Usage("--seconds must be a whole number of seconds, at least 1, not '" + std::string(*text) + "'",
                     kMonitorUsage);
    if (auto text = options.Value("--bytes"); text && !(most = quarncli::ParseNumber(*text, 1, 0xFFFFFFFFul)))
        return Usage("--bytes must be a number of bytes, at least 1, not '" + std::string(*text) + "'",
                     kMonitorUsage);
    if (auto text = options.Value("--queue");
        text && !(queueBytes = quarncli::ParseNumber(*text, kQueueLeast, 0x7FFFFFFFul)))
        return Usage("--queue must be a number of bytes from 4096 to 0x7FFFFFFF, not '" + std::string(*text) + "'",
                     kMonitorUsage);
    const bool hex = options.Has("--hex");

    std::FILE* out = stdout;
    const auto outPath = options.Value("--out");
    if (outPath) {
        const std::string path(*outPath);
        out = std::fopen(path.c_str(), "wb");
        if (!out)
            return Fail(kFileFailed, quarncli::FileError("write", path, GetLastError()));
    }
    QuarnRing ring;
    if (QuarnRingOpen(&ring) != QUARN_RING_OK) {
        if (outPath)
            std::fclose(out);
        return Fail(kFailed,
                    "cannot open the library's receive ring (" + quarncli::SystemMessage(GetLastError()) + ")");
    }
    gInterrupted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    Say("reading the serial bytes as they arrive (Ctrl+C to stop)");

    const Limits limits{seconds ? GetTickCount64() + *seconds * 1000ull : ~0ull, most};
    Queue queue(*queueBytes);
    CopyResult copy;
    DriverWatch watch;
    std::vector<std::uint8_t> kept;
    std::thread copier([&] { Copy(ring, queue, limits, copy); });
    const unsigned long long written = Write(queue, out, hex, Json() && !outPath ? &kept : nullptr);
    copier.join();
    watch.Stop();
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    QuarnRingClose(&ring);
    if (outPath)
        std::fclose(out);
    else
        std::fflush(stdout);

    const unsigned long long notKept = queue.NotKept();
    const bool lostBytes = copy.overruns || copy.possibleLaps || notKept;
    const int status = !watch.Reachable() ? kFailed : lostBytes ? kBytesLost : kOk;
    if (Json()) {
        std::string hexText;
        for (std::uint8_t b : kept)
            hexText += Hex(b, 2).substr(2);
        std::printf("{\"bytes\":%llu,\"overruns\":%lu,\"lost\":%lu,\"possible_laps\":%lu,\"longest_gap_ms\":%lu,"
                    "\"not_kept\":%llu,\"unreachable\":%lu,\"reachable\":%s%s%s}\n",
                    written, copy.overruns, copy.lost, copy.possibleLaps, copy.longestGapMs, notKept,
                    watch.Outages(), watch.Reachable() ? "true" : "false",
                    status == kOk ? ""
                                  : (",\"error\":" + JsonString(status == kFailed ? "cannot reach the device's driver"
                                                                                  : "bytes were lost") +
                                     ",\"code\":" + std::to_string(status))
                                        .c_str(),
                    outPath ? "" : (",\"data\":\"" + hexText + "\"").c_str());
        std::fflush(stdout);
    }
    Say(Summary(written, copy, notKept, watch.Outages(), watch.Reachable()));
    return status;
}

}  // namespace quarnctl
