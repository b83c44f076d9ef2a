#include "tests/support/ring_reader.h"

#include "sim/pattern.h"
#include "tests/support/windows.h"


#include <atomic>

namespace quarntest {

using quarn::RingSectionSize;
using quarn::RingSize;
using quarn::RingWritePosOffset;

RingReader RingReader::Open(const char* name, DWORD access)
{
    RingReader ring;
    ring.mapping_.Reset(OpenFileMappingA(access, FALSE, name));
    if (ring.mapping_)
        ring.view_.Reset(static_cast<std::uint8_t*>(MapViewOfFile(ring.mapping_.Get(), access, 0, 0, RingSectionSize)));
    return ring;
}

RingReader RingReader::Create(const char* name)
{
    RingReader ring;
    ring.mapping_.Reset(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, RingSectionSize, name));
    if (ring.mapping_)
        ring.view_.Reset(static_cast<std::uint8_t*>(MapViewOfFile(ring.mapping_.Get(), FILE_MAP_WRITE, 0, 0, RingSectionSize)));
    return ring;
}

long RingReader::Position() const
{
    // Pairs with a release store such as SetPosition's: bytes written before the position was
    // published are visible once it is read here.
    return std::atomic_ref<const long>(*reinterpret_cast<const long*>(Data() + RingWritePosOffset))
        .load(std::memory_order_acquire);
}

void RingReader::SetPosition(long position)
{
    std::atomic_ref<long>(*reinterpret_cast<long*>(MutableData() + RingWritePosOffset))
        .store(position, std::memory_order_release);
}

std::vector<std::uint8_t> RingReader::Between(long from, long to) const
{
    std::vector<std::uint8_t> bytes;
    // From RingSize - 1 to 1 this copies the last byte and then byte 0; equal positions give
    // nothing. Both must lie in 0 to RingSize - 1, or at would never meet to.
    for (long at = from; at != to; at = (at + 1) % RingSize)
        bytes.push_back(Data()[at]);
    return bytes;
}

std::vector<std::uint8_t> RingReader::Snapshot() const
{
    return std::vector<std::uint8_t>(Data(), Data() + RingSectionSize);
}

bool RingReader::WaitForPosition(long position, DWORD timeoutMs) const
{
    // The position is looked at before the deadline, so a timeout of 0 still checks once.
    const ULONGLONG deadline = NowMs() + timeoutMs;
    while (Position() != position) {
        if (NowMs() >= deadline)
            return false;
        Sleep(5);
    }
    return true;
}

RingCollector::RingCollector(const RingReader& ring)
    : ring_(ring), start_(ring.Position()), stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      thread_(CreateThread(nullptr, 0, &RingCollector::Run, this, 0, nullptr))
{
}

RingCollector::~RingCollector()
{
    Finish();
}

std::vector<std::uint8_t> RingCollector::Finish()
{
    // The thread is waited for before bytes_ is read, so the vector needs no lock. Resetting the
    // handle lets the destructor call this again after an explicit Finish.
    if (thread_) {
        SetEvent(stop_.Get());
        WaitForSingleObject(thread_.Get(), INFINITE);
        thread_.Reset();
    }
    return bytes_;
}

DWORD WINAPI RingCollector::Run(LPVOID self)
{
    auto* follower = static_cast<RingCollector*>(self);
    long last = follower->start_;
    for (;;) {
        const bool stopping = WaitForSingleObject(follower->stop_.Get(), 2) == WAIT_OBJECT_0;
        const long now = follower->ring_.Position();
        if (now != last) {
            const auto fresh = follower->ring_.Between(last, now);
            follower->bytes_.insert(follower->bytes_.end(), fresh.begin(), fresh.end());
            follower->positions_++;
            last = now;
        }
        if (stopping)
            return 0;
    }
}

StreamPlacement PlaceInStream(const std::vector<std::uint8_t>& got, unsigned long length)
{
    constexpr std::size_t kRun = 8;
    StreamPlacement placement;
    unsigned long at = 0;
    for (std::size_t i = 0; i < got.size();) {
        if (at < length && got[i] == SimPatternByte(at)) {
            ++i;
            ++at;
            continue;
        }
        const auto runAt = [&](unsigned long from) {
            for (std::size_t k = 0; k < kRun && i + k < got.size(); ++k)
                if (from + k >= length || got[i + k] != SimPatternByte(from + k))
                    return false;
            return true;
        };
        unsigned long next = at + 1;
        while (next < length && !runAt(next))
            ++next;
        if (next >= length) {
            ++placement.misplaced;
            ++i;
            continue;
        }
        placement.missing += next - at;
        placement.gaps += " " + std::to_string(at) + "+" + std::to_string(next - at);
        at = next;
    }
    if (at < length) {
        placement.missing += length - at;
        placement.gaps += " " + std::to_string(at) + "+" + std::to_string(length - at) + "(end)";
    }
    return placement;
}

}  // namespace quarntest
