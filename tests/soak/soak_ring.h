// The check of the ring's bytes against the device's pattern, which the
// checker thread feeds and the report reads.
#pragma once

#include "tests/soak/soak_run.h"

#include "sim/pattern.h"

#include <cstdint>
#include <vector>

namespace soak {

class RingChecker {
public:
    // Takes the bytes that came; the pattern position of the next one is
    // known, and any 8 bytes in a row tell where they stand.
    void Take(const std::uint8_t* bytes, std::size_t count, LONGLONG at)
    {
        pending_.insert(pending_.end(), bytes, bytes + count);
        Process(false, at);
    }

    // At the end, once the stream has stopped at streamEnd and the device
    // is drained: the last bytes may be fewer than it takes to tell where
    // they stand after a gap, but they can only be the stream's last ones.
    void Flush(LONGLONG at, unsigned long streamEnd)
    {
        streamEnd_ = streamEnd;
        Process(true, at);
    }
    const RingFigures& Figures() const { return figures_; }

    struct LongGap {
        LONGLONG at;
        unsigned long from;
        unsigned long length;
    };
    const std::vector<LongGap>& LongGaps() const { return longGaps_; }

private:
    static constexpr std::size_t kLongGapsKept = 20;
    static constexpr std::size_t kIdentify = 8;
    // Beyond the last stream position seen: what the stream makes until
    // the next look, at any rate the driver uses.
    static constexpr unsigned long kHeadMarginBytes = 16384;
    static constexpr unsigned long kSearchBack = 2 * quarn::RingSize;

    bool MatchesAt(unsigned long position, std::size_t from, std::size_t length) const
    {
        for (std::size_t i = 0; i < length; ++i)
            if (pending_[from + i] != SimPatternByte(position + i))
                return false;
        return true;
    }

    // The stream position of the kIdentify bytes from `from` on, searched
    // ahead first (a loss), then back (a duplicate).
    bool Locate(unsigned long& position, std::size_t from = 0) const
    {
        const LONGLONG seenAt = gRun.streamHeadAt.load();
        const LONGLONG sinceMs = seenAt == 0 ? 1000 : TicksToMs(Now() - seenAt) + 200;
        const unsigned long head = std::max(gRun.streamHead.load(), next_) + kHeadMarginBytes +
                                   static_cast<unsigned long>(gRun.options.rate * sinceMs / 1000);
        for (unsigned long p = next_ + 1; p < head; ++p)
            if (pending_[from] == SimPatternByte(p) && MatchesAt(p, from, kIdentify)) {
                position = p;
                return true;
            }
        const unsigned long back = std::min<unsigned long>(next_, kSearchBack);
        for (unsigned long p = next_ - back; p < next_; ++p)
            if (pending_[from] == SimPatternByte(p) && MatchesAt(p, from, kIdentify)) {
                position = p;
                return true;
            }
        return false;
    }

    // Two gaps within 8 bytes: the bytes up to the second one still tell
    // where they stand, 4 of them with a small chance of a false match in
    // the few hundred kilobytes searched.
    bool LocateShort(unsigned long& position)
    {
        for (std::size_t length = kIdentify - 1; length >= 4; --length) {
            const unsigned long head = std::max(gRun.streamHead.load(), next_) + kHeadMarginBytes + 2 * gRun.options.rate;
            for (unsigned long p = next_ >= kSearchBack ? next_ - kSearchBack : 0; p < head; ++p)
                if (pending_[0] == SimPatternByte(p) && MatchesAt(p, 0, length)) {
                    position = p;
                    return true;
                }
        }
        return false;
    }

    enum class Fragment { kPlaced, kNotPlaced, kNeedMore };

    // A few bytes between two gaps (a reply cut short by a fault, then a
    // drop): the run of kIdentify bytes behind them tells where the stream
    // goes on, and the few bytes must then be stream bytes in order between
    // where it was due and there. A short fragment can match there by
    // chance; the bytes are counted apart for that reason.
    Fragment PlaceFragment(std::size_t& length, unsigned long& position, unsigned long& resumeAt) const
    {
        for (length = 1; length < kIdentify; ++length) {
            if (pending_.size() < length + kIdentify)
                return Fragment::kNeedMore;
            if (!Locate(resumeAt, length) || resumeAt < next_ + length)
                continue;
            for (unsigned long p = next_; p + length <= resumeAt; ++p)
                if (pending_[0] == SimPatternByte(p) && MatchesAt(p, 0, length)) {
                    position = p;
                    return Fragment::kPlaced;
                }
        }
        return Fragment::kNotPlaced;
    }

    void Process(bool final, LONGLONG at)
    {
        std::size_t front = 0;
        while (front < pending_.size()) {
            const std::size_t left = pending_.size() - front;
            const std::size_t window = std::min(left, kIdentify);
            if (window < kIdentify && !final)
                break;  // wait for enough bytes to tell a position
            if (MatchesAt(next_, front, window)) {
                Consume(1, at);
                ++front;
                continue;
            }
            if (window < kIdentify) {
                if (streamEnd_ >= next_ + window && MatchesAt(streamEnd_ - window, front, window)) {
                    GoOnAt(streamEnd_ - window, at);
                    continue;
                }
                NoteWrong(at);
                ++front;
                continue;
            }
            pending_.erase(pending_.begin(), pending_.begin() + front);
            front = 0;
            unsigned long position = 0;
            if (pending_[0] == SimPatternByte(next_) && !Locate(position)) {
                // A gap right behind this byte: no 8 bytes in a row from
                // here stand together in the stream.
                Consume(1, at);
                front = 1;
                continue;
            }
            if (!Locate(position) && !LocateShort(position)) {
                std::size_t length = 0;
                unsigned long resumeAt = 0;
                const Fragment fragment = PlaceFragment(length, position, resumeAt);
                if (fragment == Fragment::kNeedMore && !final)
                    break;
                if (fragment == Fragment::kPlaced) {
                    GoOnAt(position, at);
                    for (std::size_t i = 0; i < length; ++i)
                        Consume(1, at);
                    figures_.fragmentBytes += static_cast<long long>(length);
                    front = length;
                    GoOnAt(resumeAt, at);
                    continue;
                }
                if (figures_.wrongBytes == 0) {
                    char text[160];
                    int used = std::snprintf(text, sizeof(text), "expected position %lu (byte %02x), saw", next_,
                                             SimPatternByte(next_));
                    for (std::size_t i = 0; i < 12 && i < pending_.size(); ++i)
                        used += std::snprintf(text + used, sizeof(text) - used, " %02x", pending_[i]);
                    gRun.firstWrongContext = text;
                }
                NoteWrong(at);
                front = 1;
                continue;
            }
            GoOnAt(position, at);
        }
        pending_.erase(pending_.begin(), pending_.begin() + front);
    }

    void Consume(std::size_t, LONGLONG at)
    {
        if (next_ < highest_) {
            figures_.duplicated++;
            if (figures_.firstDuplicateAt == 0)
                figures_.firstDuplicateAt = at;
        } else {
            figures_.published++;
            highest_ = next_ + 1;
        }
        ++next_;
    }

    // The stream goes on at position: the bytes between the furthest one
    // seen and there are a gap. Gaps as long as a lap of the ring are noted
    // with their moment: the device drops that much only in a long fault, so
    // beside the device's own count they tell a reader that was lapped.
    void GoOnAt(unsigned long position, LONGLONG at)
    {
        if (position > highest_) {
            const unsigned long length = position - std::max(next_, highest_);
            figures_.gaps += length;
            constexpr unsigned long kLongGap = 50000;
            if (length >= kLongGap && longGaps_.size() < kLongGapsKept)
                longGaps_.push_back({at, next_, length});
        }
        next_ = position;
    }

    void NoteWrong(LONGLONG at)
    {
        figures_.wrongBytes++;
        if (figures_.firstWrongAt == 0)
            figures_.firstWrongAt = at;
    }

    std::vector<std::uint8_t> pending_;
    std::vector<LongGap> longGaps_;
    unsigned long streamEnd_ = 0;  // known once the stream has stopped
    unsigned long next_ = 0;
    unsigned long highest_ = 0;
    RingFigures figures_;
};

}  // namespace soak
