// The worker that follows the serial receive ring (quarn_ring.h): it waits
// for the pump's signal of new bytes (looking every few milliseconds while
// the view is paused), counts what arrives (for the rate and the received
// total, also while the view is paused), reads the bytes unless the view is
// paused, and turns what the reader reports of losses into
// marks in the stream. It makes no device call: the ring is shared memory
// that the library's pump fills.
//
// Losses are what the reader reports: the laps its positions show
// (overruns, lost), and the looks so late that a lap may have gone unseen
// (possibleLaps).
#pragma once

#include "common/unique_resource.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace qp {

struct SerialItem {
    enum Kind { Bytes, Lost, PossiblyLost } kind = Bytes;
    std::vector<std::uint8_t> bytes;  // Bytes
    unsigned long count = 0;          // Lost: the bytes skipped; PossiblyLost: the look's gap in ms
    bool whilePaused = false;
};

struct SerialStats {
    bool ringOpen = false;
    unsigned long long received = 0;  // bytes that arrived since the panel started (lost ones included)
    unsigned long overruns = 0;       // laps the reader reported
    unsigned long long lostBytes = 0;
    unsigned long possibleLosses = 0; // looks so late that a lap may have gone unseen (the reader's possibleLaps)
    long waiting = 0;                 // unread bytes in the ring (paused)
    // Bytes per second: [0] the last complete second, back to [59].
    unsigned long perSecond[60] = {};
    bool lossInSecond[60] = {};
};

class SerialFeed {
public:
    SerialFeed(HWND notify, UINT message);
    ~SerialFeed();
    SerialFeed(const SerialFeed&) = delete;
    SerialFeed& operator=(const SerialFeed&) = delete;

    void Start();
    // Asks the worker to end and waits up to timeoutMs; false when it is
    // still inside a call of the library (a 20 s lock wait, its error box).
    bool Stop(DWORD timeoutMs = INFINITE);
    void SetPaused(bool paused) { paused_.store(paused); }

    // The items since the last call, oldest first.
    std::vector<SerialItem> Take();
    SerialStats Stats() const;

    // The worker's thread.
    void Run();

private:
    struct Reader;
    void Look();
    void Add(SerialItem item);
    void Notify();
    bool TakeLosses(bool paused, ULONGLONG gapMs);
    static unsigned long long Total(const Reader& reader);
    void Count(unsigned long long second, unsigned long bytes, bool loss);

    HWND notify_;
    UINT message_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> posted_{false};
    ULONGLONG lastNotifyMs_ = 0;  // under lock_
    quarn::UniqueHandle stop_;
    quarn::UniqueHandle thread_;

    // The reader's own (the worker's thread only).
    Reader* reader_ = nullptr;


    mutable std::mutex lock_;
    std::vector<SerialItem> items_;
    SerialStats stats_;
    // Seconds since start (GetTickCount64 / 1000) and their byte counts.
    std::deque<std::pair<unsigned long long, unsigned long>> seconds_;
    std::deque<unsigned long long> lossSeconds_;
};

}  // namespace qp
