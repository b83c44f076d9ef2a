'use strict';
// The thread on which a RingReader waits for the ring (lib/ring.js): a
// worker thread of the binding's own, so that the wait blocks this thread
// and never Node's event loop. It tells the reader's thread each time the
// write position moves, and at least every kSliceMs while it does not (so
// that the reader's looks never come so far apart that it would take them
// for a possible lap).
//
// It waits as include/quarn_ring.h's QuarnRingWait does, on the pump's
// signal of each publication: counted among the waiters in the signal's
// section, one more look at the position, then a wait on the semaphore, for
// at most kSliceMs. Bytes that came during a whole slice without the
// sequence number moving were published by a pump that does not signal (an
// older quarn.dll): it then looks every millisecond until the number moves
// again.
//
// workerData: { position, stop } (stop: an Int32Array on a SharedArrayBuffer;
// the thread ends once its first element is not 0). Messages out:
// { position, signalled } (signalled: false while no pump signals).

const { parentPort, workerData } = require('node:worker_threads');
const koffi = require('./koffi');
const {
  RingSectionName, RingSectionSize, RingWritePosOffset, RingSignalSectionName, RingSignalSectionSize,
  RingSignalSequenceOffset, RingSignalWaitersOffset, RingSignalVersionOffset, RingSignalVersion,
  RingSignalSemaphoreName, RingSignalSemaphoreMost, RingSignalSliceMs,
} = require('./ring_layout');

const FILE_MAP_READ = 0x0004;
const FILE_MAP_WRITE = 0x0002;
const PAGE_READWRITE = 0x04;
const INVALID_HANDLE_VALUE = -1;
const WAIT_OBJECT_0 = 0;
const kPollMs = 1;

const kernel32 = koffi.load('kernel32.dll');
const winmm = koffi.load('winmm.dll');
const OpenFileMappingA = kernel32.func('void * __stdcall OpenFileMappingA(uint32_t access, int inherit, const char *name)');
const CreateFileMappingA = kernel32.func('void * __stdcall CreateFileMappingA(intptr_t file, void *security, '
  + 'uint32_t protection, uint32_t sizeHigh, uint32_t sizeLow, const char *name)');
const MapViewOfFile = kernel32.func(
  'void * __stdcall MapViewOfFile(void *mapping, uint32_t access, uint32_t offsetHigh, uint32_t offsetLow, uintptr_t bytes)');
const CreateSemaphoreA = kernel32.func(
  'void * __stdcall CreateSemaphoreA(void *security, int32_t initial, int32_t most, const char *name)');
const WaitForSingleObject = kernel32.func('uint32_t __stdcall WaitForSingleObject(void *handle, uint32_t ms)');
const Sleep = kernel32.func('void __stdcall Sleep(uint32_t ms)');
const timeBeginPeriod = winmm.func('uint32_t __stdcall timeBeginPeriod(uint32_t ms)');
const timeEndPeriod = winmm.func('uint32_t __stdcall timeEndPeriod(uint32_t ms)');

// The signal's words are changed with the system's interlocked operations,
// as the pump and the C readers change them: 32-bit kernel32 exports them.
// A kernel32 without them (64-bit) gets the same locked instructions from
// Atomics on a view of the words.
function interlocked(view) {
  try {
    const increment = kernel32.func('int32_t __stdcall InterlockedIncrement(void *word)');
    const compareExchange = kernel32.func(
      'int32_t __stdcall InterlockedCompareExchange(void *word, int32_t value, int32_t comparand)');
    return {
      increment: (offset) => increment(koffi.address(view) + BigInt(offset)),
      compareExchange: (offset, value, comparand) => compareExchange(koffi.address(view) + BigInt(offset), value,
        comparand),
    };
  } catch {
    const words = new Int32Array(koffi.view(view, RingSignalSectionSize));
    return {
      increment: (offset) => Atomics.add(words, offset / 4, 1) + 1,
      compareExchange: (offset, value, comparand) => Atomics.compareExchange(words, offset / 4, comparand, value),
    };
  }
}

// The signal's section and semaphore, made when missing as every reader and
// pump does; null without them or with a section of another version.
function openSignal() {
  const mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, null, PAGE_READWRITE, 0, RingSignalSectionSize,
    RingSignalSectionName);
  const view = mapping && MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, RingSignalSectionSize);
  const semaphore = view && CreateSemaphoreA(null, 0, RingSignalSemaphoreMost, RingSignalSemaphoreName);
  if (!semaphore) return null;
  const words = interlocked(view);
  const version = words.compareExchange(RingSignalVersionOffset, RingSignalVersion, 0);
  if (version !== 0 && version !== RingSignalVersion) return null;
  return { semaphore, words, sequence: () => words.compareExchange(RingSignalSequenceOffset, 0, 0) };
}

const { stop } = workerData;
const ringMapping = OpenFileMappingA(FILE_MAP_READ, 0, RingSectionName);
const ring = ringMapping && MapViewOfFile(ringMapping, FILE_MAP_READ, 0, 0, RingSectionSize);
const signal = ring ? openSignal() : null;
const writePosition = () => koffi.decode(ring, RingWritePosOffset, 'int32_t');

let seen = workerData.position;
let sequenceSeen = signal ? signal.sequence() : 0;
let unsignalled = false;
let counted = false;
let key = 0;
let finerTimer = false;
let lastTold = performance.now();

const tell = (position) => {
  parentPort.postMessage({ position, signalled: signal !== null && !unsignalled });
  lastTold = performance.now();
};

// As QuarnRingCountWaiter: a count stands until the sequence number moves.
const countWaiter = () => {
  const sequence = signal.sequence();
  if (counted && sequence === key) return;
  key = sequence;
  signal.words.increment(RingSignalWaitersOffset);
  counted = true;
};

const poll = () => {
  if (!finerTimer) {
    timeBeginPeriod(kPollMs); // Sleep(1) waits a whole system timer tick otherwise
    finerTimer = true;
  }
  Sleep(kPollMs);
};

if (ring) tell(seen); // the reader's thread looks on a timer of its own until it hears from here
while (ring && Atomics.load(stop, 0) === 0) {
  if (signal) {
    const sequence = signal.sequence();
    if (sequence !== sequenceSeen) {
      sequenceSeen = sequence;
      unsignalled = false;
    }
  }
  const position = writePosition();
  if (position !== seen) {
    seen = position;
    tell(position);
    continue;
  }
  if (performance.now() - lastTold >= RingSignalSliceMs) tell(position);
  if (!signal || unsignalled) {
    poll();
    continue;
  }
  if (finerTimer) {
    timeEndPeriod(kPollMs);
    finerTimer = false;
  }
  countWaiter();
  if (writePosition() !== seen) continue;
  if (WaitForSingleObject(signal.semaphore, RingSignalSliceMs) === WAIT_OBJECT_0) continue;
  if (writePosition() !== seen && signal.sequence() === sequenceSeen) unsignalled = true;
}
if (finerTimer) timeEndPeriod(kPollMs);
// The process's end, or the thread's, closes the handles and views.
