// The library's constants, function codes and result codes, each defined
// here once. The results that host programs see come from the public header.
//
// Naming: a name that the library's contract gives keeps its spelling there
// (DeviceRequest's function codes, RingSize, RingWritePosOffset,
// AccessLockTimeout, PumpTimerPeriod); every other constant has the k
// prefix.
#pragma once

#include "include/quarn.h"
#include "include/quarn_ring.h"
#include "common/lock_record.h"

#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarn {

// ---- The device's driver ---------------------------------------------------

inline constexpr char kDevicePath[] = "\\\\.\\VOD309ORU_0";
inline constexpr DWORD kDeviceType = 0;
inline constexpr DWORD kDeviceRequestFunction = 0x202;
inline constexpr DWORD kDeviceControlCode =
    CTL_CODE(kDeviceType, kDeviceRequestFunction, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(kDeviceControlCode == 0x808);
inline constexpr DWORD kRequestPacketSize = 5;
inline constexpr int kRequestAttempts = 3;
// The driver is never offered more reply room than this.
inline constexpr LONG kReplyCap = 255;
// The reply buffer: the driver fills at most kReplyCap bytes of it.
inline constexpr std::size_t kReplyBufferSize = 257;

// Function codes: the first byte of every request.
inline constexpr std::uint8_t FuncGetInDataPorts = 7;
inline constexpr std::uint8_t FuncEEPROMRead = 8;
inline constexpr std::uint8_t FuncEEPROMWrite = 9;
inline constexpr std::uint8_t FuncRS232Read = 14;

// Reply lengths wanted.
inline constexpr LONG kPortsReplyLength = 3;
inline constexpr LONG kEEPROMReplyLength = 1;

// ---- The cross-process access lock ----------------------------------------

inline constexpr char kAccessLockName[] = "KelvorinDLLEvent";
inline constexpr DWORD AccessLockTimeout = 20000;  // ms

// The error box of a lock time-out: caption "Error", no owner, and the
// Persian "خطائي همزماني در استفاده از قفل" ("a concurrency error in the use
// of the lock") as 31 bytes of the Windows-1256 code page.
inline constexpr char kErrorBoxText[] =
    "\xCE\xD8\xC7\xC6\xED\x20\xE5\xE3\xD2\xE3\xC7\xE4\xED\x20\xCF\xD1"
    "\x20\xC7\xD3\xCA\xDD\xC7\xCF\xE5\x20\xC7\xD2\x20\xDE\xDD\xE1";
static_assert(sizeof(kErrorBoxText) == 32, "31 bytes and the terminating zero");
inline constexpr char kErrorBoxCaption[] = "Error";
inline constexpr UINT kErrorBoxStyle = MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_TOPMOST;
static_assert(kErrorBoxStyle == 0x42010);

// The lock's record (its name, version and layout) and the generations'
// owner mutexes are laid out in common/lock_record.h, which the tools and
// tests read as well. This process keeps at most this many generations'
// mutex handles open (the generation moves on only when a lock is freed for
// a holder that could not free it itself).
inline constexpr std::size_t kOwnerMutexesKept = 32;
// From its load on, a process holds the current generation's mutex and this
// many after it, so that a holder's death leaves the mutex (abandoned) for
// the other processes even when the holder's was the only process that had
// taken the lock in that generation.
inline constexpr ULONG kOwnerMutexesAhead = 3;
// A waiter looks at the record after this first slice of its wait, and then
// again after every further slice, until its AccessLockTimeout has passed.
inline constexpr DWORD kLockFirstSlice = 50;        // ms
inline constexpr DWORD kLockSlice = 50;             // ms
// A waiter frees a lock whose holder ended inside its release (after it let
// go of the mutex, before or after its set) only when the releasing mark is
// younger than this: long enough for a waiter to look twice, short enough
// that an old end is no sign of who holds the lock now.
inline constexpr DWORD kEndedReleasingRecent = 1000;  // ms
// A probe that finds the lock held with no holder of ours at it, or a
// holder ended inside its release, looks again after this pause (long
// enough for every waiter to see a slice of its wait run out, and so take an
// event that was set) before it frees the lock.
inline constexpr DWORD kSecondLookPause = 2 * kLockSlice;  // ms
// A waiter that finds a releaser ended inside its release looks again a
// slice later: an event that the releaser did set is taken at once by a
// waiter of ours (the waits are in the platform's queue, not in slices), so
// one slice shows whether the word moved on.
inline constexpr DWORD kReleasingLookPause = kLockSlice;  // ms

// ---- The shared receive ring ------------------------------------------------

inline constexpr char kRingOwnerMutexName[] = "KelvorinUSBRS232MutexHandleName";
inline constexpr char kRingSectionName[] = "KelvorinUSBRS232FileMappedHandleName";
// The ring occupies section offsets 0 to RingSize - 1.
inline constexpr LONG RingSize = 100001;
inline constexpr DWORD RingSectionSize = 100017;
// The shared write position: a signed 32-bit integer, 4-byte aligned.
inline constexpr DWORD RingWritePosOffset = 100012;
static_assert(RingWritePosOffset % 4 == 0, "the position is published as one aligned store");
// The public reader header states the same layout for host programs; the two
// must never drift apart.
static_assert(RingSize == QUARN_RING_SIZE && RingSectionSize == QUARN_RING_SECTION_SIZE &&
                  RingWritePosOffset == QUARN_RING_WRITE_POS_OFFSET,
              "include/quarn_ring.h states the ring's layout as this file does");
static_assert(std::string_view(kRingSectionName) == QUARN_RING_SECTION_NAME,
              "include/quarn_ring.h names the ring's section as this file does");
inline constexpr DWORD kRingSectionProtection = PAGE_READWRITE | SEC_COMMIT | SEC_NOCACHE;
static_assert(kRingSectionProtection == 0x18000004);

// ---- The receive pump ---------------------------------------------------------

// The pump's tick: a periodic waitable timer that the pump thread owns.
inline constexpr UINT PumpTimerPeriod = 10;       // ms
// Asked for where the platform has no high-resolution waitable timer.
inline constexpr UINT kPumpTimerResolution = 1;   // ms
inline constexpr DWORD kFailedDrainPause = 2000;  // ms
// A serial request asks for the bytes still wanted plus the header byte, at
// most this many (the exchange offers at most kReplyCap of them).
inline constexpr LONG kSerialReplyLengthMost = 256;
inline constexpr LONG kSerialHeaderLength = 1;
// While every reply of a drain fills the room offered (a backlog at the
// device), the drain lets go of the lock after this long and takes it again
// behind the callers that wait, so that their wait stays this short.
inline constexpr LONGLONG kDrainSlice = 5;  // ms

// ---- Unloading --------------------------------------------------------------

inline constexpr DWORD kPumpDoneWait = 5000;       // ms, for the pump at an unload
// The quit hook's wait for the pump at WM_QUIT: short, since the hooks after
// it see the message only once it has passed it on. A pump that ends later
// is waited for by the unload.
inline constexpr DWORD kQuitHookWait = 100;        // ms
// While waiting for the pump, a request that the driver holds is cancelled
// and an error box that the pump shows is dismissed this often.
inline constexpr DWORD kPumpWaitSlice = 10;        // ms
// The longest an unload on another thread waits for a call of the quit hook
// to leave the library's code (its stop of the pump is bounded by
// kQuitHookWait); only a loading thread held there (suspended) takes longer.
inline constexpr DWORD kQuitHookLeaveWait = kQuitHookWait + 2000;  // ms

// ---- Result codes of the exports ------------------------------------------

inline constexpr int kResultSuccess = QUARN_SUCCESS;
inline constexpr int kResultFailure = QUARN_FAILURE;
inline constexpr int kRead2Failure = QUARN_READ2_FAILURE;
inline constexpr int kDriverReachable = QUARN_DRIVER_REACHABLE;
inline constexpr int kDriverUnreachable = QUARN_DRIVER_UNREACHABLE;

inline constexpr std::uint8_t kPort1Delivered = QUARN_PORT1_DELIVERED;
inline constexpr std::uint8_t kPort2Delivered = QUARN_PORT2_DELIVERED;
inline constexpr std::uint8_t kPort3Delivered = QUARN_PORT3_DELIVERED;

}  // namespace quarn
