/*
 * quarn.h: the interface of quarn.dll for host programs.
 *
 * Every function uses the stdcall convention and returns a 32-bit int. Link
 * against quarn.dll, or load it with LoadLibraryA and look the functions up
 * with GetProcAddress by name (or by ordinal, given beside each); the
 * QUARN_PFN_ types match them.
 *
 * Every device operation is one request to the device under a lock shared by
 * all processes that load the library. A caller waits up to 20 seconds for
 * that lock; after that the lock is freed by force, an error box tells the
 * user, and the call fails. Results written through pointers are written
 * only when the call succeeds.
 *
 * Why a call failed: after any failure result (1, 1000, or 100 from the
 * probe) the calling thread's last error (GetLastError) names the cause:
 *   ERROR_INVALID_PARAMETER (87)  a pointer the function must write is null;
 *                                 nothing was sent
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
 */
#ifndef QUARN_H
#define QUARN_H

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
 */
QUARN_API int QUARN_CALL DoGetInDataPorts(unsigned char* port1, unsigned char* port2, unsigned char* port3,
                                          unsigned char* portMask);

/* Ordinal 7. Reads the first input port into *port: 0 success, 1 failure. */
QUARN_API int QUARN_CALL DoGetInDataPort(unsigned char* port);

/* Ordinal 4. Reads the EEPROM byte at address into *value: 0 success, 1 failure. */
QUARN_API int QUARN_CALL DoEEPROMRead(unsigned short address, unsigned char* value);

/* Ordinal 5. Reads the EEPROM byte at address, stores it in *value and
   returns it (0 to 255); 1000 on failure. */
QUARN_API int QUARN_CALL DoEEPROMRead2(unsigned short address, unsigned char* value);

/* Ordinal 3. Writes value to the EEPROM at address: 0 success, 1 failure. */
QUARN_API int QUARN_CALL DoEEPROMWrite(unsigned short address, unsigned char value);

/* Ordinal 2. 200 when the device's driver can be reached, 100 when not.
   Sends nothing to the device and never waits for the lock. A successful
   probe also frees a lock whose holder no longer runs (or that names no
   holder, as an older library's holder does); a holder at work keeps it. */
QUARN_API int QUARN_CALL TestDriver(void);

/* Ordinal 6. The same as TestDriver; it reads nothing from the EEPROM. */
QUARN_API int QUARN_CALL DoEEPROMRead3(void);

typedef int(QUARN_CALL* QUARN_PFN_DoGetInDataPorts)(unsigned char*, unsigned char*, unsigned char*, unsigned char*);
typedef int(QUARN_CALL* QUARN_PFN_DoGetInDataPort)(unsigned char*);
typedef int(QUARN_CALL* QUARN_PFN_DoEEPROMRead)(unsigned short, unsigned char*);
typedef int(QUARN_CALL* QUARN_PFN_DoEEPROMRead2)(unsigned short, unsigned char*);
typedef int(QUARN_CALL* QUARN_PFN_DoEEPROMWrite)(unsigned short, unsigned char);
typedef int(QUARN_CALL* QUARN_PFN_TestDriver)(void);
typedef int(QUARN_CALL* QUARN_PFN_DoEEPROMRead3)(void);

#ifdef __cplusplus
}
#endif

#endif
