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
 * sits in one structure guarded by one kernel mutex, since delayed replies
 * are completed on worker threads beside the dispatch thread.
 */
#include <ntddk.h>

#include "../pattern.h"
#include "../protocol.h"

#define SIM_POOL_TAG 0x6d537251u /* "QrSm" */

typedef struct SIM_DEVICE_STATE {
    KMUTEX lock;
    BOOLEAN plugged;
    UCHAR ports[SIM_PORT_COUNT];
    UCHAR eeprom[SIM_EEPROM_SIZE];

    /* Receive buffer: rx_count bytes starting at rx_head, circular. */
    UCHAR rx[SIM_RX_CAPACITY];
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

    volatile LONG delayed_in_flight;
} SIM_DEVICE_STATE;

static SIM_DEVICE_STATE Sim;
static PDEVICE_OBJECT SimDevice;
static PDEVICE_OBJECT SimControl;
static LARGE_INTEGER SimCounterFrequency;

/* ---- Small helpers -------------------------------------------------- */

static void Lock(void)
{
    KeWaitForSingleObject(&Sim.lock, Executive, KernelMode, FALSE, NULL);
}

static void Unlock(void)
{
    KeReleaseMutex(&Sim.lock, FALSE);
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

/* An erased EEPROM reads 0xFF; a missing or short file leaves the rest erased. */
static void LoadEeprom(void)
{
    HANDLE file;
    IO_STATUS_BLOCK io;
    LARGE_INTEGER offset;

    FillBytes(Sim.eeprom, 0xFF, SIM_EEPROM_SIZE);
    if (!NT_SUCCESS(OpenEepromFile(&file, GENERIC_READ, FILE_OPEN)))
        return;
    offset.QuadPart = 0;
    ZwReadFile(file, NULL, NULL, NULL, &io, Sim.eeprom, SIM_EEPROM_SIZE, &offset, NULL);
    ZwClose(file);
}

/* The whole image is written at every store: it is small, and the file then
   never holds a partial image of a different size. */
static void SaveEeprom(void)
{
    HANDLE file;
    IO_STATUS_BLOCK io;
    LARGE_INTEGER offset;

    if (!NT_SUCCESS(OpenEepromFile(&file, GENERIC_WRITE, FILE_OPEN_IF)))
        return;
    offset.QuadPart = 0;
    ZwWriteFile(file, NULL, NULL, NULL, &io, Sim.eeprom, SIM_EEPROM_SIZE, &offset, NULL);
    ZwClose(file);
}

/* ---- Receive buffer and stream ------------------------------------- */

/* Appends bytes that arrive; those that find the buffer full are dropped. */
static void Arrive(const UCHAR *bytes, ULONG count)
{
    ULONG i;
    for (i = 0; i < count; ++i) {
        Sim.stats.received++;
        if (Sim.rx_count == SIM_RX_CAPACITY) {
            Sim.stats.dropped++;
            continue;
        }
        Sim.rx[(Sim.rx_head + Sim.rx_count) % SIM_RX_CAPACITY] = bytes[i];
        Sim.rx_count++;
    }
}

static ULONG TakeReceived(UCHAR *to, ULONG most)
{
    ULONG taken = 0;
    while (taken < most && Sim.rx_count > 0) {
        to[taken++] = Sim.rx[Sim.rx_head];
        Sim.rx_head = (Sim.rx_head + 1) % SIM_RX_CAPACITY;
        Sim.rx_count--;
    }
    Sim.stats.delivered += taken;
    return taken;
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
    room = SIM_RX_CAPACITY - Sim.rx_count;
    stored = fresh < room ? (ULONG)fresh : room;

    /* Bytes beyond the room would only be dropped: count them at once. */
    while (stored-- > 0) {
        UCHAR b = SimPatternByte((ULONG)Sim.stream_position++);
        Arrive(&b, 1);
    }
    Sim.stats.received += (ULONG)(due - Sim.stream_position);
    Sim.stats.dropped += (ULONG)(due - Sim.stream_position);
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
        if (store) {
            Sim.eeprom[request->first] = (UCHAR)request->second;
            SaveEeprom();
        }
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

/* Runs a parsed request and completes it. The caller holds the lock. */
static NTSTATUS Serve(PIRP irp, const SIM_REQUEST *request, const UCHAR *input, ULONG fault, ULONG param)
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
    return Complete(irp, status, NT_SUCCESS(status) ? answered : 0);
}

typedef struct SIM_DELAYED {
    PIRP irp;
    SIM_REQUEST request;
    UCHAR input[SIM_PACKET_SIZE];
    ULONG delay_ms;
} SIM_DELAYED;

static VOID NTAPI DelayedReply(PVOID context)
{
    SIM_DELAYED *delayed = (SIM_DELAYED *)context;

    SleepMilliseconds(delayed->delay_ms);
    Lock();
    Serve(delayed->irp, &delayed->request, delayed->input, SIM_FAULT_DELAY, 0);
    Unlock();
    ExFreePoolWithTag(delayed, SIM_POOL_TAG);
    InterlockedDecrement(&Sim.delayed_in_flight);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

/* Hands the request to a worker that answers it after the delay, so that
   the dispatch thread, and with it the control channel, stays free. */
static NTSTATUS ServeLater(PIRP irp, const SIM_REQUEST *request, const UCHAR *input, ULONG delay_ms)
{
    SIM_DELAYED *delayed = ExAllocatePoolWithTag(NonPagedPool, sizeof(*delayed), SIM_POOL_TAG);
    HANDLE thread;

    if (delayed == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    delayed->irp = irp;
    delayed->request = *request;
    CopyBytes(delayed->input, input, SIM_PACKET_SIZE);
    delayed->delay_ms = delay_ms;

    IoMarkIrpPending(irp);
    InterlockedIncrement(&Sim.delayed_in_flight);
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, DelayedReply, delayed))) {
        InterlockedDecrement(&Sim.delayed_in_flight);
        ExFreePoolWithTag(delayed, SIM_POOL_TAG);
        Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return STATUS_PENDING;
    }
    ZwClose(thread);
    return STATUS_PENDING;
}

static NTSTATUS DeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR *input = (const UCHAR *)irp->AssociatedIrp.SystemBuffer;
    UCHAR packet[SIM_PACKET_SIZE];
    SIM_REQUEST request;
    ULONG fault, param = 0;
    NTSTATUS status;

    Lock();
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
        Unlock();
        return Complete(irp, status, 0);
    }

    /* The reply is written into the same buffer: keep the request first. */
    CopyBytes(packet, input, SIM_PACKET_SIZE);
    request.code = packet[0];
    request.first = (USHORT)(packet[1] | (packet[2] << 8));
    request.second = (USHORT)(packet[3] | (packet[4] << 8));
    Sim.stats.requests[request.code < 15 ? request.code : 15]++;

    fault = TakeFault(&param);
    if (fault == SIM_FAULT_DELAY) {
        Unlock();
        return ServeLater(irp, &request, packet, param);
    }
    status = Serve(irp, &request, packet, fault, param);
    Unlock();
    return status;
}

/* ---- The control channel ------------------------------------------- */

static void SetPlugged(BOOLEAN plugged)
{
    UNICODE_STRING link, name;

    if (plugged == Sim.plugged)
        return;
    RtlInitUnicodeString(&link, SIM_DEVICE_LINK);
    RtlInitUnicodeString(&name, SIM_DEVICE_NAME);
    /* Without its link the path cannot be opened at all, just as when no
       device is attached; handles opened before are refused in Serve. */
    if (plugged)
        IoCreateSymbolicLink(&link, &name);
    else
        IoDeleteSymbolicLink(&link);
    Sim.plugged = plugged;
}

static void ResetDevice(void)
{
    ULONG i;

    SetPlugged(TRUE);
    FillBytes(Sim.ports, 0, SIM_PORT_COUNT);
    Sim.rx_head = Sim.rx_count = 0;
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
    CatchUpStream();
    Sim.stats.plugged = Sim.plugged;
    Sim.stats.waiting = Sim.rx_count;
    Sim.stats.stream_rate = Sim.stream_rate;
    Sim.stats.stream_position = (ULONG)Sim.stream_position;
    Sim.stats.fault_mode = Sim.fault_mode;
    Sim.stats.faults_left = Sim.fault_count;
    Sim.stats.eeprom_size = SIM_EEPROM_SIZE;
    Sim.stats.rx_capacity = SIM_RX_CAPACITY;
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

    Lock();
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
        Sim.eeprom[args->address] = (UCHAR)args->value;
        SaveEeprom();
        break;
    }
    case SIM_CTL_PLUG:
        if (in != sizeof(ULONG))
            status = STATUS_INVALID_PARAMETER;
        else
            SetPlugged(*(const ULONG *)buffer != 0);
        break;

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

    case SIM_CTL_RESET:
        ResetDevice();
        break;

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
    Unlock();
    return Complete(irp, status, information);
}

/* ---- Dispatch and lifetime ----------------------------------------- */

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS status = STATUS_SUCCESS;

    if (device == SimDevice) {
        Lock();
        if (!Sim.plugged)
            status = STATUS_DEVICE_NOT_CONNECTED;
        else
            Sim.stats.opens++;
        Unlock();
    }
    return Complete(irp, status, 0);
}

static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT device, PIRP irp)
{
    if (device == SimDevice) {
        Lock();
        Sim.stats.closes++;
        Unlock();
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    (void)device;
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
    SetPlugged(FALSE);
    IoDeleteDevice(SimDevice);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry)
{
    NTSTATUS status;
    (void)registry;

    KeInitializeMutex(&Sim.lock, 0);
    KeQueryPerformanceCounter(&SimCounterFrequency);
    LoadEeprom();

    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->DriverUnload = DriverUnload;

    status = CreateDeviceObject(driver, SIM_DEVICE_NAME, SIM_DEVICE_LINK, &SimDevice);
    if (!NT_SUCCESS(status))
        return status;
    Sim.plugged = TRUE;
    status = CreateDeviceObject(driver, SIM_CONTROL_NAME, SIM_CONTROL_LINK, &SimControl);
    if (!NT_SUCCESS(status)) {
        SetPlugged(FALSE);
        IoDeleteDevice(SimDevice);
        return status;
    }
    return STATUS_SUCCESS;
}
