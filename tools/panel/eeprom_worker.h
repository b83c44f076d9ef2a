// The worker that does the EEPROM's longer work, one job at a time: read a
// range, write one byte, compare a file with the device, write a compared
// file's differences, save a range into a file. Each job can be cancelled
// between two bytes, reports its progress, and ends with one line that
// says what it did, with counts when it stopped part-way.
#pragma once

#include "common/unique_resource.h"
#include "tools/panel/device_calls.h"
#include "tools/panel/grid_model.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qp {

// wParam of the worker's message.
constexpr WPARAM kEepromProgress = 0;
constexpr WPARAM kEepromFinished = 1;
constexpr WPARAM kEepromCells = 2;  // cells changed: repaint the grid

struct EepromProgress {
    bool busy = false;
    unsigned done = 0;
    unsigned total = 0;      // 0: not known (read to the end of the EEPROM)
    std::wstring activity;   // "Reading", "Comparing", ...
    std::wstring result;     // the last job's outcome
    bool canWrite = false;   // a compare left differences to write
};

class EepromWorker {
public:
    EepromWorker(HWND notify, UINT message, GridModel& grid, FailureLog& failures);
    ~EepromWorker();
    EepromWorker(const EepromWorker&) = delete;
    EepromWorker& operator=(const EepromWorker&) = delete;

    void Start();
    // Asks the worker to end and waits up to timeoutMs; false when it is
    // still inside a call of the library (a 20 s lock wait, its error box).
    bool Stop(DWORD timeoutMs = INFINITE);

    // last: empty for "up to the first address the device refuses".
    void ReadRange(unsigned first, std::optional<unsigned> last);
    void WriteByte(unsigned address, std::uint8_t value);
    void Compare(const std::wstring& path, unsigned first);
    void WriteCompared(bool verify);
    void Save(const std::wstring& path, unsigned first, std::optional<unsigned> last, bool verify);
    void Cancel() { cancel_.store(true); }

    EepromProgress Progress() const;
    const CallSlot& Slot() const { return slot_; }

    // The worker's thread.
    void Run();

private:
    struct Compared {
        std::wstring path;
        unsigned first = 0;
        std::vector<std::uint8_t> file;
        unsigned compared = 0;  // the bytes from first that the device gave
        std::vector<unsigned> differing;
    };

    // How a pass over a range ended.
    struct Pass {
        std::vector<std::uint8_t> bytes;  // what was read, from the first address on
        bool cancelled = false;
        bool failed = false;             // stopped at bytes.size(): the device failed the read
        CallResult failure;
    };

    void Queue(std::function<void()> job);
    void Begin(const wchar_t* activity, unsigned total);
    void Step(unsigned done);
    void Finish(const std::wstring& result);
    void CellsChanged(bool force = false);

    Pass ReadPass(unsigned first, std::optional<unsigned> last, const wchar_t* activity, bool markCells);
    void DoRead(unsigned first, std::optional<unsigned> last);
    void DoWriteByte(unsigned address, std::uint8_t value);
    void DoCompare(const std::wstring& path, unsigned first);
    void DoWriteCompared(bool verify);
    void DoSave(const std::wstring& path, unsigned first, std::optional<unsigned> last, bool verify);
    // Writes one byte and, when verify, reads it back; marks the cell.
    // Returns false when the write itself failed (failure says why).
    bool WriteOne(unsigned address, std::uint8_t value, bool verify, bool* readBackEqual, CallResult* failure);

    HWND notify_;
    UINT message_;
    GridModel& grid_;
    FailureLog& failures_;
    CallSlot slot_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> stopping_{false};
    ULONGLONG lastPostMs_ = 0;
    ULONGLONG lastCellsMs_ = 0;

    std::mutex queueLock_;
    std::deque<std::function<void()>> queue_;
    quarn::UniqueHandle work_;  // set when the queue is not empty or the worker must stop
    quarn::UniqueHandle thread_;

    mutable std::mutex progressLock_;
    EepromProgress progress_;
    std::optional<Compared> compared_;  // the worker's own
};

// "0x07FF"
std::wstring HexAddress(unsigned address);

// Reads a whole file of at most maxBytes; empty and error set on failure.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::wstring& path, std::size_t maxBytes, DWORD* error);
bool WriteWholeFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes, DWORD* error);

}  // namespace qp
