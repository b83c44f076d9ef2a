/*
 * quarnsim.sys: a simulated device behind a kernel-mode driver.
 *
 * The device object "\Device\VOD309ORU_0" answers control code 0x808 with a
 * 5-byte request as the real device does: input ports, EEPROM bytes and the
 * serial receive channel. A second device object, "\Device\QuarnSimControl",
 * lets tests shape the device (feed serial bytes, set ports, unplug, inject
 * faults, read counters) without adding anything to the device's protocol.
 *
 * Every request is completed here; nothing is passed down. All device state
 * sits in one structure guarded by one spin lock, since delayed replies are
 * completed on worker threads beside the dispatch thread. Under Wine a spin
 * lock is plain memory, where every wait on a dispatcher object (a KMUTEX)
 * and its release are calls to the wineserver; so the lock is held only for
 * work on memory, and whatever may block (completing an IRP, setting an
 * event, file I/O, symbolic links) happens after it is released. The EEPROM
 * file is written by a saver thread of its own, off the request path.
 *
 * A delayed request is pending until its worker answers it, and it can be
 * cancelled meanwhile (its cancel routine, or the cleanup of its handle):
 * exactly one of the two claims the IRP, under the lock, and only the one
 * that claimed it completes it.
 */
#include <ntddk.h>

#include "../pattern.h"
#include "../protocol.h"

#define SIM_POOL_TAG 0x6d537251u /* "QrSm" */

typedef struct SIM_DEVICE_STATE {
    KSPIN_LOCK lock;
    BOOLEAN plugged;
    UCHAR ports[SIM_PORT_COUNT];
    UCHAR eeprom[SIM_EEPROM_SIZE];
    BOOLEAN eeprom_dirty;  /* stored bytes that the file does not have yet */
    BOOLEAN wake_saver;    /* set under the lock; the saver is woken once it is released */

    /* Receive buffer: rx_count bytes starting at rx_head, circular over the
       first rx_capacity bytes of rx. */
    UCHAR rx[SIM_RX_CAPACITY_MAX];
    ULONG rx_capacity;
    ULONG rx_head;
    ULONG rx_count;

    /* The stream is produced lazily: before the buffer is looked at, every
       byte that should have arrived since the stream began is appended (or
       dropped, when there is no room), exactly as though it had arrived on
       time. */
    ULONG stream_rate;
    LONGLONG stream_start;        /* performance counter at the start */
    ULONGLONG stream_limit;       /* bytes in all; 0 for no limit */
    ULONGLONG stream_position;    /* bytes produced so far */

    ULONG fault_mode;
    ULONG fault_count;
    ULONG fault_param;

    SIM_STATS stats;

    SIM_REQUEST_RECORD history[SIM_HISTORY_SIZE];
    ULONG history_total;

    /* Delayed requests not yet claimed by their worker or a canceller. */
    LIST_ENTRY pending;

    volatile LONG delayed_in_flight;
} SIM_DEVICE_STATE;

static SIM_DEVICE_STATE Sim;
/* Serialises the changes of the device's link (plug, unplug, reset), which
   need PASSIVE_LEVEL; only the control channel and unload take it. */
static KMUTEX SimLinkMutex;
static PDEVICE_OBJECT SimDevice;
static PDEVICE_OBJECT SimControl;
static LARGE_INTEGER SimCounterFrequency;

/* ---- Small helpers -------------------------------------------------- */

/* ---- The EEPROM saver ---------------------------------------------- */

static struct {
    KEVENT wake;        /* auto-reset: something to save, or stop */
    KEVENT done;        /* set when the saver has saved for the last time */
    volatile LONG stop;
    HANDLE file;        /* kept open: a save is one write */
} SimSaver;

static KIRQL Lock(void)
{
    KIRQL irql;
    KeAcquireSpinLock(&Sim.lock, &irql);
    return irql;
}

/* Wakes the saver after the release when a store asked for it: it is woken
   once each time the image turns dirty, not once a write. */
static void Unlock(KIRQL irql)
{
    BOOLEAN wake = Sim.wake_saver;
    Sim.wake_saver = FALSE;
    KeReleaseSpinLock(&Sim.lock, irql);
    if (wake)
        KeSetEvent(&SimSaver.wake, IO_NO_INCREMENT, FALSE);
}

static void LockLinks(void)
{
    KeWaitForSingleObject(&SimLinkMutex, Executive, KernelMode, FALSE, NULL);
}

static void UnlockLinks(void)
{
    KeReleaseMutex(&SimLinkMutex, FALSE);
}

static void CopyBytes(UCHAR *to, const UCHAR *from, ULONG count)
{
    ULONG i;
    for (i = 0; i < count; ++i)
        to[i] = from[i];
}

static void FillBytes(UCHAR *to, UCHAR value, ULONG count)
{
    ULONG i;
    for (i = 0; i < count; ++i)
        to[i] = value;
}

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static void SleepMilliseconds(ULONG ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -(LONGLONG)ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

/* ---- EEPROM persistence -------------------------------------------- */

static NTSTATUS OpenEepromFile(HANDLE *file, ACCESS_MASK access, ULONG disposition)
{
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK io;

    RtlInitUnicodeString(&name, SIM_EEPROM_FILE);
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    return ZwCreateFile(file, access | SYNCHRONIZE, &attributes, &io, NULL, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ, disposition, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                        NULL, 0);
}

/* An erased EEPROM reads 0xFF; a missing or short file leaves the rest
   erased. The file stays open for the saver. */
static void LoadEeprom(void)
{
    IO_STATUS_BLOCK io;
    LARGE_INTEGER offset;

    FillBytes(Sim.eeprom, 0xFF, SIM_EEPROM_SIZE);
    if (!NT_SUCCESS(OpenEepromFile(&SimSaver.file, GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF))) {
        SimSaver.file = NULL;
        return;
    }
    offset.QuadPart = 0;
    ZwReadFile(SimSaver.file, NULL, NULL, NULL, &io, Sim.eeprom, SIM_EEPROM_SIZE, &offset, NULL);
}

/* Under the lock: a store of one byte, saved soon by the saver. */
static void StoreEeprom(ULONG address, UCHAR value)
{
    Sim.eeprom[address] = value;
    if (!Sim.eeprom_dirty)
        Sim.wake_saver = TRUE;
    Sim.eeprom_dirty = TRUE;
}

/* The whole image is written at every save: it is small, and the file then
   never holds a partial image of a different size. A snapshot is taken
   under the lock and written after it; stores meanwhile make the image
   dirty again and wake the saver for another round. */
static void SaveEepromIfDirty(void)
{
    static UCHAR image[SIM_EEPROM_SIZE];
    IO_STATUS_BLOCK io;
    LARGE_INTEGER offset;
    BOOLEAN dirty;
    KIRQL irql = Lock();

    dirty = Sim.eeprom_dirty;
    if (dirty)
        CopyBytes(image, Sim.eeprom, SIM_EEPROM_SIZE);
    Sim.eeprom_dirty = FALSE;
    Unlock(irql);
    if (!dirty || SimSaver.file == NULL)
        return;
    offset.QuadPart = 0;
    ZwWriteFile(SimSaver.file, NULL, NULL, NULL, &io, image, SIM_EEPROM_SIZE, &offset, NULL);
}

static VOID NTAPI EepromSaver(PVOID context)
{
    (void)context;
    for (;;) {
        KeWaitForSingleObject(&SimSaver.wake, Executive, KernelMode, FALSE, NULL);
        SaveEepromIfDirty();
        if (SimSaver.stop)
            break;
    }
    /* The stop came after every store: this last round saved them all. */
    if (SimSaver.file != NULL)
        ZwClose(SimSaver.file);
    KeSetEvent(&SimSaver.done, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

static NTSTATUS StartSaver(void)
{
    HANDLE thread;
    NTSTATUS status;

    KeInitializeEvent(&SimSaver.wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&SimSaver.done, NotificationEvent, FALSE);
    SimSaver.stop = 0;
    status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, EepromSaver, NULL);
    if (NT_SUCCESS(status))
        ZwClose(thread);
    return status;
}

/* Saves what is still unsaved and ends the saver. */
static void StopSaver(void)
{
    InterlockedExchange(&SimSaver.stop, 1);
    KeSetEvent(&SimSaver.wake, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&SimSaver.done, Executive, KernelMode, FALSE, NULL);
}

/* ---- Receive buffer and stream ------------------------------------- */

/* Bytes that found the buffer full, and of those the ones that came while
   the device was unplugged (nobody could have read them then). */
static void CountDropped(ULONG count)
{
    Sim.stats.dropped += count;
    if (!Sim.plugged)
        Sim.stats.dropped_unplugged += count;
}

/* Appends bytes that arrive; those that find the buffer full are dropped. */
static void Arrive(const UCHAR *bytes, ULONG count)
{
    ULONG i;
    for (i = 0; i < count; ++i) {
        Sim.stats.received++;
        if (Sim.rx_count == Sim.rx_capacity) {
            CountDropped(1);
            continue;
        }
        Sim.rx[(Sim.rx_head + Sim.rx_count) % Sim.rx_capacity] = bytes[i];
        Sim.rx_count++;
    }
}

static ULONG TakeReceived(UCHAR *to, ULONG most)
{
    ULONG taken = 0;
    while (taken < most && Sim.rx_count > 0) {
        to[taken++] = Sim.rx[Sim.rx_head];
        Sim.rx_head = (Sim.rx_head + 1) % Sim.rx_capacity;
        Sim.rx_count--;
    }
    Sim.stats.delivered += taken;
    return taken;
}

/* A new capacity keeps the oldest waiting bytes that fit; the newer ones
   are dropped and counted as though they had found the buffer full. The
   bytes kept are moved to the start, where the new circle begins. */
static void SetRxCapacity(ULONG capacity)
{
    static UCHAR kept[SIM_RX_CAPACITY_MAX];
    ULONG count = Sim.rx_count < capacity ? Sim.rx_count : capacity;
    ULONG i;

    for (i = 0; i < count; ++i)
        kept[i] = Sim.rx[(Sim.rx_head + i) % Sim.rx_capacity];
    CopyBytes(Sim.rx, kept, count);
    CountDropped(Sim.rx_count - count);
    Sim.rx_head = 0;
    Sim.rx_count = count;
    Sim.rx_capacity = capacity;
}

static ULONGLONG StreamBytesDue(void)
{
    LONGLONG elapsed = KeQueryPerformanceCounter(NULL).QuadPart - Sim.stream_start;
    ULONGLONG whole, part, due;

    if (elapsed < 0)
        elapsed = 0;
    /* Split so that rate * elapsed cannot overflow 64 bits. */
    whole = (ULONGLONG)elapsed / (ULONGLONG)SimCounterFrequency.QuadPart;
    part = (ULONGLONG)elapsed % (ULONGLONG)SimCounterFrequency.QuadPart;
    due = whole * Sim.stream_rate + part * Sim.stream_rate / (ULONGLONG)SimCounterFrequency.QuadPart;
    if (Sim.stream_limit != 0 && due > Sim.stream_limit)
        due = Sim.stream_limit;
    return due;
}

static void CatchUpStream(void)
{
    ULONGLONG due, fresh;
    ULONG room, stored;

    if (Sim.stream_rate == 0)
        return;
    due = StreamBytesDue();
    fresh = due - Sim.stream_position;
    room = Sim.rx_capacity - Sim.rx_count;
    stored = fresh < room ? (ULONG)fresh : room;

    /* Bytes beyond the room would only be dropped: count them at once. */
    while (stored-- > 0) {
        UCHAR b = SimPatternByte((ULONG)Sim.stream_position++);
        Arrive(&b, 1);
    }
    Sim.stats.received += (ULONG)(due - Sim.stream_position);
    CountDropped((ULONG)(due - Sim.stream_position));
    Sim.stream_position = due;

    if (Sim.stream_limit != 0 && Sim.stream_position >= Sim.stream_limit)
        Sim.stream_rate = 0;
}

/* ---- The device's requests ----------------------------------------- */

typedef struct SIM_REQUEST {
    UCHAR code;
    USHORT first;
    USHORT second;
} SIM_REQUEST;

static void RecordRequest(PIO_STACK_LOCATION stack, const UCHAR *input, NTSTATUS status, ULONG answered)
{
    SIM_REQUEST_RECORD *record = &Sim.history[Sim.history_total % SIM_HISTORY_SIZE];
    ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;

    Sim.history_total++;
    record->sequence = Sim.history_total;
    record->control_code = stack->Parameters.DeviceIoControl.IoControlCode;
    record->input_length = length;
    FillBytes(record->packet, 0, sizeof(record->packet));
    if (input != NULL)
        CopyBytes(record->packet, input, length < sizeof(record->packet) ? length : sizeof(record->packet));
    record->output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    record->answered = answered;
    record->status = status;
    if (!NT_SUCCESS(status))
        Sim.stats.failed++;
}

/* Answers a well-formed request into reply (room bytes offered, room > 0),
   at most limit bytes; an EEPROM write stores its byte when store is set. Returns the status; *answered gets the byte count. */
static NTSTATUS Answer(const SIM_REQUEST *request, UCHAR *reply, ULONG room, ULONG limit, BOOLEAN store,
                       ULONG *answered)
{
    ULONG most = room < limit ? room : limit;

    if (most > SIM_REPLY_MAX)
        most = SIM_REPLY_MAX;
    *answered = 0;
    switch (request->code) {
    case SIM_FUNC_IN_PORTS:
        if (request->first != 0 || request->second != 0)
            return STATUS_INVALID_PARAMETER;
        *answered = most < SIM_PORT_COUNT ? most : SIM_PORT_COUNT;
        CopyBytes(reply, Sim.ports, *answered);
        return STATUS_SUCCESS;

    case SIM_FUNC_EEPROM_READ:
        if (request->first >= SIM_EEPROM_SIZE || request->second != 0)
            return STATUS_INVALID_PARAMETER;
        if (most == 0)
            return STATUS_SUCCESS;
        reply[0] = Sim.eeprom[request->first];
        *answered = 1;
        return STATUS_SUCCESS;

    case SIM_FUNC_EEPROM_WRITE:
        if (request->first >= SIM_EEPROM_SIZE || request->second > 0xFF)
            return STATUS_INVALID_PARAMETER;
        if (store)
            StoreEeprom(request->first, (UCHAR)request->second);
        if (most == 0)
            return STATUS_SUCCESS;
        reply[0] = (UCHAR)request->second;
        *answered = 1;
        return STATUS_SUCCESS;

    case SIM_FUNC_RS232_READ:
        if (request->first != 0 || request->second != 0)
            return STATUS_INVALID_PARAMETER;
        if (most == 0)
            return STATUS_SUCCESS;
        CatchUpStream();
        reply[0] = (UCHAR)TakeReceived(reply + SIM_RX_HEADER_SIZE, most - SIM_RX_HEADER_SIZE);
        *answered = SIM_RX_HEADER_SIZE + reply[0];
        return STATUS_SUCCESS;

    default:
        return STATUS_NOT_SUPPORTED;
    }
}

/* Takes one fault for the request that is being answered, if any is set. */
static ULONG TakeFault(ULONG *param)
{
    ULONG mode = Sim.fault_mode;
    if (mode == SIM_FAULT_NONE || Sim.fault_count == 0)
        return SIM_FAULT_NONE;
    *param = Sim.fault_param;
    if (--Sim.fault_count == 0)
        Sim.fault_mode = SIM_FAULT_NONE;
    return mode;
}

/* Answers a parsed request into the IRP's buffer and records it; the caller
   holds the lock and completes the IRP with the status and *information
   once it has released it. */
static NTSTATUS Serve(PIRP irp, const SIM_REQUEST *request, const UCHAR *input, ULONG fault, ULONG param,
                      ULONG_PTR *information)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG limit = room;
    ULONG answered = 0;
    NTSTATUS status;

    if (!Sim.plugged)
        status = STATUS_DEVICE_NOT_CONNECTED;
    else if (fault == SIM_FAULT_FAIL)
        status = STATUS_IO_DEVICE_ERROR;
    else if (fault == SIM_FAULT_EMPTY)
        status = STATUS_SUCCESS;
    else {
        if (fault == SIM_FAULT_SHORT)
            limit = param == SIM_SHORT_ONE_FEWER ? room - 1 : param;
        status = Answer(request, (UCHAR *)irp->AssociatedIrp.SystemBuffer, room, limit, fault != SIM_FAULT_NOSTORE,
                        &answered);
    }
    RecordRequest(stack, input, status, answered);
    *information = NT_SUCCESS(status) ? answered : 0;
    return status;
}

/* ---- Delayed requests and their cancellation ------------------------ */

enum SIM_DELAYED_STATE {
    SIM_DELAYED_PENDING,   /* on the pending list; nobody has claimed the IRP */
    SIM_DELAYED_ANSWERING, /* the worker claimed it and answers it */
    SIM_DELAYED_CANCELLED  /* a canceller claimed it and completes it as cancelled */
};

/* Shared by the worker and whoever cancels the request; the last of the two
   to let go frees it, so neither touches freed memory. */
typedef struct SIM_DELAYED {
    LIST_ENTRY link;
    PIRP irp;              /* touched only while PENDING under the lock, or by its claimer */
    PFILE_OBJECT file;     /* the handle's file object, for the cleanup of that handle */
    ULONG state;           /* SIM_DELAYED_STATE, under the lock */
    volatile LONG refs;
    KEVENT wake;           /* set once the request is cancelled: the worker ends at once */
    SIM_REQUEST request;
    UCHAR input[SIM_PACKET_SIZE];
    ULONG input_length;
    ULONG output_length;
    ULONG delay_ms;
} SIM_DELAYED;

static void ReleaseDelayed(SIM_DELAYED *delayed)
{
    if (InterlockedDecrement(&delayed->refs) == 0)
        ExFreePoolWithTag(delayed, SIM_POOL_TAG);
}

static void RecordCancelled(const SIM_DELAYED *delayed)
{
    SIM_REQUEST_RECORD *record = &Sim.history[Sim.history_total % SIM_HISTORY_SIZE];

    Sim.history_total++;
    record->sequence = Sim.history_total;
    record->control_code = SIM_IOCTL_DEVICE_REQUEST;
    record->input_length = delayed->input_length;
    FillBytes(record->packet, 0, sizeof(record->packet));
    CopyBytes(record->packet, delayed->input, SIM_PACKET_SIZE);
    record->output_length = delayed->output_length;
    record->answered = 0;
    record->status = STATUS_CANCELLED;
    Sim.stats.cancelled++;
}

/* Takes the IRP from the cancel machinery, under the lock: false when
   its cancel routine has been taken by IoCancelIrp, which will complete it. */
static BOOLEAN ClaimPending(SIM_DELAYED *delayed, ULONG claimer)
{
    if (delayed->state != SIM_DELAYED_PENDING || IoSetCancelRoutine(delayed->irp, NULL) == NULL)
        return FALSE;
    delayed->state = claimer;
    RemoveEntryList(&delayed->link);
    return TRUE;
}

/* Completes a request that a canceller claimed, after the lock is
   released: no reply, nothing done. The IRP is not touched after this. */
static void CompleteCancelled(SIM_DELAYED *delayed)
{
    PIRP irp = delayed->irp;
    KeSetEvent(&delayed->wake, IO_NO_INCREMENT, FALSE);
    Complete(irp, STATUS_CANCELLED, 0);
    ReleaseDelayed(delayed);
}

static VOID NTAPI CancelDelayed(PDEVICE_OBJECT device, PIRP irp)
{
    SIM_DELAYED *delayed = (SIM_DELAYED *)irp->Tail.Overlay.DriverContext[0];
    KIRQL irql;
    (void)device;

    IoReleaseCancelSpinLock(irp->CancelIrql);
    /* IoCancelIrp took the cancel routine, so nobody else can claim the IRP
       now: it is still PENDING and on the list. */
    irql = Lock();
    delayed->state = SIM_DELAYED_CANCELLED;
    RemoveEntryList(&delayed->link);
    RecordCancelled(delayed);
    Unlock(irql);
    CompleteCancelled(delayed);
}

/* The cleanup or close of a handle cancels the delayed requests still
   pending on it. */
static void CancelPendingOf(PFILE_OBJECT file)
{
    LIST_ENTRY claimed;
    PLIST_ENTRY entry, next;
    KIRQL irql;

    InitializeListHead(&claimed);
    irql = Lock();
    for (entry = Sim.pending.Flink; entry != &Sim.pending; entry = next) {
        SIM_DELAYED *delayed = CONTAINING_RECORD(entry, SIM_DELAYED, link);
        next = entry->Flink;
        if (delayed->file == file && ClaimPending(delayed, SIM_DELAYED_CANCELLED)) {
            RecordCancelled(delayed);
            InsertTailList(&claimed, &delayed->link);
        }
    }
    Unlock(irql);

    while (!IsListEmpty(&claimed))
        CompleteCancelled(CONTAINING_RECORD(RemoveHeadList(&claimed), SIM_DELAYED, link));
}

static VOID NTAPI DelayedReply(PVOID context)
{
    SIM_DELAYED *delayed = (SIM_DELAYED *)context;
    LARGE_INTEGER timeout;
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN answer;
    KIRQL irql;

    timeout.QuadPart = -(LONGLONG)delayed->delay_ms * 10000;
    KeWaitForSingleObject(&delayed->wake, Executive, KernelMode, FALSE, &timeout);

    /* Claimed, the request is answered as it is now; otherwise a canceller
       has it (or IoCancelIrp is about to call the cancel routine), which
       counts and completes it: the IRP is not touched here. */
    irql = Lock();
    answer = ClaimPending(delayed, SIM_DELAYED_ANSWERING);
    if (answer)
        status = Serve(delayed->irp, &delayed->request, delayed->input, SIM_FAULT_DELAY, 0, &information);
    Unlock(irql);
    if (answer) {
        Complete(delayed->irp, status, information);
        ReleaseDelayed(delayed);
    }
    ReleaseDelayed(delayed);
    InterlockedDecrement(&Sim.delayed_in_flight);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

/* Hands the request to a worker that answers it after the delay, so that
   the dispatch thread, and with it the control channel, stays free. Until
   then it is pending and can be cancelled. */
static NTSTATUS ServeLater(PIRP irp, const SIM_REQUEST *request, const UCHAR *input, ULONG delay_ms)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    SIM_DELAYED *delayed = ExAllocatePoolWithTag(NonPagedPool, sizeof(*delayed), SIM_POOL_TAG);
    HANDLE thread;
    BOOLEAN cancelled;
    KIRQL irql;

    if (delayed == NULL)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    delayed->irp = irp;
    delayed->file = stack->FileObject;
    delayed->state = SIM_DELAYED_PENDING;
    delayed->refs = 2; /* the worker's, and the one of whoever completes the IRP */
    KeInitializeEvent(&delayed->wake, NotificationEvent, FALSE);
    delayed->request = *request;
    CopyBytes(delayed->input, input, SIM_PACKET_SIZE);
    delayed->input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    delayed->output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    delayed->delay_ms = delay_ms;
    irp->Tail.Overlay.DriverContext[0] = delayed;

    IoMarkIrpPending(irp);
    irql = Lock();
    InsertTailList(&Sim.pending, &delayed->link);
    IoSetCancelRoutine(irp, CancelDelayed);
    /* Cancelled before the routine was set: it will not be called for it. */
    cancelled = irp->Cancel && ClaimPending(delayed, SIM_DELAYED_CANCELLED);
    if (cancelled)
        RecordCancelled(delayed);
    Unlock(irql);

    InterlockedIncrement(&Sim.delayed_in_flight);
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, DelayedReply, delayed))) {
        /* No worker: whoever holds the IRP completes it now. */
        InterlockedDecrement(&Sim.delayed_in_flight);
        if (!cancelled) {
            irql = Lock();
            cancelled = !ClaimPending(delayed, SIM_DELAYED_ANSWERING);
            Unlock(irql);
            if (!cancelled) {
                Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
                ReleaseDelayed(delayed);
            }
        } else {
            CompleteCancelled(delayed);
        }
        ReleaseDelayed(delayed);
        return STATUS_PENDING;
    }
    ZwClose(thread);
    if (cancelled)
        CompleteCancelled(delayed);
    return STATUS_PENDING;
}

static NTSTATUS DeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR *input = (const UCHAR *)irp->AssociatedIrp.SystemBuffer;
    UCHAR packet[SIM_PACKET_SIZE];
    SIM_REQUEST request;
    ULONG fault, param = 0;
    ULONG_PTR information = 0;
    NTSTATUS status;
    KIRQL irql;

    irql = Lock();
    if (stack->Parameters.DeviceIoControl.IoControlCode != SIM_IOCTL_DEVICE_REQUEST)
        status = STATUS_INVALID_DEVICE_REQUEST;
    else if (stack->Parameters.DeviceIoControl.InputBufferLength != SIM_PACKET_SIZE || input == NULL)
        status = STATUS_INVALID_PARAMETER;
    else if (stack->Parameters.DeviceIoControl.OutputBufferLength == 0)
        status = STATUS_BUFFER_TOO_SMALL;
    else
        status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        Sim.stats.invalid++;
        RecordRequest(stack, input, status, 0);
        Unlock(irql);
        return Complete(irp, status, 0);
    }

    /* The reply is written into the same buffer: keep the request first. */
    CopyBytes(packet, input, SIM_PACKET_SIZE);
    request.code = packet[0];
    request.first = (USHORT)(packet[1] | (packet[2] << 8));
    request.second = (USHORT)(packet[3] | (packet[4] << 8));
    Sim.stats.requests[request.code < 15 ? request.code : 15]++;

    fault = TakeFault(&param);
    if (fault != SIM_FAULT_NONE)
        Sim.stats.faults_served++;
    if (fault == SIM_FAULT_DELAY) {
        Unlock(irql);
        return ServeLater(irp, &request, packet, param);
    }
    status = Serve(irp, &request, packet, fault, param, &information);
    Unlock(irql);
    return Complete(irp, status, information);
}

/* ---- The control channel ------------------------------------------- */

/* The caller holds the link mutex, not the lock: the link is changed at
   PASSIVE_LEVEL after the state. */
static void SetPlugged(BOOLEAN plugged)
{
    UNICODE_STRING link, name;
    BOOLEAN was;
    KIRQL irql = Lock();

    /* The stream's bytes until now arrived in the old state: a drop is
       counted as unplugged exactly while the device was. */
    CatchUpStream();
    was = Sim.plugged;
    Sim.plugged = plugged;
    Unlock(irql);
    if (plugged == was)
        return;
    RtlInitUnicodeString(&link, SIM_DEVICE_LINK);
    RtlInitUnicodeString(&name, SIM_DEVICE_NAME);
    /* Without its link the path cannot be opened at all, just as when no
       device is attached; handles opened before are refused in Serve. */
    if (plugged)
        IoCreateSymbolicLink(&link, &name);
    else
        IoDeleteSymbolicLink(&link);
}

/* Under the lock; the caller plugs the device in. */
static void ResetDevice(void)
{
    ULONG i;

    FillBytes(Sim.ports, 0, SIM_PORT_COUNT);
    Sim.rx_head = Sim.rx_count = 0;
    Sim.rx_capacity = SIM_RX_CAPACITY;
    Sim.stream_rate = 0;
    Sim.stream_limit = Sim.stream_position = 0;
    Sim.fault_mode = SIM_FAULT_NONE;
    Sim.fault_count = Sim.fault_param = 0;
    FillBytes((UCHAR *)&Sim.stats, 0, sizeof(Sim.stats));
    for (i = 0; i < SIM_HISTORY_SIZE; ++i)
        FillBytes((UCHAR *)&Sim.history[i], 0, sizeof(Sim.history[i]));
    Sim.history_total = 0;
}

static void FillStats(SIM_STATS *out)
{
    LIST_ENTRY *entry;
    ULONG pending = 0;

    CatchUpStream();
    for (entry = Sim.pending.Flink; entry != &Sim.pending; entry = entry->Flink)
        pending++;
    Sim.stats.delayed_pending = pending;
    Sim.stats.plugged = Sim.plugged;
    Sim.stats.waiting = Sim.rx_count;
    Sim.stats.stream_rate = Sim.stream_rate;
    Sim.stats.stream_position = (ULONG)Sim.stream_position;
    Sim.stats.fault_mode = Sim.fault_mode;
    Sim.stats.faults_left = Sim.fault_count;
    Sim.stats.eeprom_size = SIM_EEPROM_SIZE;
    Sim.stats.rx_capacity = Sim.rx_capacity;
    *out = Sim.stats;
}

static void FillHistory(SIM_HISTORY *out)
{
    ULONG count = Sim.history_total < SIM_HISTORY_SIZE ? Sim.history_total : SIM_HISTORY_SIZE;
    ULONG first = Sim.history_total - count;
    ULONG i;

    out->total = Sim.history_total;
    out->count = count;
    for (i = 0; i < count; ++i)
        out->records[i] = Sim.history[(first + i) % SIM_HISTORY_SIZE];
}

static BOOLEAN ValidFault(const SIM_FAULT_ARGS *args)
{
    return args->mode <= SIM_FAULT_NOSTORE && (args->mode == SIM_FAULT_NONE || args->count > 0);
}

static NTSTATUS ControlChannel(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void *buffer = irp->AssociatedIrp.SystemBuffer;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    KIRQL irql;

    /* Plugging changes the device's link, which may not be done under the
       spin lock. */
    if (code == SIM_CTL_PLUG || code == SIM_CTL_RESET) {
        if (code == SIM_CTL_PLUG && in != sizeof(ULONG))
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        LockLinks();
        SetPlugged(code == SIM_CTL_RESET || *(const ULONG *)buffer != 0);
        if (code == SIM_CTL_RESET) {
            irql = Lock();
            ResetDevice();
            Unlock(irql);
        }
        UnlockLinks();
        return Complete(irp, STATUS_SUCCESS, 0);
    }

    irql = Lock();
    switch (code) {
    case SIM_CTL_FEED: {
        ULONG before;
        CatchUpStream();
        before = Sim.stats.dropped;
        Arrive((const UCHAR *)buffer, in);
        if (out >= sizeof(ULONG)) {
            *(ULONG *)buffer = in - (Sim.stats.dropped - before);
            information = sizeof(ULONG);
        }
        break;
    }
    case SIM_CTL_STREAM: {
        const SIM_STREAM_ARGS *args = (const SIM_STREAM_ARGS *)buffer;
        if (in != sizeof(*args)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        CatchUpStream();
        Sim.stream_rate = args->rate;
        Sim.stream_start = KeQueryPerformanceCounter(NULL).QuadPart;
        Sim.stream_limit = (ULONGLONG)args->rate * args->seconds;
        Sim.stream_position = 0;
        break;
    }
    case SIM_CTL_PORTS:
        if (in != SIM_PORT_COUNT)
            status = STATUS_INVALID_PARAMETER;
        else
            CopyBytes(Sim.ports, (const UCHAR *)buffer, SIM_PORT_COUNT);
        break;

    case SIM_CTL_EEPROM_GET: {
        ULONG address = in == sizeof(ULONG) ? *(const ULONG *)buffer : SIM_EEPROM_SIZE;
        if (address >= SIM_EEPROM_SIZE || out < 1) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        *(UCHAR *)buffer = Sim.eeprom[address];
        information = 1;
        break;
    }
    case SIM_CTL_EEPROM_SET: {
        const SIM_EEPROM_SET_ARGS *args = (const SIM_EEPROM_SET_ARGS *)buffer;
        if (in != sizeof(*args) || args->address >= SIM_EEPROM_SIZE || args->value > 0xFF) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        StoreEeprom(args->address, (UCHAR)args->value);
        break;
    }

    case SIM_CTL_FAULT: {
        const SIM_FAULT_ARGS *args = (const SIM_FAULT_ARGS *)buffer;
        if (in != sizeof(*args) || !ValidFault(args)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        Sim.fault_mode = args->mode;
        Sim.fault_count = args->mode == SIM_FAULT_NONE ? 0 : args->count;
        Sim.fault_param = args->param;
        break;
    }
    case SIM_CTL_STATS:
        if (out < sizeof(SIM_STATS)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        FillStats((SIM_STATS *)buffer);
        information = sizeof(SIM_STATS);
        break;

    case SIM_CTL_RX_BUFFER: {
        ULONG capacity = in == sizeof(ULONG) ? *(const ULONG *)buffer : 0;
        if (capacity < SIM_RX_CAPACITY_MIN || capacity > SIM_RX_CAPACITY_MAX) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        /* Stream bytes due so far arrived into the old buffer. */
        CatchUpStream();
        SetRxCapacity(capacity);
        break;
    }
    case SIM_CTL_HISTORY:
        if (out < sizeof(SIM_HISTORY)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        FillHistory((SIM_HISTORY *)buffer);
        information = sizeof(SIM_HISTORY);
        break;

    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    Unlock(irql);
    return Complete(irp, status, information);
}

/* ---- Dispatch and lifetime ----------------------------------------- */

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS status = STATUS_SUCCESS;

    if (device == SimDevice) {
        KIRQL irql = Lock();
        if (!Sim.plugged)
            status = STATUS_DEVICE_NOT_CONNECTED;
        else
            Sim.stats.opens++;
        Unlock(irql);
    }
    return Complete(irp, status, 0);
}

/* Wine 8 sends no IRP_MJ_CLEANUP: when the last handle is closed it sends
   IRP_MJ_CLOSE at once, even while a request on that handle is pending
   (Windows sends the cleanup then, and the close only once every request
   has completed). So both cancel what is still pending on the handle. */
static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT device, PIRP irp)
{
    if (device == SimDevice) {
        KIRQL irql;
        CancelPendingOf(IoGetCurrentIrpStackLocation(irp)->FileObject);
        irql = Lock();
        Sim.stats.closes++;
        Unlock(irql);
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    if (device == SimDevice)
        CancelPendingOf(IoGetCurrentIrpStackLocation(irp)->FileObject);
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp)
{
    return device == SimDevice ? DeviceControl(irp) : ControlChannel(irp);
}

static NTSTATUS CreateDeviceObject(PDRIVER_OBJECT driver, PCWSTR name, PCWSTR link, PDEVICE_OBJECT *device)
{
    UNICODE_STRING device_name, link_name;
    NTSTATUS status;

    RtlInitUnicodeString(&device_name, name);
    RtlInitUnicodeString(&link_name, link);
    status = IoCreateDevice(driver, 0, &device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, device);
    if (!NT_SUCCESS(status))
        return status;
    status = IoCreateSymbolicLink(&link_name, &device_name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(*device);
        *device = NULL;
        return status;
    }
    (*device)->Flags |= DO_BUFFERED_IO;
    (*device)->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static VOID NTAPI DriverUnload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING link;
    (void)driver;

    /* Delayed replies still use the state and their IRPs: let them finish. */
    while (Sim.delayed_in_flight > 0)
        SleepMilliseconds(10);

    RtlInitUnicodeString(&link, SIM_CONTROL_LINK);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(SimControl);
    LockLinks();
    SetPlugged(FALSE);
    UnlockLinks();
    IoDeleteDevice(SimDevice);
    /* Last: whatever was stored is in the file before the driver goes. */
    StopSaver();
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry)
{
    NTSTATUS status;
    (void)registry;

    KeInitializeSpinLock(&Sim.lock);
    KeInitializeMutex(&SimLinkMutex, 0);
    InitializeListHead(&Sim.pending);
    Sim.rx_capacity = SIM_RX_CAPACITY;
    KeQueryPerformanceCounter(&SimCounterFrequency);
    LoadEeprom();
    status = StartSaver();
    if (!NT_SUCCESS(status)) {
        if (SimSaver.file != NULL)
            ZwClose(SimSaver.file);
        return status;
    }

    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->DriverUnload = DriverUnload;

    status = CreateDeviceObject(driver, SIM_DEVICE_NAME, SIM_DEVICE_LINK, &SimDevice);
    if (!NT_SUCCESS(status)) {
        StopSaver();
        return status;
    }
    Sim.plugged = TRUE;
    status = CreateDeviceObject(driver, SIM_CONTROL_NAME, SIM_CONTROL_LINK, &SimControl);
    if (!NT_SUCCESS(status)) {
        SetPlugged(FALSE);
        IoDeleteDevice(SimDevice);
        StopSaver();
        return status;
    }
    return STATUS_SUCCESS;
}
