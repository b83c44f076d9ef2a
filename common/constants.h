// The library's constants, function codes and result codes, each defined
// here once. The results that host programs see come from the public header.
#pragma once

#include "include/quarn.h"

#include <windows.h>

#include <cstdint>

namespace quarn {

// ---- The device's driver ---------------------------------------------------

inline constexpr char kDevicePath[] = "\\\\.\\VOD309ORU_0";
// Device type 0, function 0x202, METHOD_BUFFERED, FILE_ANY_ACCESS.
inline constexpr DWORD kDeviceControlCode = 0x808;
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
