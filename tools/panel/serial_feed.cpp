#include "tools/panel/serial_feed.h"

#include "tools/panel/worker_thread.h"

#include "quarn_ring.h"

#include <algorithm>

namespace qp {

namespace {

// How often the worker looks at the ring while it is not open yet, or the
// view is paused (it counts what arrives then, and reads nothing, so a wait
// for bytes would end at once).
constexpr DWORD kLookMs = 5;
// The longest the worker waits for bytes before it looks at its stop.
constexpr DWORD kWaitMs = 50;
constexpr ULONGLONG kNotifyMs = 50;  // how often it tells the window, at most
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kSecondsKept = 62;  // the plot's 60 complete seconds and the one under way

}  // namespace

struct SerialFeed::Reader {
    QuarnRing ring{};
    bool open = false;
    ULONGLONG lastLookMs = 0;
    unsigned long overrunsSeen = 0;  // the reader's counts already turned into marks
    unsigned long lostSeen = 0;
    unsigned long possibleSeen = 0;
    unsigned long long consumed = 0;  // bytes read
    unsigned long long counted = 0;   // Total() at the last look
};

SerialFeed::SerialFeed(HWND notify, UINT message) : notify_(notify), message_(message)
{
    stop_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

SerialFeed::~SerialFeed() { Stop(); }

void SerialFeed::Start() { thread_.Reset(StartWorker(this)); }

bool SerialFeed::Stop(DWORD timeoutMs)
{
    SetEvent(stop_.Get());
    return !thread_ || WaitForSingleObject(thread_.Get(), timeoutMs) == WAIT_OBJECT_0;
}

std::vector<SerialItem> SerialFeed::Take()
{
    std::lock_guard guard(lock_);
    posted_.store(false);
    return std::exchange(items_, {});
}

SerialStats SerialFeed::Stats() const
{
    std::lock_guard guard(lock_);
    SerialStats out = stats_;
    const unsigned long long now = GetTickCount64() / 1000;
    for (const auto& [second, bytes] : seconds_)
        if (second < now && now - 1 - second < 60)
            out.perSecond[now - 1 - second] = bytes;
    for (unsigned long long second : lossSeconds_)
        if (second < now && now - 1 - second < 60)
            out.lossInSecond[now - 1 - second] = true;
    return out;
}

void SerialFeed::Run()
{
    Reader reader;
    reader_ = &reader;
    while (WaitForSingleObject(stop_.Get(), 0) == WAIT_TIMEOUT) {
        Look();
        // Woken by the pump's signal of new bytes (a pump of an older library
        // that does not signal is looked at every millisecond).
        if (reader.open && !paused_.load())
            QuarnRingWait(&reader.ring, kWaitMs);
        else
            WaitForSingleObject(stop_.Get(), kLookMs);
    }
    if (reader.open)
        QuarnRingClose(&reader.ring);
    reader_ = nullptr;
}

void SerialFeed::Add(SerialItem item)
{
    // Bytes join the item before them, so the window gets few pieces.
    if (item.kind == SerialItem::Bytes && !items_.empty() && items_.back().kind == SerialItem::Bytes)
        items_.back().bytes.insert(items_.back().bytes.end(), item.bytes.begin(), item.bytes.end());
    else
        items_.push_back(std::move(item));
    Notify();
}

void SerialFeed::Notify()
{
    // At most one message waits, and at most one every kNotifyMs: a
    // window's queue that is never empty gets no WM_TIMER, and its status
    // strip would stand still under a stream.
    const ULONGLONG now = GetTickCount64();
    if (now - lastNotifyMs_ >= kNotifyMs && !posted_.exchange(true)) {
        lastNotifyMs_ = now;
        PostMessageW(notify_, message_, 0, 0);
    }
}

void SerialFeed::Count(unsigned long long second, unsigned long bytes, bool loss)
{
    if (seconds_.empty() || seconds_.back().first != second)
        seconds_.emplace_back(second, 0);
    seconds_.back().second += bytes;
    while (seconds_.size() > kSecondsKept)
        seconds_.pop_front();
    if (loss && (lossSeconds_.empty() || lossSeconds_.back() != second))
        lossSeconds_.push_back(second);
    while (!lossSeconds_.empty() && lossSeconds_.front() + kSecondsKept < second)
        lossSeconds_.pop_front();
}

// One look: what arrived since the last (Pending adds it up and reports a
// lap as an overrun), then, unless paused, the unread bytes. What arrived
// is counted from the reader's totals after the look, since its reads
// look at the write position again themselves.
void SerialFeed::Look()
{
    Reader& reader = *reader_;
    const ULONGLONG now = GetTickCount64();
    if (!reader.open) {
        reader.open = QuarnRingOpen(&reader.ring) == QUARN_RING_OK;
        reader.lastLookMs = now;
        std::lock_guard guard(lock_);
        stats_.ringOpen = reader.open;
        return;
    }
    QuarnRing& ring = reader.ring;
    const bool paused = paused_.load();
    const ULONGLONG gap = now - reader.lastLookMs;
    reader.lastLookMs = now;
    QuarnRingPending(&ring);
    bool loss;
    {
        std::lock_guard guard(lock_);
        loss = TakeLosses(paused, gap);
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[kReadChunk];
    while (!paused) {
        const long got = QuarnRingRead(&ring, chunk, sizeof chunk);
        if (got > 0) {
            bytes.insert(bytes.end(), chunk, chunk + got);
            reader.consumed += static_cast<unsigned long long>(got);
            continue;
        }
        // A read that finds its bytes overwritten while it copied them
        // reports the lap and returns nothing: the bytes before it stand,
        // the mark follows them, and reading goes on from the new position.
        std::lock_guard guard(lock_);
        if (!bytes.empty())
            Add(SerialItem{SerialItem::Bytes, std::exchange(bytes, {}), 0, false});
        if (!TakeLosses(false, gap))
            break;
        loss = true;
    }
    std::lock_guard guard(lock_);
    const unsigned long long total = Total(reader);
    stats_.received += total - reader.counted;
    Count(now / 1000, static_cast<unsigned long>(total - reader.counted), loss);
    reader.counted = total;
    stats_.waiting = ring.pending;
    if (!items_.empty())
        Notify();
}

// Every byte that arrived since the reader opened: read, waiting, or lost.
unsigned long long SerialFeed::Total(const Reader& reader)
{
    return reader.consumed + static_cast<unsigned long long>(reader.ring.pending) + reader.ring.lost;
}

// Turns what the reader reported since the last call into marks: the laps
// its positions showed (overruns, the bytes skipped), and the looks that
// came so late that a lap may have gone unseen (possibleLaps, judged from
// the highest rate it has seen).
bool SerialFeed::TakeLosses(bool paused, ULONGLONG gapMs)
{
    QuarnRing& ring = reader_->ring;
    bool any = false;
    if (ring.possibleLaps != reader_->possibleSeen) {
        stats_.possibleLosses += ring.possibleLaps - reader_->possibleSeen;
        reader_->possibleSeen = ring.possibleLaps;
        Add(SerialItem{SerialItem::PossiblyLost, {}, static_cast<unsigned long>(gapMs), paused});
        any = true;
    }
    if (ring.overruns != reader_->overrunsSeen) {
        const unsigned long lost = ring.lost - reader_->lostSeen;
        stats_.overruns += ring.overruns - reader_->overrunsSeen;
        stats_.lostBytes += lost;
        reader_->overrunsSeen = ring.overruns;
        reader_->lostSeen = ring.lost;
        Add(SerialItem{SerialItem::Lost, {}, lost, paused});
        any = true;
    }
    return any;
}

}  // namespace qp
