/*
 * quarn_ring.h: reads the serial bytes that quarn.dll puts into its shared
 * receive ring, from any host program (C89 or later, C++), without loading
 * the library. Header-only; it needs nothing but kernel32, and compiles for
 * any _WIN32_WINNT: where QuarnRingWait has to poll, it looks up the
 * high-resolution waitable timer (Windows 10 1803 and later) at run time
 * and takes a plain one where the system has none.
 *
 * The section
 * -----------
 * While quarn.dll is loaded in any process, one of those processes (the ring
 * owner) drains the device's serial receive channel every 10 ms into a named
 * section backed by the paging file:
 *
 *   name      "KelvorinUSBRS232FileMappedHandleName" (QUARN_RING_SECTION_NAME)
 *   size      100017 bytes (QUARN_RING_SECTION_SIZE)
 *   0..100000 the ring bytes (QUARN_RING_SIZE = 100001 of them), stored in
 *             arrival order at increasing offsets, continuing at offset 0
 *             after offset 100000
 *   100001..100011, 100016
 *             reserved, never written
 *   100012    the write position (QUARN_RING_WRITE_POS_OFFSET): a signed,
 *             4-byte aligned 32-bit integer, 0 to 100000, the offset at which
 *             the next byte will be stored
 *
 * Ordering: the owner stores the bytes of a drain first and then publishes
 * the new write position as one aligned 32-bit store with release ordering,
 * about every 10 ms while a pump runs. A reader that loads the position with
 * acquire ordering (as QuarnRingWritePosition does) sees every byte before
 * it.
 *
 * What a reader can rely on
 * -------------------------
 * - The bytes from the reader's own position up to (not including) the write
 *   position, across the ring's end, are the bytes received since, in
 *   arrival order. Equal positions mean nothing new.
 * - When the owner process unloads the library (or ends), another process
 *   that has it loaded takes over at the shared write position: the stream
 *   goes on across changes of owner.
 * - While no process pumps, the position stays where the last owner left it.
 *
 * What a reader cannot rely on
 * ----------------------------
 * - The writer never waits for readers, and the section holds no read
 *   position. The reader knows the writer's progress only from the positions
 *   it sees, and a position is a count modulo 100001: once the writer has
 *   stored 100001 or more bytes between two looks of the reader, the reader
 *   cannot know how many bytes it lost, nor even that it lost any. Look
 *   often (QuarnRingWait wakes at each publication, see below).
 * - Between looks, the reader adds up how far the position moved. When its
 *   unread bytes come to 100001 or more, the writer has overwritten some of
 *   them: QuarnRingPending and QuarnRingRead then skip to the write position
 *   and count the overrun (overruns, lost below). lost is what the positions
 *   show; more are lost if the writer lapped the ring between two looks.
 * - So the reader also tells a possible loss by time: it keeps the highest
 *   rate at which it has seen the position move (over windows of
 *   QUARN_RING_RATE_WINDOW_MS), and when the time since its last look is
 *   long enough for the writer to have filled the room left in the ring at
 *   QUARN_RING_RATE_MARGIN times that rate, it counts a possible lap
 *   (possibleLaps, longestGapMs below). The bytes it then reads are the
 *   newest ones, in order; some before them may be missing. A reader that
 *   has seen no bytes yet has no rate to judge by: look often from the
 *   start.
 * - The writer stores a drain's bytes beyond the published position before
 *   it publishes them (a drain is at most a few kilobytes). Bytes that a
 *   reader copies within that distance of being lapped can be overwritten
 *   while it copies, without a sign: keep well within the ring.
 * - Bytes outside the reader's window hold older data and may change at any
 *   moment.
 * - A process that loads the library while no other process has it loaded
 *   becomes owner afresh and starts writing at offset 0, also when a reader
 *   still keeps an older section (and its old position) open. The reader
 *   sees the position jump and cannot tell that from bytes that arrived.
 *
 * Waiting
 * -------
 * Beside the ring, the pump signals each publication that moves the write
 * position, so that any number of readers in any process can wait for bytes
 * without polling and without a missed wake: an eventcount, made of a small
 * section (QUARN_RING_SIGNAL_SECTION_NAME, QUARN_RING_SIGNAL_SECTION_SIZE
 * bytes of 32-bit words: a version word, the publications' sequence number,
 * the count of waiting readers) and one semaphore
 * (QUARN_RING_SIGNAL_SEMAPHORE_NAME). A reader counts itself among the
 * waiters, looks at the write position once more and, when it has not
 * moved, waits on the semaphore; the pump, after a publication, takes the
 * waiters' count to 0, counts the publication in the sequence number and
 * releases the semaphore as many times as there were waiters. A reader
 * that is woken therefore sees the sequence number moved. A reader that
 * stopped waiting (a time-out, or a reader that ended) costs one wake to
 * nobody, never a lost one. Readers and pumps create the two objects when
 * they do not exist yet.
 *
 * An older quarn.dll publishes without signalling: the position moves, the
 * sequence number does not. QuarnRingWait therefore waits on the semaphore
 * for at most QUARN_RING_SIGNAL_SLICE_MS at a time and looks again; when it
 * finds bytes that came without a signal, it looks every millisecond from
 * then on, until a pump signals again. Either way it sees every byte, and it
 * says which way it found them.
 *
 * Use
 * ---
 *   QuarnRing ring;
 *   if (QuarnRingOpen(&ring) == QUARN_RING_OK) {
 *       unsigned char bytes[256];
 *       long count;
 *       while (QuarnRingWait(&ring, 1000))
 *           while ((count = QuarnRingRead(&ring, bytes, sizeof bytes)) > 0)
 *               use(bytes, count);
 *       QuarnRingClose(&ring);
 *   }
 *
 * One QuarnRing is for one thread at a time.
 *
 * Memory: every field of both sections is a fixed-width 32-bit word, the
 * same in 32-bit and 64-bit processes.
 */
#ifndef QUARN_RING_H
#define QUARN_RING_H

#include <windows.h>

#ifdef __cplusplus
#define QUARN_RING_FUNC inline
extern "C" {
#else
#define QUARN_RING_FUNC static __inline
#endif

#define QUARN_RING_SECTION_NAME "KelvorinUSBRS232FileMappedHandleName"
#define QUARN_RING_SIZE 100001L
#define QUARN_RING_SECTION_SIZE 100017UL
#define QUARN_RING_WRITE_POS_OFFSET 100012UL

/* The signal of publications (see Waiting above): the section, its 32-bit
   words (byte offsets), the version word that a usable section holds, and
   the semaphore. */
#define QUARN_RING_SIGNAL_SECTION_NAME "KelvorinUSBRS232PublicationCount"
#define QUARN_RING_SIGNAL_SECTION_SIZE 16UL
#define QUARN_RING_SIGNAL_VERSION_OFFSET 0UL
#define QUARN_RING_SIGNAL_SEQUENCE_OFFSET 4UL
#define QUARN_RING_SIGNAL_WAITERS_OFFSET 8UL
#define QUARN_RING_SIGNAL_VERSION 1UL
#define QUARN_RING_SIGNAL_SEMAPHORE_NAME "KelvorinUSBRS232PublicationSemaphore"
#define QUARN_RING_SIGNAL_SEMAPHORE_MOST 0x7FFFFFFFL
/* The longest QuarnRingWait waits on the semaphore before it looks at the
   ring again (for a writer that does not signal). */
#define QUARN_RING_SIGNAL_SLICE_MS 50UL

/* The reader's judgement of a possible lap (see above): the rate it has seen
   is taken over windows of this many milliseconds at the least, and the
   writer is taken to be able to go this many times as fast. */
#define QUARN_RING_RATE_WINDOW_MS 100UL
#define QUARN_RING_RATE_MARGIN 2.0

/* Results of QuarnRingOpen. */
#define QUARN_RING_OK 0
/* No process has the section yet: no program has loaded quarn.dll (or all
   that had have ended). Try again later. */
#define QUARN_RING_NOT_YET 1
/* The section exists but could not be opened or mapped; GetLastError says
   why. */
#define QUARN_RING_FAILED 2

/* Results of QuarnRingWait. */
/* Nothing arrived within the time. */
#define QUARN_RING_WAIT_TIMED_OUT 0
/* Bytes are waiting; the write position moved, and its writer signals. */
#define QUARN_RING_WAIT_MOVED 1
/* Bytes are waiting, and no pump signals them: the writer is an older
   quarn.dll (or the signal's objects could not be had), so the wait looked
   every millisecond. */
#define QUARN_RING_WAIT_UNSIGNALLED 2

typedef struct QuarnRing {
    HANDLE mapping;
    const unsigned char* view;
    /* The reader's own position: the offset of the next byte it reads. */
    long position;
    /* The write position when the reader last looked. */
    long seen;
    /* The bytes from position to seen: received, not yet read. */
    long pending;
    /* How often the reader fell so far behind that bytes were overwritten,
       and how many bytes it skipped then (a lower bound, see above). */
    unsigned long overruns;
    unsigned long lost;
    /* How often the time between two looks was long enough for the writer
       to have lapped the ring unseen, and the longest time between looks
       (ms). */
    unsigned long possibleLaps;
    DWORD longestGapMs;
    /* For that judgement: the tick of the last look, the highest rate seen
       (bytes per second), and the window being measured. */
    DWORD lastLook;
    double peakRate;
    DWORD windowStart;
    long windowBytes;
    /* The signal of publications (NULL, NULL, NULL without one): its
       section, seen as 32-bit words, and its semaphore. */
    HANDLE signalMapping;
    volatile LONG* signal;
    HANDLE signalSemaphore;
    /* The sequence number when the reader last counted itself among the
       waiters, and whether it has (its count stands until a publication). */
    LONG signalKey;
    int signalCounted;
    /* The sequence number at the last look, and whether bytes have come
       without it moving (the writer does not signal: the wait polls). */
    LONG signalSeen;
    int unsignalled;
} QuarnRing;

/* The published write position, loaded with acquire ordering. */
QUARN_RING_FUNC long QuarnRingWritePosition(const QuarnRing* ring)
{
    /* On x86 an aligned load is an acquire load; the volatile access and the
       barrier keep the compiler from moving the reads of the bytes before
       it. */
    long position = *(const volatile LONG*)(ring->view + QUARN_RING_WRITE_POS_OFFSET);
    MemoryBarrier();
    return position;
}

/* The signal's sequence number (full barrier). */
QUARN_RING_FUNC LONG QuarnRingSignalSequence(const QuarnRing* ring)
{
    return InterlockedCompareExchange(ring->signal + QUARN_RING_SIGNAL_SEQUENCE_OFFSET / 4, 0, 0);
}

QUARN_RING_FUNC void QuarnRingCloseSignal(QuarnRing* ring)
{
    if (ring->signal != NULL)
        UnmapViewOfFile((LPCVOID)ring->signal);
    if (ring->signalMapping != NULL)
        CloseHandle(ring->signalMapping);
    if (ring->signalSemaphore != NULL)
        CloseHandle(ring->signalSemaphore);
    ring->signal = NULL;
    ring->signalMapping = NULL;
    ring->signalSemaphore = NULL;
}

/* Creates or opens the signal's section and semaphore. Without them, or
   with a section of another version, the reader polls. Keeps the last
   error. */
QUARN_RING_FUNC void QuarnRingOpenSignal(QuarnRing* ring)
{
    DWORD error = GetLastError();
    LONG version;
    ring->signalMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                             QUARN_RING_SIGNAL_SECTION_SIZE, QUARN_RING_SIGNAL_SECTION_NAME);
    if (ring->signalMapping != NULL)
        ring->signal = (volatile LONG*)MapViewOfFile(ring->signalMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                                                     QUARN_RING_SIGNAL_SECTION_SIZE);
    if (ring->signal != NULL)
        ring->signalSemaphore = CreateSemaphoreA(NULL, 0, QUARN_RING_SIGNAL_SEMAPHORE_MOST,
                                                 QUARN_RING_SIGNAL_SEMAPHORE_NAME);
    if (ring->signalSemaphore != NULL) {
        /* A fresh section holds zeros: the first to come sets the version. */
        version = InterlockedCompareExchange(ring->signal + QUARN_RING_SIGNAL_VERSION_OFFSET / 4,
                                             (LONG)QUARN_RING_SIGNAL_VERSION, 0);
        if (version != 0 && version != (LONG)QUARN_RING_SIGNAL_VERSION)
            QuarnRingCloseSignal(ring);
    } else {
        QuarnRingCloseSignal(ring);
    }
    ring->signalCounted = 0;
    ring->signalKey = 0;
    ring->signalSeen = ring->signal != NULL ? QuarnRingSignalSequence(ring) : 0;
    ring->unsignalled = 0;
    SetLastError(error);
}

/* Opens the section read-only and starts reading at the current write
   position: the reader sees the bytes that arrive from now on. */
QUARN_RING_FUNC int QuarnRingOpen(QuarnRing* ring)
{
    ring->mapping = NULL;
    ring->view = NULL;
    ring->position = ring->seen = ring->pending = 0;
    ring->overruns = ring->lost = 0;
    ring->possibleLaps = 0;
    ring->longestGapMs = 0;
    ring->lastLook = ring->windowStart = GetTickCount();
    ring->peakRate = 0.0;
    ring->windowBytes = 0;
    ring->signalMapping = NULL;
    ring->signal = NULL;
    ring->signalSemaphore = NULL;
    ring->signalKey = ring->signalSeen = 0;
    ring->signalCounted = ring->unsignalled = 0;
    ring->mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, QUARN_RING_SECTION_NAME);
    if (ring->mapping == NULL)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? QUARN_RING_NOT_YET : QUARN_RING_FAILED;
    ring->view = (const unsigned char*)MapViewOfFile(ring->mapping, FILE_MAP_READ, 0, 0, QUARN_RING_SECTION_SIZE);
    if (ring->view == NULL) {
        DWORD error = GetLastError();
        CloseHandle(ring->mapping);
        ring->mapping = NULL;
        SetLastError(error);
        return QUARN_RING_FAILED;
    }
    QuarnRingOpenSignal(ring);
    ring->position = ring->seen = QuarnRingWritePosition(ring);
    return QUARN_RING_OK;
}

QUARN_RING_FUNC void QuarnRingClose(QuarnRing* ring)
{
    if (ring->view != NULL)
        UnmapViewOfFile((LPCVOID)ring->view);
    if (ring->mapping != NULL)
        CloseHandle(ring->mapping);
    ring->view = NULL;
    ring->mapping = NULL;
    /* A count among the waiters that still stands costs the pump one
       release to nobody, and some reader one spurious wake. */
    QuarnRingCloseSignal(ring);
}

/* Whether the time since the last look would have let the writer, at the
   margin over the highest rate seen, fill the room that the unread bytes
   left; then takes the moved bytes into the rate being measured. */
QUARN_RING_FUNC int QuarnRingJudgeGap(QuarnRing* ring, DWORD tick, long moved)
{
    DWORD gapMs = tick - ring->lastLook;
    DWORD windowMs;
    double rate;
    int possible;
    ring->lastLook = tick;
    if (gapMs > ring->longestGapMs)
        ring->longestGapMs = gapMs;
    possible = ring->peakRate > 0.0 && (double)gapMs * ring->peakRate * QUARN_RING_RATE_MARGIN / 1000.0 >=
                                           (double)(QUARN_RING_SIZE - ring->pending);
    ring->windowBytes += moved;
    windowMs = tick - ring->windowStart;
    if (windowMs >= QUARN_RING_RATE_WINDOW_MS) {
        rate = (double)ring->windowBytes * 1000.0 / (double)windowMs;
        if (rate > ring->peakRate)
            ring->peakRate = rate;
        ring->windowStart = tick;
        ring->windowBytes = 0;
    }
    return possible;
}

/* Looks at the write position, adds what arrived since the last look to the
   unread bytes and returns their count. When they come to a whole ring or
   more, the oldest were overwritten: the reader skips to the write position
   and counts the overrun. A look long after the last one may count a
   possible lap (see above). */
QUARN_RING_FUNC long QuarnRingPending(QuarnRing* ring)
{
    long now = QuarnRingWritePosition(ring);
    long moved;
    int possibleLap;
    if (now < 0 || now >= QUARN_RING_SIZE)
        return ring->pending; /* not a position the writer publishes */
    moved = (now - ring->seen + QUARN_RING_SIZE) % QUARN_RING_SIZE;
    possibleLap = QuarnRingJudgeGap(ring, GetTickCount(), moved);
    ring->pending += moved;
    ring->seen = now;
    if (ring->pending < QUARN_RING_SIZE && possibleLap)
        ring->possibleLaps++;
    if (ring->pending >= QUARN_RING_SIZE) {
        ring->overruns++;
        ring->lost += (unsigned long)ring->pending;
        ring->position = now;
        ring->pending = 0;
    }
    return ring->pending;
}

/* Copies up to size of the unread bytes into buffer, in arrival order, and
   returns their count (0 when nothing is waiting). Bytes that the writer
   overwrote while they were copied count as lost, not as read. */
QUARN_RING_FUNC long QuarnRingRead(QuarnRing* ring, void* buffer, long size)
{
    long count = QuarnRingPending(ring);
    long first, copied;
    unsigned long overrunsBefore;
    if (count > size)
        count = size;
    if (count <= 0)
        return 0;
    /* In two pieces when the bytes continue at offset 0. */
    first = QUARN_RING_SIZE - ring->position;
    if (first > count)
        first = count;
    CopyMemory(buffer, ring->view + ring->position, (SIZE_T)first);
    CopyMemory((unsigned char*)buffer + first, ring->view, (SIZE_T)(count - first));
    /* Had the writer reached the copied bytes meanwhile, the next look finds
       a whole ring unread (or more): the copy may hold overwritten bytes. */
    overrunsBefore = ring->overruns;
    QuarnRingPending(ring);
    if (ring->overruns != overrunsBefore)
        return 0;
    copied = count;
    ring->position = (ring->position + copied) % QUARN_RING_SIZE;
    ring->pending -= copied;
    return copied;
}

/* The timer of QuarnRingWait: high-resolution where the system has one. A
   high-resolution timer ticks every millisecond where Sleep(1), and a plain
   timer, may wait a whole system timer period (often 15.6 ms).
   CreateWaitableTimerExW (Windows Vista and later) is looked up at run time,
   so that the header compiles with an older _WIN32_WINNT; its pointer goes
   through void (*)(void), which -Wcast-function-type accepts. NULL when no
   timer can be made: the wait then sleeps. */
typedef HANDLE(WINAPI* QuarnRingCreateTimerEx)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);

QUARN_RING_FUNC HANDLE QuarnRingCreateTimer(void)
{
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    QuarnRingCreateTimerEx createEx =
        kernel32 == NULL ? NULL
                         : (QuarnRingCreateTimerEx)(void (*)(void))GetProcAddress(kernel32, "CreateWaitableTimerExW");
    HANDLE timer = NULL;
    if (createEx != NULL) {
        timer = createEx(NULL, NULL, 0x00000002 /* CREATE_WAITABLE_TIMER_HIGH_RESOLUTION */,
                         TIMER_ALL_ACCESS);
        if (timer == NULL)
            timer = createEx(NULL, NULL, 0, TIMER_ALL_ACCESS);
    }
    if (timer == NULL)
        timer = CreateWaitableTimerA(NULL, FALSE, NULL);
    return timer;
}

/* The polling of a writer that does not signal: a timer that ticks every
   millisecond, NULL when none can be made (the wait then sleeps). */
QUARN_RING_FUNC HANDLE QuarnRingStartPolling(void)
{
    LARGE_INTEGER due;
    HANDLE timer = QuarnRingCreateTimer();
    due.QuadPart = -10000; /* 1 ms from now, in 100 ns units */
    if (timer != NULL && !SetWaitableTimer(timer, &due, 1, NULL, NULL, FALSE)) {
        CloseHandle(timer);
        timer = NULL;
    }
    return timer;
}

/* Notes whether a pump signals: once the sequence number moves, the wait
   waits on the semaphore again. */
QUARN_RING_FUNC void QuarnRingNoteSignal(QuarnRing* ring)
{
    LONG sequence;
    if (ring->signal == NULL)
        return;
    sequence = QuarnRingSignalSequence(ring);
    if (sequence != ring->signalSeen) {
        ring->signalSeen = sequence;
        ring->unsignalled = 0;
    }
}

/* Counts the reader among the waiters for the next publication, unless its
   count from before still stands. The pump takes every count at a
   publication and moves the sequence number after that; so while the number
   is the one read before the count, the count (or the release it brought
   about) is still there, and counting again would only cost a spurious
   wake. */
QUARN_RING_FUNC void QuarnRingCountWaiter(QuarnRing* ring)
{
    LONG sequence = QuarnRingSignalSequence(ring);
    if (ring->signalCounted && sequence == ring->signalKey)
        return;
    ring->signalKey = sequence;
    InterlockedIncrement(ring->signal + QUARN_RING_SIGNAL_WAITERS_OFFSET / 4);
    ring->signalCounted = 1;
}

/* Waits until bytes are waiting or timeoutMs have passed. Returns
   QUARN_RING_WAIT_MOVED when bytes are waiting and their writer signals,
   QUARN_RING_WAIT_UNSIGNALLED when bytes are waiting and no pump signals
   (the wait then looked every millisecond), QUARN_RING_WAIT_TIMED_OUT (0)
   when nothing came. It waits on the pump's signal for at most
   QUARN_RING_SIGNAL_SLICE_MS at a time, and looks at the ring after each
   wake and each slice. */
QUARN_RING_FUNC int QuarnRingWait(QuarnRing* ring, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    HANDLE timer = NULL;
    int result;
    for (;;) {
        DWORD elapsed, slice;
        QuarnRingNoteSignal(ring);
        if (QuarnRingPending(ring) > 0) {
            result = ring->signal != NULL && !ring->unsignalled ? QUARN_RING_WAIT_MOVED : QUARN_RING_WAIT_UNSIGNALLED;
            break;
        }
        elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) {
            result = QUARN_RING_WAIT_TIMED_OUT;
            break;
        }
        if (ring->signal == NULL || ring->unsignalled) {
            if (timer == NULL)
                timer = QuarnRingStartPolling();
            if (timer != NULL)
                WaitForSingleObject(timer, INFINITE);
            else
                Sleep(1);
            continue;
        }
        /* Counted first, then a last look: a publication after the count
           releases the semaphore for this reader, one before it is seen. */
        QuarnRingCountWaiter(ring);
        if (QuarnRingPending(ring) > 0)
            continue;
        slice = timeoutMs - elapsed;
        if (slice > QUARN_RING_SIGNAL_SLICE_MS)
            slice = QUARN_RING_SIGNAL_SLICE_MS;
        if (WaitForSingleObject(ring->signalSemaphore, slice) == WAIT_OBJECT_0)
            continue;
        /* Bytes that came during a whole slice without the sequence number
           moving were published by a writer that does not signal. */
        if (QuarnRingPending(ring) > 0 && QuarnRingSignalSequence(ring) == ring->signalSeen)
            ring->unsignalled = 1;
    }
    if (timer != NULL)
        CloseHandle(timer);
    return result;
}

#ifdef __cplusplus
}
#endif

#endif
