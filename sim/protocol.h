/*
 * The simulated device: what it answers on its device path, and the separate
 * control channel through which tests, benchmarks and users shape it.
 *
 * Shared by the kernel-mode driver (C) and its user-mode client (C++). The
 * device-side values are defined here on purpose and not taken from the
 * library's own headers: the simulator is the other end of the interface, so
 * a wrong value in the library shows up as a failing test instead of being
 * copied into both sides.
 */
#ifndef QUARNSIM_PROTOCOL_H
#define QUARNSIM_PROTOCOL_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The device as a host sees it ------------------------------------- */

#define SIM_DEVICE_NAME        L"\\Device\\VOD309ORU_0"
#define SIM_DEVICE_LINK        L"\\DosDevices\\VOD309ORU_0"
#define SIM_DEVICE_PATH_A      "\\\\.\\VOD309ORU_0"

/* The one control code of the device: type 0, function 0x202, buffered. */
#define SIM_IOCTL_DEVICE_REQUEST 0x808u

#define SIM_PACKET_SIZE        5u    /* code, first parameter LE16, second LE16 */
#define SIM_FUNC_IN_PORTS      7u
#define SIM_FUNC_EEPROM_READ   8u
#define SIM_FUNC_EEPROM_WRITE  9u
#define SIM_FUNC_RS232_READ    14u

/* The device never answers more than this many bytes, whatever room is offered. */
#define SIM_REPLY_MAX          255u

#define SIM_PORT_COUNT         3u
/* EEPROM cells 0 to SIM_EEPROM_SIZE - 1. A request for an address beyond
   them is answered with STATUS_INVALID_PARAMETER and changes nothing. */
#define SIM_EEPROM_SIZE        2048u
/* Bytes the receive buffer holds at start and after a reset; what arrives
   while it is full is dropped and counted. SIM_CTL_RX_BUFFER sets it to
   anything from SIM_RX_CAPACITY_MIN to SIM_RX_CAPACITY_MAX. */
#define SIM_RX_CAPACITY        16384u
#define SIM_RX_CAPACITY_MIN    1u
#define SIM_RX_CAPACITY_MAX    65536u
/* A serial reply is a header byte (the count of data bytes that follow),
   then the data. */
#define SIM_RX_HEADER_SIZE     1u

/* Where the EEPROM image is kept, so that it survives a restart. */
#define SIM_EEPROM_FILE        L"\\??\\C:\\windows\\quarnsim-eeprom.bin"

/* ---- The control channel --------------------------------------------- */

#define SIM_CONTROL_NAME       L"\\Device\\QuarnSimControl"
#define SIM_CONTROL_LINK       L"\\DosDevices\\QuarnSimControl"
#define SIM_CONTROL_PATH_A     "\\\\.\\QuarnSimControl"

#define SIM_SERVICE_NAME_A     "quarnsim"
#define SIM_DRIVER_FILE_A      "quarnsim.sys"

/* CTL_CODE(0x8001, function, METHOD_BUFFERED, FILE_ANY_ACCESS). */
#define SIM_CONTROL_CODE(function) ((0x8001u << 16) | ((function) << 2))

#define SIM_CTL_FEED        SIM_CONTROL_CODE(0x801u) /* in: bytes; out: optional ULONG accepted */
#define SIM_CTL_STREAM      SIM_CONTROL_CODE(0x802u) /* in: SIM_STREAM_ARGS */
#define SIM_CTL_PORTS       SIM_CONTROL_CODE(0x803u) /* in: 3 bytes */
#define SIM_CTL_EEPROM_GET  SIM_CONTROL_CODE(0x804u) /* in: ULONG address; out: 1 byte */
#define SIM_CTL_EEPROM_SET  SIM_CONTROL_CODE(0x805u) /* in: SIM_EEPROM_SET_ARGS */
#define SIM_CTL_PLUG        SIM_CONTROL_CODE(0x806u) /* in: ULONG 1 plugged, 0 unplugged */
#define SIM_CTL_FAULT       SIM_CONTROL_CODE(0x807u) /* in: SIM_FAULT_ARGS */
#define SIM_CTL_STATS       SIM_CONTROL_CODE(0x808u) /* out: SIM_STATS */
#define SIM_CTL_RESET       SIM_CONTROL_CODE(0x809u) /* no data */
#define SIM_CTL_HISTORY     SIM_CONTROL_CODE(0x80Au) /* out: SIM_HISTORY */
#define SIM_CTL_RX_BUFFER   SIM_CONTROL_CODE(0x80Bu) /* in: ULONG capacity; waiting bytes beyond it are dropped */

typedef struct SIM_STREAM_ARGS {
    unsigned long rate;     /* bytes per second; 0 stops the stream */
    unsigned long seconds;  /* 0: until stopped */
} SIM_STREAM_ARGS;

typedef struct SIM_EEPROM_SET_ARGS {
    unsigned long address;
    unsigned long value;    /* 0 to 255 */
} SIM_EEPROM_SET_ARGS;

enum SIM_FAULT_MODE {
    SIM_FAULT_NONE  = 0,
    SIM_FAULT_EMPTY = 1, /* success with no reply bytes; the request has no effect */
    SIM_FAULT_FAIL  = 2, /* STATUS_IO_DEVICE_ERROR; the request has no effect */
    SIM_FAULT_SHORT = 3, /* at most param reply bytes, or one fewer than offered when param is ~0 */
    SIM_FAULT_DELAY = 4,  /* answered normally after param milliseconds, unless cancelled before */
    SIM_FAULT_NOSTORE = 5 /* answered normally, but an EEPROM write stores nothing (a worn cell) */
};

#define SIM_SHORT_ONE_FEWER 0xFFFFFFFFu

typedef struct SIM_FAULT_ARGS {
    unsigned long mode;     /* SIM_FAULT_MODE */
    unsigned long count;    /* how many of the next requests misbehave */
    unsigned long param;
} SIM_FAULT_ARGS;

/* Counters since the driver started or was last reset. */
typedef struct SIM_STATS {
    unsigned long plugged;
    unsigned long opens;          /* successful opens of the device path */
    unsigned long closes;         /* handles to the device path closed */
    unsigned long requests[16];   /* well-formed requests by function code (index 15: any code above 14) */
    unsigned long invalid;        /* requests refused before a function code was looked at */
    unsigned long failed;         /* requests answered with an error status, faults included */
    unsigned long received;       /* serial bytes that arrived, fed or streamed */
    unsigned long delivered;      /* serial bytes handed out in replies */
    unsigned long dropped;        /* serial bytes that arrived while the buffer was full, or that a smaller capacity cut off */
    unsigned long waiting;        /* serial bytes in the buffer now */
    unsigned long stream_rate;    /* 0 when no stream runs */
    unsigned long stream_position;/* pattern bytes the current or last stream produced */
    unsigned long fault_mode;
    unsigned long faults_left;
    unsigned long eeprom_size;
    unsigned long rx_capacity;
    unsigned long cancelled;      /* delayed requests cancelled before their answer: no reply, no effect */
    unsigned long faults_served;  /* requests that met a fault (a delayed one counts when it begins) */
    unsigned long delayed_pending;/* delayed requests not yet answered or cancelled */
    unsigned long dropped_unplugged; /* of dropped: those that arrived while the device was unplugged */
} SIM_STATS;

#define SIM_HISTORY_SIZE 256u

/* One request the device path received. */
typedef struct SIM_REQUEST_RECORD {
    unsigned long sequence;       /* 1 for the first request after start or reset */
    unsigned long control_code;
    unsigned long input_length;
    unsigned char packet[8];      /* the first input bytes, zero-padded */
    unsigned long output_length;  /* the reply room offered */
    unsigned long answered;       /* reply bytes written */
    long status;                  /* the NTSTATUS the request was completed with */
} SIM_REQUEST_RECORD;

/* The most recent requests, oldest first. */
typedef struct SIM_HISTORY {
    unsigned long total;          /* requests since start or reset */
    unsigned long count;          /* records that follow, at most SIM_HISTORY_SIZE */
    SIM_REQUEST_RECORD records[SIM_HISTORY_SIZE];
} SIM_HISTORY;

#ifdef __cplusplus
}
#endif

#endif
