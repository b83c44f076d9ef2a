#include "pump/ring.h"

#include "common/constants.h"
#include "common/process_slot.h"
#include "common/unique_resource.h"
#include "lock/lock_storage.h"
#include "pump/ring_signal.h"

#include <atomic>
#include <cstddef>
#include <utility>

namespace quarn {
namespace {

// The section as every process maps it.
struct RingSection {
    BYTE Ring[RingSize];
    BYTE Reserved[RingWritePosOffset - RingSize];
    LONG WritePos;  // the shared write position
    // One more reserved byte follows, within RingSectionSize.
};
static_assert(offsetof(RingSection, WritePos) == RingWritePosOffset);
static_assert(sizeof(RingSection) < RingSectionSize);

// The process-wide slots of the ring.
constinit ProcessSlot<UniqueHandle> RingOwnerMutex;
constinit ProcessSlot<UniqueHandle> RingMapping;
constinit ProcessSlot<UniqueView<RingSection>> RingView;
// The writer's own copy of the write position, and the position it last
// published.
LONG RingWritePos = 0;
LONG PublishedPos = 0;

std::atomic_ref<LONG> SharedWritePos()
{
    return std::atomic_ref<LONG>(RingView->Get()->WritePos);
}

// The position to continue at: the shared one, unless it lies outside the
// ring (only a writer other than the library leaves such a value); a fresh
// section holds zeros, so a new ring starts at 0.
LONG ContinuationPosition()
{
    if (!RingMapped())
        return 0;
    const LONG shared = SharedWritePos().load(std::memory_order_acquire);
    return shared >= 0 && shared < RingSize ? shared : 0;
}

// The one store of the shared position: after the ring bytes, as one
// aligned 32-bit store with release ordering. A position that moved is
// signalled to the readers that wait for it.
void Publish(LONG position)
{
    SharedWritePos().store(position, std::memory_order_release);
    NoteRingPublication();
    if (position == PublishedPos)
        return;
    PublishedPos = position;
    SignalPublication();
}

}  // namespace

void RingAttach()
{
    // Not taken here: the pump thread takes it, in the creating process as
    // in every other, so that ownership lasts exactly as long as a pump.
    RingOwnerMutex->Reset(CreateMutexA(nullptr, FALSE, kRingOwnerMutexName));

    // An existing section comes back with its size and contents.
    RingMapping->Reset(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, kRingSectionProtection, 0, RingSectionSize,
                                         kRingSectionName));
    if (!*RingMapping)
        return;
    RingView->Reset(static_cast<RingSection*>(MapViewOfFile(RingMapping->Get(), FILE_MAP_WRITE, 0, 0, RingSectionSize)));
    if (*RingView)
        RingSignalAttach();
}

void RingDetach()
{
    RingSignalDetach();
    RingView->Reset();
    RingMapping->Reset();
    RingOwnerMutex->Reset();
}

RingOwnership::~RingOwnership()
{
    if (state_ == State::kNone)
        return;
    NoteRingOwner(false);
    if (state_ == State::kMutexHeld)
        ReleaseMutex(RingOwnerMutex->Get());
}

RingOwnership TakeRingOwnership(HANDLE stop)
{
    auto held = RingOwnership::State::kWithoutMutex;
    if (*RingOwnerMutex) {
        // Also in the process that created the mutex: whichever pump holds it
        // is the one writer, whatever became of the thread that loaded the
        // library.
        const HANDLE waits[] = {RingOwnerMutex->Get(), stop};
        switch (WaitForMultipleObjects(2, waits, FALSE, INFINITE)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED_0:  // the last writer ended without handing over
            held = RingOwnership::State::kMutexHeld;
            break;
        default:
            return {};  // stopped, or no usable wait: never a second writer
        }
    }
    PublishedPos = RingWritePos = ContinuationPosition();
    NoteRingOwner(true);
    return RingOwnership(held);
}

bool RingMapped()
{
    return static_cast<bool>(*RingView);
}

BYTE* RingWriteAddress()
{
    return RingView->Get()->Ring + RingWritePos;
}

LONG RingRoomToEnd()
{
    return RingSize - RingWritePos;
}

void RingPublishStored(LONG stored)
{
    if (stored < RingRoomToEnd())
        Publish(RingWritePos + stored);
}

bool RingCommit(LONG stored)
{
    const LONG next = RingWritePos + stored;
    const bool atEnd = next >= RingSize;
    RingWritePos = atEnd ? 0 : next;
    Publish(RingWritePos);
    return atEnd;
}

}  // namespace quarn
