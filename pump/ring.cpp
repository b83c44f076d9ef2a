#include "pump/ring.h"

#include "common/constants.h"
#include "common/process_slot.h"
#include "common/unique_resource.h"

#include <atomic>
#include <utility>

namespace quarn {
namespace {

// The process-wide slots of the ring.
ProcessSlot<UniqueHandle> RingOwnerMutex;
// True while this process's pump holds the mutex.
bool RingMutexHeld = false;
ProcessSlot<UniqueHandle> RingMapping;
ProcessSlot<UniqueView> RingView;
// The writer's own copy of the write position.
LONG RingWritePos = 0;

BYTE* Section()
{
    return static_cast<BYTE*>(RingView->Get());
}

std::atomic_ref<LONG> SharedWritePos()
{
    return std::atomic_ref<LONG>(*reinterpret_cast<LONG*>(Section() + RingWritePosOffset));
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
    RingView->Reset(MapViewOfFile(RingMapping->Get(), FILE_MAP_WRITE, 0, 0, RingSectionSize));
}

void RingDetach()
{
    RingView->Reset();
    RingMapping->Reset();
    RingOwnerMutex->Reset();
}

bool TakeRingOwnership(HANDLE stop)
{
    if (*RingOwnerMutex) {
        // Also in the process that created the mutex: whichever pump holds it
        // is the one writer, whatever became of the thread that loaded the
        // library.
        const HANDLE waits[] = {RingOwnerMutex->Get(), stop};
        switch (WaitForMultipleObjects(2, waits, FALSE, INFINITE)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED_0:  // the last writer ended without handing over
            RingMutexHeld = true;
            break;
        default:
            return false;  // stopped, or no usable wait: never a second writer
        }
    }
    RingWritePos = ContinuationPosition();
    return true;
}

void ReleaseRingOwnership()
{
    // Cleared first: another pump of this process (a later load's, while
    // this one was left running by an unload) may take it at once.
    if (std::exchange(RingMutexHeld, false))
        ReleaseMutex(RingOwnerMutex->Get());
}

bool RingMapped()
{
    return static_cast<bool>(*RingView);
}

BYTE* RingWriteAddress()
{
    return Section() + RingWritePos;
}

LONG RingRoomToEnd()
{
    return RingSize - RingWritePos;
}

bool RingCommit(LONG stored)
{
    const LONG next = RingWritePos + stored;
    const bool atEnd = next >= RingSize;
    RingWritePos = atEnd ? 0 : next;
    // After the ring bytes, as one aligned 32-bit store.
    SharedWritePos().store(RingWritePos, std::memory_order_release);
    return atEnd;
}

}  // namespace quarn
