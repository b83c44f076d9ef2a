// The shared receive ring seen from outside the library, as any reader
// program maps it: by its name, with the layout that common/constants.h
// (and, for host programs, include/quarn_ring.h) states. The benchmark's
// reference pump writes a ring of the same layout under another name.
#pragma once

#include "common/constants.h"
#include "common/unique_resource.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarntest {

// How far the position moved from one look to the next, across the end.
inline long RingDistance(long from, long to) { return (to - from + quarn::RingSize) % quarn::RingSize; }

class RingReader {
public:
    // Maps the existing section (by default the library's, with read and
    // write access); empty when there is none.
    static RingReader Open(const char* name = quarn::kRingSectionName, DWORD access = FILE_MAP_READ | FILE_MAP_WRITE);
    // Creates the section (or opens it when it exists) with read and write
    // access, as a program that keeps it open before the library comes, or
    // as a pump of its own that writes it.
    static RingReader Create(const char* name = quarn::kRingSectionName);

    explicit operator bool() const { return static_cast<bool>(view_); }
    const std::uint8_t* Data() const { return view_.Get(); }
    std::uint8_t* MutableData() { return view_.Get(); }

    // The write position, loaded with acquire ordering.
    long Position() const;
    // Publishes a write position with release ordering.
    void SetPosition(long position);
    // The ring bytes from one position up to another, across the ring's end.
    std::vector<std::uint8_t> Between(long from, long to) const;
    std::vector<std::uint8_t> Snapshot() const;
    // Waits until the position is the one given.
    bool WaitForPosition(long position, DWORD timeoutMs) const;

private:
    quarn::UniqueHandle mapping_;
    quarn::UniqueView<std::uint8_t> view_;
};

// Where a run of ring bytes stands in the simulated device's stream
// (sim/pattern.h) of length bytes: how many of the stream's bytes it lacks,
// and how many of its bytes stand nowhere in it (doubled or reordered).
// Eight bytes in a row tell where they stand.
struct StreamPlacement {
    unsigned long missing = 0;
    unsigned long misplaced = 0;
    // Where the missing bytes are: "stream offset+count" for each gap, the
    // end's included, so that a failure tells a gap at a kill from one at
    // the start or the end of the stream.
    std::string gaps;
};
StreamPlacement PlaceInStream(const std::vector<std::uint8_t>& got, unsigned long length);

// Follows the ring on a thread of its own, collecting every byte from the
// position at its construction on, as a reader program would.
class RingCollector {
public:
    explicit RingCollector(const RingReader& ring);
    ~RingCollector();
    // Stops following; returns what was collected.
    std::vector<std::uint8_t> Finish();
    unsigned long PositionsSeen() const { return positions_; }

private:
    const RingReader& ring_;
    // Read before the thread starts: a thread that began late would miss
    // the bytes published meanwhile.
    long start_;
    quarn::UniqueHandle stop_;
    quarn::UniqueHandle thread_;
    std::vector<std::uint8_t> bytes_;
    unsigned long positions_ = 0;
    static DWORD WINAPI Run(LPVOID self);
};

}  // namespace quarntest
