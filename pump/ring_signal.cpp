#include "pump/ring_signal.h"

#include "common/constants.h"
#include "common/process_slot.h"
#include "common/unique_resource.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace quarn {
namespace {

constinit ProcessSlot<UniqueHandle> SignalMapping;
constinit ProcessSlot<UniqueView<RingSignalSection>> SignalView;
constinit ProcessSlot<UniqueHandle> SignalSemaphore;

std::atomic_ref<std::uint32_t> Word(std::uint32_t& word)
{
    return std::atomic_ref<std::uint32_t>(word);
}

// A fresh section holds zeros: whoever comes first, pump or reader, sets the
// version word. A section of another version is left alone.
bool UsableVersion(RingSignalSection& section)
{
    std::uint32_t version = 0;
    return Word(section.Version).compare_exchange_strong(version, kRingSignalVersion) ||
           version == kRingSignalVersion;
}

}  // namespace

void RingSignalAttach()
{
    SignalMapping->Reset(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kRingSignalSectionSize,
                                           kRingSignalSectionName));
    if (!*SignalMapping)
        return;
    SignalView->Reset(static_cast<RingSignalSection*>(
        MapViewOfFile(SignalMapping->Get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kRingSignalSectionSize)));
    if (*SignalView)
        SignalSemaphore->Reset(CreateSemaphoreA(nullptr, 0, kRingSignalSemaphoreMost, kRingSignalSemaphoreName));
    if (!*SignalSemaphore || !UsableVersion(*SignalView->Get()))
        RingSignalDetach();
}

void RingSignalDetach()
{
    SignalSemaphore->Reset();
    SignalView->Reset();
    SignalMapping->Reset();
}

void SignalPublication()
{
    if (!*SignalSemaphore)
        return;
    RingSignalSection& section = *SignalView->Get();
    // The count is taken before the sequence number moves, and released
    // after: a reader that is woken finds the number moved, so it knows that
    // its count was taken and counts itself again before it waits again.
    const std::uint32_t waiters = Word(section.Waiters).exchange(0);
    Word(section.Sequence).fetch_add(1);
    // A reader that writes nonsense into the count gets at most the most
    // the semaphore holds.
    if (waiters > 0)
        ReleaseSemaphore(SignalSemaphore->Get(),
                         static_cast<LONG>(waiters < static_cast<std::uint32_t>(kRingSignalSemaphoreMost)
                                               ? waiters
                                               : static_cast<std::uint32_t>(kRingSignalSemaphoreMost)),
                         nullptr);
}

}  // namespace quarn
