// The EEPROM as the panel knows it: one cell for each of the interface's
// 65536 addresses, written by the EEPROM worker and painted by the grid.
#pragma once

#include "tools/panel/panel_ids.h"

#include <windows.h>

#include <array>
#include <cstdint>

namespace qp {

constexpr unsigned kAddressCount = 0x10000;  // the interface's 16-bit addresses
constexpr unsigned kBytesPerRow = 16;

struct Cell {
    std::uint8_t value = 0;  // the device's byte, as last read or written
    std::uint8_t state = GRID_UNKNOWN;
    std::uint8_t file = 0;   // the compared file's byte, where state is GRID_DIFFERS
};

class GridModel {
public:
    GridModel() { InitializeSRWLock(&lock_); }
    GridModel(const GridModel&) = delete;
    GridModel& operator=(const GridModel&) = delete;

    Cell Get(unsigned address) const
    {
        AcquireSRWLockShared(&lock_);
        const Cell cell = cells_[address % kAddressCount];
        ReleaseSRWLockShared(&lock_);
        return cell;
    }

    void Set(unsigned address, Cell cell)
    {
        AcquireSRWLockExclusive(&lock_);
        cells_[address % kAddressCount] = cell;
        ReleaseSRWLockExclusive(&lock_);
    }

    // Copies the cells of one row, for painting it without holding the
    // lock while drawing.
    void GetRow(unsigned row, Cell (&out)[kBytesPerRow]) const
    {
        AcquireSRWLockShared(&lock_);
        for (unsigned i = 0; i < kBytesPerRow; ++i)
            out[i] = cells_[(row * kBytesPerRow + i) % kAddressCount];
        ReleaseSRWLockShared(&lock_);
    }

    // A compare's differences are the compare's: a new compare, or a read
    // of the range, shows the device again.
    void ClearDifferences(unsigned from, unsigned count)
    {
        AcquireSRWLockExclusive(&lock_);
        for (unsigned a = from; a < from + count && a < kAddressCount; ++a)
            if (cells_[a].state == GRID_DIFFERS)
                cells_[a].state = GRID_READ;
        ReleaseSRWLockExclusive(&lock_);
    }

    // The device's bytes of from..from+count-1 as read or written earlier
    // are no longer current (a read failed before them, the device went
    // away): they show greyed until they are read again.
    void MarkStale(unsigned from, unsigned count)
    {
        AcquireSRWLockExclusive(&lock_);
        for (unsigned a = from; a < from + count && a < kAddressCount; ++a)
            if (IsDevicesByte(cells_[a].state))
                cells_[a].state = GRID_STALE;
        ReleaseSRWLockExclusive(&lock_);
    }

private:
    static bool IsDevicesByte(std::uint8_t state)
    {
        return state == GRID_READ || state == GRID_WRITTEN || state == GRID_SENT;
    }

    mutable SRWLOCK lock_;
    std::array<Cell, kAddressCount> cells_{};
};

}  // namespace qp
