// The shared receive ring seen from outside the library, as any reader
// program maps it: by its name, with the layout of the interface.
#pragma once

#include "common/unique_resource.h"

#include <windows.h>

#include <cstdint>
#include <vector>

namespace quarntest {

inline constexpr char kRingSectionName[] = "KelvorinUSBRS232FileMappedHandleName";
inline constexpr char kRingOwnerMutexName[] = "KelvorinUSBRS232MutexHandleName";
inline constexpr long kRingSize = 100001;
inline constexpr unsigned long kRingSectionSize = 100017;
inline constexpr unsigned long kRingWritePosOffset = 100012;

class RingReader {
public:
    // Maps the existing section; empty when there is none.
    static RingReader Open();
    // Creates the section (or opens it when it exists) with read and write
    // access, as a program that keeps it open before the library comes.
    static RingReader Create();

    explicit operator bool() const { return static_cast<bool>(view_); }
    const std::uint8_t* Data() const { return view_.Get(); }
    std::uint8_t* MutableData() { return view_.Get(); }

    long Position() const;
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

// Follows the ring on a thread of its own, collecting every byte from the
// position it first saw, as a reader program would.
class RingCollector {
public:
    explicit RingCollector(const RingReader& ring);
    ~RingCollector();
    // Stops following; returns what was collected.
    std::vector<std::uint8_t> Finish();
    unsigned long PositionsSeen() const { return positions_; }

private:
    const RingReader& ring_;
    quarn::UniqueHandle stop_;
    quarn::UniqueHandle thread_;
    std::vector<std::uint8_t> bytes_;
    unsigned long positions_ = 0;
    static DWORD WINAPI Run(LPVOID self);
};

}  // namespace quarntest
