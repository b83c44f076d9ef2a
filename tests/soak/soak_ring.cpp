// The ring reader (which never loads the library) and the thread that checks
// every byte it read against the device's pattern.
#include "tests/soak/soak_run.h"
#include "tests/soak/soak_ring.h"

#include "sim/pattern.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace soak {

// ---- The ring reader ------------------------------------------------------------

void HandOver(RingChunk chunk)
{
    {
        std::lock_guard<std::mutex> hold(gRun.chunksMutex);
        gRun.chunks.push_back(std::move(chunk));
    }
    gRun.chunksCame.notify_one();
}

// The reader maps the ring as any program may, keeps it mapped for the
// whole run (so that the section outlives every worker), and follows the
// write position.
DWORD WINAPI ReaderMain(LPVOID)
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    quarn::UniqueHandle mapping(OpenFileMappingA(FILE_MAP_READ, FALSE, quarn::kRingSectionName));
    quarn::UniqueView<void> view(mapping ? MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, quarn::RingSectionSize) : nullptr);
    if (!view) {
        std::printf("the reader cannot map the ring: error %lu\n", GetLastError());
        std::lock_guard<std::mutex> hold(gRun.chunksMutex);
        gRun.readerDone = true;
        gRun.chunksCame.notify_one();
        return 1;
    }
    const auto* ring = static_cast<const std::uint8_t*>(view.Get());
    auto position = [&] {
        return std::atomic_ref<const long>(*reinterpret_cast<const long*>(ring + quarn::RingWritePosOffset))
            .load(std::memory_order_acquire);
    };
    long last = position();
    bool stopping = false;
    LONGLONG lookedAt = Now();
    while (!stopping) {
        stopping = gRun.readerStop;
        Sleep(1);
        const long now = position();
        const LONGLONG at = Now();
        // A reader that stood for as long as the writer takes to fill the
        // ring would miss a whole lap unseen.
        gRun.readerLongestGapMs = std::max<long long>(gRun.readerLongestGapMs, TicksToMs(at - lookedAt));
        lookedAt = at;
        if (now == last)
            continue;
        if (now < 0 || now >= quarn::RingSize) {
            if (gRun.badPositions++ == 0)
                NoteFault("ring: write position outside the ring", at);
            continue;
        }
        RingChunk chunk{{}, at};
        chunk.bytes.reserve(static_cast<std::size_t>((now - last + quarn::RingSize) % quarn::RingSize));
        for (long i = last; i != now; i = (i + 1) % quarn::RingSize)
            chunk.bytes.push_back(ring[i]);
        gRun.readerLargestAdvance = std::max<long long>(gRun.readerLargestAdvance, static_cast<long long>(chunk.bytes.size()));
        HandOver(std::move(chunk));
        gRun.lastRingAdvance = at;
        last = now;
    }
    std::lock_guard<std::mutex> hold(gRun.chunksMutex);
    gRun.readerDone = true;
    gRun.chunksCame.notify_one();
    return 0;
}

// Checks what the reader copied, in order, until the reader is done.
DWORD WINAPI CheckerMain(LPVOID)
{
    for (;;) {
        std::unique_lock<std::mutex> hold(gRun.chunksMutex);
        gRun.chunksCame.wait(hold, [] { return !gRun.chunks.empty() || gRun.readerDone; });
        if (gRun.chunks.empty())
            break;
        RingChunk chunk = std::move(gRun.chunks.front());
        gRun.chunks.pop_front();
        hold.unlock();
        gRun.checker->Take(chunk.bytes.data(), chunk.bytes.size(), chunk.at);
    }
    gRun.checker->Flush(Now(), gRun.streamEnd.load());
    return 0;
}

}  // namespace soak
