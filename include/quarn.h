/*
 * quarn.h: the interface of quarn.dll for host programs.
 *
 * Every function uses the stdcall convention and returns a 32-bit int. Link
 * against quarn.dll (libquarn.a for MinGW, quarn.lib for MSVC-style
 * linkers), or load it with LoadLibraryA and look the functions up with
 * QUARN_GET_PROC (by name) or QUARN_GET_PROC_BY_ORDINAL; the QUARN_PFN_
 * types match them.
 *
 * Every device operation is one request to the device under a lock shared by
 * all processes that load the library. A caller waits up to 20 seconds for
 * that lock; after that the lock is freed by force, an error box tells the
 * user, and the call fails. Results written through pointers are written
 * only when the call succeeds.
 *
 * Why a call failed: after any failure result (1, 1000, or 100 from the
 * probe) the calling thread's last error (GetLastError) names the cause:
 *   ERROR_INVALID_PARAMETER (87)  a pointer the function must write is null
 *                                 (nothing was sent), or the device refused
 *                                 the request's parameters (the simulated
 *                                 device: an address beyond its EEPROM)
 *   ERROR_TIMEOUT (1460)          the lock was not had within 20 seconds
 *                                 (the error box has been shown)
 *   ERROR_FILE_NOT_FOUND (2)      the device's driver cannot be reached (the
 *                                 device is unplugged, or no driver); any
 *                                 other error of opening the device is
 *                                 passed on as the platform gave it
 *   ERROR_INVALID_DATA (13)       the device answered every attempt with no
 *                                 reply bytes
 *   DeviceIoControl's own error   the device failed the request, for
 *                                 instance ERROR_IO_DEVICE (1117) or
 *                                 ERROR_GEN_FAILURE (31)
 *   the wait's own error          the lock could not be waited for at all
 *                                 (ERROR_INVALID_HANDLE: no lock was made)
 * After a success the last error is unspecified.
 *
 * The error box: caption "Error", an error icon, one OK button, no owner
 * window, task-modal and topmost. Its text (QUARN_ERROR_BOX_TEXT) is a
 * Persian sentence that means "a concurrency error in the use of the lock",
 * passed to MessageBoxA as 31 bytes of the Windows-1256 code page: where the
 * ANSI code page is another one, it shows as other letters. (docs/guide.md
 * gives it in Persian script.) The failing call returns once
 * the user dismisses it; while one box of the process shows, further
 * time-outs fail at once without another. A host avoids it by never keeping
 * the lock busy for 20 s: calls are short, and a lock whose holder no
 * longer runs is taken over by the next caller (or freed by TestDriver).
 *
 * Thread safety: each function says what it allows. All may be called from
 * any thread of the process, also at once: the lock orders them across
 * threads and processes. None may be called while the loader lock is held
 * (from DllMain, or a TLS callback), and the library must not be unloaded
 * while another thread is inside one of its calls.
 *
 * docs/guide.md, shipped with the library, says all of it.
 */
#ifndef QUARN_H
#define QUARN_H

/* quarn.dll is a 32-bit x86 DLL: a 64-bit (or ARM) process cannot load it,
   and a 64-bit build would fail to link against its import libraries. */
#if !defined(_M_IX86) && !defined(__i386__)
#error "quarn.dll is a 32-bit x86 DLL, which a 64-bit process cannot load: build this program for 32-bit x86 (Visual Studio: the Win32 platform, or the x86 Native Tools prompt for cl; MinGW: i686-w64-mingw32-gcc; clang: --target=i686-pc-windows-msvc)"
#endif

#include "quarn_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUARN_CALL __stdcall

#ifdef QUARN_BUILDING_DLL
#define QUARN_API
#else
#define QUARN_API __declspec(dllimport)
#endif

/* Results of DoGetInDataPorts, DoGetInDataPort, DoEEPROMRead, DoEEPROMWrite. */
#define QUARN_SUCCESS 0
#define QUARN_FAILURE 1
/* The failure result of DoEEPROMRead2, which otherwise returns the byte. */
#define QUARN_READ2_FAILURE 1000
/* Results of TestDriver and DoEEPROMRead3. */
#define QUARN_DRIVER_REACHABLE 200
#define QUARN_DRIVER_UNREACHABLE 100

/* The error box of a lock time-out (see above): its caption and its text,
   the Windows-1256 bytes of the Persian "a concurrency error in the use of
   the lock". A host that must not stop at it (a service, a test) can find
   the box by its caption, a dialog of class "#32770", and read its text. */
#define QUARN_ERROR_BOX_CAPTION "Error"
#define QUARN_ERROR_BOX_TEXT \
    "\xCE\xD8\xC7\xC6\xED\x20\xE5\xE3\xD2\xE3\xC7\xE4\xED\x20\xCF\xD1" \
    "\x20\xC7\xD3\xCA\xDD\xC7\xCF\xE5\x20\xC7\xD2\x20\xDE\xDD\xE1"

/* Bits of the mask written by DoGetInDataPorts: which ports were delivered. */
#define QUARN_PORT1_DELIVERED 1
#define QUARN_PORT2_DELIVERED 2
#define QUARN_PORT3_DELIVERED 4

/*
 * Ordinal 1. Reads the three input ports. Each port pointer may be null when
 * that port is not wanted; portMask must point to a writable byte. On success
 * (0) portMask holds the QUARN_PORTn_DELIVERED bits of the ports written: a
 * port is written when the device's reply holds it and its pointer is not
 * null. On failure (1) nothing is written.
 * Thread safety: any thread, any number at once; waits for the lock (up to
 * 20 s, then the error box).
 */
QUARN_API int QUARN_CALL DoGetInDataPorts(unsigned char* port1, unsigned char* port2, unsigned char* port3,
                                          unsigned char* portMask);

/* Ordinal 7. Reads the first input port into *port: 0 success, 1 failure.
   A null port is not refused: the request is still sent and its result
   returned, and nothing is written.
   Thread safety: any thread, any number at once; waits for the lock. */
QUARN_API int QUARN_CALL DoGetInDataPort(unsigned char* port);

/* Ordinal 4. Reads the EEPROM byte at address into *value: 0 success, 1
   failure (at once, without the lock, when value is null).
   Thread safety: any thread, any number at once; waits for the lock. */
QUARN_API int QUARN_CALL DoEEPROMRead(unsigned short address, unsigned char* value);

/* Ordinal 5. Reads the EEPROM byte at address, stores it in *value and
   returns it (0 to 255); 1000 on failure (at once, without the lock, when
   value is null).
   Thread safety: any thread, any number at once; waits for the lock. */
QUARN_API int QUARN_CALL DoEEPROMRead2(unsigned short address, unsigned char* value);

/* Ordinal 3. Writes value to the EEPROM at address: 0 success, 1 failure.
   A failed write may or may not have stored the byte: read it back to know.
   Thread safety: any thread, any number at once; waits for the lock. Two
   threads that write one address at once leave one of their bytes. */
QUARN_API int QUARN_CALL DoEEPROMWrite(unsigned short address, unsigned char value);

/* Ordinal 2. 200 when the device's driver can be reached, 100 when not.
   Sends nothing to the device and never waits for the lock. A successful
   probe also frees a lock whose holder no longer runs (or that names no
   holder, as an older library's holder does); a holder at work keeps it.
   Thread safety: any thread, any number at once. */
QUARN_API int QUARN_CALL TestDriver(void);

/* Ordinal 6. The same as TestDriver; it reads nothing from the EEPROM.
   Thread safety: as TestDriver. */
QUARN_API int QUARN_CALL DoEEPROMRead3(void);

typedef int(QUARN_CALL* QUARN_PFN_DoGetInDataPorts)(unsigned char*, unsigned char*, unsigned char*, unsigned char*);
typedef int(QUARN_CALL* QUARN_PFN_DoGetInDataPort)(unsigned char*);
typedef int(QUARN_CALL* QUARN_PFN_DoEEPROMRead)(unsigned short, unsigned char*);
typedef int(QUARN_CALL* QUARN_PFN_DoEEPROMRead2)(unsigned short, unsigned char*);
typedef int(QUARN_CALL* QUARN_PFN_DoEEPROMWrite)(unsigned short, unsigned char);
typedef int(QUARN_CALL* QUARN_PFN_TestDriver)(void);
typedef int(QUARN_CALL* QUARN_PFN_DoEEPROMRead3)(void);

/* The ordinals, for QUARN_GET_PROC_BY_ORDINAL. */
#define QUARN_ORDINAL_DoGetInDataPorts 1
#define QUARN_ORDINAL_TestDriver 2
#define QUARN_ORDINAL_DoEEPROMWrite 3
#define QUARN_ORDINAL_DoEEPROMRead 4
#define QUARN_ORDINAL_DoEEPROMRead2 5
#define QUARN_ORDINAL_DoEEPROMRead3 6
#define QUARN_ORDINAL_DoGetInDataPort 7

/*
 * A function of a loaded quarn.dll as its QUARN_PFN_ type, or NULL when the
 * module has no such export (include <windows.h> first):
 *
 *   HMODULE dll = LoadLibraryA("quarn.dll");
 *   QUARN_PFN_DoEEPROMRead2 read2 = QUARN_GET_PROC(dll, DoEEPROMRead2);
 *
 * GetProcAddress returns a FARPROC; a direct cast to another function type
 * warns under -Wextra (-Wcast-function-type) in C++. The cast goes through
 * void (*)(void), which GCC and clang accept to and from any function type.
 */
#define QUARN_GET_PROC(module, name) \
    ((QUARN_PFN_##name)(void (*)(void))GetProcAddress((module), #name))
#define QUARN_GET_PROC_BY_ORDINAL(module, name) \
    ((QUARN_PFN_##name)(void (*)(void))GetProcAddress((module), MAKEINTRESOURCEA(QUARN_ORDINAL_##name)))

#ifdef __cplusplus
}
#endif

#endif
