'use strict';
// A reader of the shared serial receive ring, which the library's pump fills
// and any program maps by name. It needs kernel32 only, not quarn.dll.
//
// The section (lib/ring_layout.js): ring bytes in arrival order, and the
// write position after them. The writer stores the bytes, then the
// position; so the reader reads the position, then the bytes. Waiting for
// bytes happens on a thread of the binding's own (lib/ring_wait_thread.js),
// woken by the pump's signal of each publication, which tells this thread
// when to look: the event loop never waits.

const path = require('node:path');
const { Worker } = require('node:worker_threads');
const koffi = require('./koffi');
const { codedError, validateInteger } = require('./errors');
const { requireWindows } = require('./platform');
const layout = require('./ring_layout');

const { RingSectionName, RingSize, RingSectionSize, RingWritePosOffset } = layout;

const FILE_MAP_READ = 0x0004;
const ERROR_FILE_NOT_FOUND = 2;
const kWaitThreadFile = path.join(__dirname, 'ring_wait_thread.js');
// Until its wait thread runs (its start takes a while), a waiting reader
// looks on a timer of its own this often.
const kStartPollMs = 1;
// A possible lap (see poll()): the rate seen is measured over windows of at
// least this long, and the writer is taken to be able to go this many times
// as fast (the same judgement as include/quarn_ring.h's).
const kRateWindowMs = 100;
const kRateMargin = 2;
// What chunks() holds while its consumer is slower than the writer.
const kQueueDefault = 16 * 1024 * 1024;

// The system's functions, loaded at the first reader, so that requiring the
// binding succeeds anywhere (a platform check in load() can then say why
// the DLL cannot load).
let system = null;
function win32() {
  if (system) return system;
  requireWindows('The ring reader');
  const kernel32 = koffi.load('kernel32.dll');
  system = {
    OpenFileMappingA: kernel32.func('void * __stdcall OpenFileMappingA(uint32_t access, int inherit, const char *name)'),
    MapViewOfFile: kernel32.func(
      'void * __stdcall MapViewOfFile(void *mapping, uint32_t access, uint32_t offsetHigh, uint32_t offsetLow, uintptr_t bytes)'),
    UnmapViewOfFile: kernel32.func('int __stdcall UnmapViewOfFile(void *base)'),
    CloseHandle: kernel32.func('int __stdcall CloseHandle(void *handle)'),
    // koffi keeps each call's last error until its next call, so this reads
    // the error of the call just made.
    GetLastError: kernel32.func('uint32_t __stdcall GetLastError()'),
  };
  return system;
}

// The distance from one ring position forward to another.
function forward(from, to) {
  return (to - from + RingSize) % RingSize;
}

class RingReader {
  // Maps the section read-only. Throws QUARN_RING_NOT_FOUND when no process
  // has created it yet (none has loaded the library since the last one
  // ended). The reader starts at options.position, else at the current
  // write position: it reads what arrives from now on.
  constructor(options = {}) {
    if (options.position !== undefined) validateInteger(options.position, 'position', RingSize - 1);
    const { OpenFileMappingA, MapViewOfFile, CloseHandle, GetLastError } = win32();
    const mapping = OpenFileMappingA(FILE_MAP_READ, 0, RingSectionName);
    if (!mapping) {
      const winError = GetLastError();
      if (winError === ERROR_FILE_NOT_FOUND) {
        throw codedError(Error, 'QUARN_RING_NOT_FOUND',
          `No process has the section "${RingSectionName}" yet`, { winError });
      }
      throw codedError(Error, 'QUARN_RING_OPEN_FAILED', `Cannot open "${RingSectionName}" (error ${winError})`,
        { winError });
    }
    const view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, RingSectionSize);
    if (!view) {
      const winError = GetLastError();
      CloseHandle(mapping);
      throw codedError(Error, 'QUARN_RING_OPEN_FAILED', `Cannot map "${RingSectionName}" (error ${winError})`,
        { winError });
    }
    this._mapping = mapping;
    this._view = view;
    this._waker = null;
    // How the last wake came: true from a pump's signal, false from looking
    // every millisecond (no pump signals), null before the first.
    this.signalled = null;

    const seen = this.writePosition();
    // _position: where the caller's next byte is. _seen: the last write
    // position observed, _behind bytes after _position (the sum of every
    // forward step observed since, so that it may exceed the ring).
    this._position = options.position ?? seen;
    this._seen = seen;
    this._behind = forward(this._position, seen);
    // The judgement of a possible lap: when the reader last looked, the
    // highest rate (bytes per ms) it has seen, the window being measured.
    this._lastLook = this._windowStart = performance.now();
    this._windowBytes = 0;
    this._peakRate = 0;
    this._possibleLap = null;
    this.possibleLaps = 0;
    this.longestGapMs = 0;
  }

  // The reader's own position: the offset of the next byte it will return.
  get position() {
    return this._position;
  }

  // The write position as it stands now, 0 to RingSize - 1.
  writePosition() {
    this._checkOpen();
    // One aligned 32-bit load, the writer's one aligned 32-bit store.
    return koffi.decode(this._view, RingWritePosOffset, 'int32_t');
  }

  // Looks at the write position without reading bytes. A reader that cannot
  // read at once but looks at least once per RingSize bytes received learns
  // that it has fallen behind, where one that looks rarely cannot. So a look
  // also judges the time since the last one: when it was long enough for
  // the writer, at twice the highest rate this reader has seen, to fill the
  // room left in the ring, the writer may have gone a whole lap unseen, and
  // the next read() says so (QUARN_RING_POSSIBLE_LOSS).
  poll() {
    const now = this.writePosition();
    if (now < 0 || now >= RingSize) {
      throw codedError(Error, 'QUARN_RING_INVALID_POSITION', `The ring's write position ${now} is outside the ring`,
        { writePosition: now });
    }
    const moved = forward(this._seen, now);
    const possible = this._judgeGap(performance.now(), moved);
    this._behind += moved;
    this._seen = now;
    if (possible && this._behind < RingSize) {
      this.possibleLaps++;
      this._possibleLap = possible;
    }
    return this._behind;
  }

  // The bytes received since the reader's position (an empty Buffer when
  // none), in arrival order. Throws QUARN_RING_OVERRUN, with `behind`, when
  // the reader has seen the writer get RingSize or more bytes ahead of it:
  // bytes were overwritten; the reader then continues at the write position.
  // Throws QUARN_RING_POSSIBLE_LOSS, with `gapMs` and `rate` (bytes/s),
  // when the looks came so far apart that bytes may have been lost unseen;
  // the bytes waiting stay for the next read(), the newest ones, in order.
  read() {
    this._checkOverrun(this.poll());
    this._checkPossibleLap();
    const from = this._position;
    const to = this._seen;
    const bytes = this._copy(from, to);
    // The copy took time: had the writer gone on past the reader's start by
    // then, some of the copied bytes may already be newer ones.
    this._checkOverrun(this.poll());
    this._position = to;
    this._behind = forward(to, this._seen);
    return bytes;
  }

  // Waits for bytes without holding up the event loop: the reader's wait
  // thread waits on the pump's signal and tells this thread when the
  // position moves. Resolves with the bytes (an empty Buffer when
  // options.timeout ms passed with none, or the reader was closed); rejects
  // as read() does, or with an AbortError when options.signal aborts.
  wait(options = {}) {
    const timeout = options.timeout ?? Infinity;
    return new Promise((resolve, reject) => {
      options.signal?.throwIfAborted();
      const first = this.read();
      if (first.length > 0 || timeout <= 0) {
        resolve(first);
        return;
      }
      let timer = null;
      let release = null;
      const finish = (settle) => {
        release();
        clearTimeout(timer);
        options.signal?.removeEventListener('abort', aborted);
        settle();
      };
      const look = (error) => {
        if (error) return finish(() => reject(error));
        if (!this._view) return finish(() => resolve(Buffer.alloc(0)));
        let bytes;
        try {
          bytes = this.read();
        } catch (readError) {
          return finish(() => reject(readError));
        }
        if (bytes.length > 0) finish(() => resolve(bytes));
      };
      const aborted = () => finish(() => reject(abortError(options.signal)));
      release = this._onMove(look);
      if (timeout !== Infinity) timer = setTimeout(() => finish(() => resolve(Buffer.alloc(0))), timeout);
      options.signal?.addEventListener('abort', aborted);
    });
  }

  // Each chunk of bytes as it arrives, until close() (or options.signal).
  // The ring is copied at each move of the write position (the wait thread
  // tells it) into a queue of options.queueBytes (default 16 MiB), whatever
  // the consumer does between chunks, so a slow
  // consumer loses nothing while the queue has room. A loss ends the
  // iteration with an error, after the chunks before it: QUARN_RING_OVERRUN
  // or QUARN_RING_POSSIBLE_LOSS (as read()), or QUARN_RING_NOT_KEPT with
  // `notKept`, the bytes that did not fit in the queue. The reader goes on
  // at the write position; a new iteration continues from there.
  async *chunks(options = {}) {
    const capacity = options.queueBytes ?? kQueueDefault;
    validateInteger(capacity, 'queueBytes', Number.MAX_SAFE_INTEGER);
    const queue = []; // Buffers, and errors where a loss happened
    let held = 0;
    let notKept = 0;
    let wake = null;
    const put = (item) => {
      queue.push(item);
      if (wake) wake();
    };
    const copy = (error) => {
      if (error) {
        put(error);
        return;
      }
      if (!this._view) {
        if (wake) wake();
        return;
      }
      let bytes;
      try {
        bytes = this.read();
      } catch (error) {
        put(error);
        return;
      }
      if (bytes.length === 0) return;
      // Nothing is queued after a drop: the consumer is told of it first.
      if (notKept > 0 || held + bytes.length > capacity) {
        notKept += bytes.length;
        return;
      }
      queue.push(bytes);
      held += bytes.length;
      if (wake) wake();
    };
    const release = this._onMove(copy);
    const aborted = () => wake && wake();
    options.signal?.addEventListener('abort', aborted);
    try {
      for (;;) {
        options.signal?.throwIfAborted();
        if (queue.length > 0) {
          if (queue[0] instanceof Error) throw queue.shift();
          // All that waits up to the next loss, as one chunk.
          const end = queue.findIndex((item) => item instanceof Error);
          const bytes = Buffer.concat(queue.splice(0, end < 0 ? queue.length : end));
          held -= bytes.length;
          yield bytes;
          continue;
        }
        if (notKept > 0) {
          throw codedError(Error, 'QUARN_RING_NOT_KEPT',
            `${notKept} bytes did not fit in the queue of ${capacity} bytes: the consumer was too slow`, { notKept });
        }
        if (!this._view) return;
        await new Promise((resolve) => {
          wake = resolve;
        });
        wake = null;
      }
    } finally {
      release();
      options.signal?.removeEventListener('abort', aborted);
    }
  }

  [Symbol.asyncIterator]() {
    return this.chunks();
  }

  // Unmaps the section and ends the wait thread. A pending wait() resolves
  // with no bytes, and chunks() ends.
  close() {
    if (!this._view) return;
    const { UnmapViewOfFile, CloseHandle } = win32();
    UnmapViewOfFile(this._view);
    CloseHandle(this._mapping);
    this._view = null;
    this._mapping = null;
    const waker = this._waker;
    this._waker = null;
    if (waker) {
      Atomics.store(waker.stop, 0, 1);
      waker.worker.unref();
      waker.tell();
    }
  }

  // Calls look() (with an Error when the wait thread failed) each time the
  // write position may have moved, until the returned function is called.
  // Until the wait thread runs, a timer looks every kStartPollMs.
  _onMove(look) {
    const waker = this._startWaker();
    waker.looks.add(look);
    waker.worker.ref();
    const startPoll = waker.running ? null : setInterval(() => look(), kStartPollMs);
    if (startPoll) waker.startPolls.add(startPoll);
    return () => {
      waker.looks.delete(look);
      if (startPoll) {
        clearInterval(startPoll);
        waker.startPolls.delete(startPoll);
      }
      if (waker.looks.size === 0) waker.worker.unref();
    };
  }

  _startWaker() {
    if (this._waker) return this._waker;
    const stop = new Int32Array(new SharedArrayBuffer(4));
    const worker = new Worker(kWaitThreadFile, { workerData: { position: this._seen, stop } });
    const waker = {
      worker, stop, looks: new Set(), startPolls: new Set(), running: false, error: null,
      tell: () => [...waker.looks].forEach((look) => look(waker.error)),
    };
    worker.on('message', (message) => {
      if (!waker.running) {
        waker.running = true;
        waker.startPolls.forEach(clearInterval);
        waker.startPolls.clear();
      }
      this.signalled = message.signalled;
      waker.tell();
    });
    const failed = (error) => {
      if (this._waker !== waker) return; // closed: its end is expected
      waker.error = error;
      waker.tell();
    };
    worker.on('error', failed);
    worker.on('exit', (code) => failed(codedError(Error, 'QUARN_RING_WAIT_FAILED',
      `The ring reader's wait thread ended (exit code ${code})`, { exitCode: code })));
    this._waker = waker;
    return waker;
  }

  _copy(from, to) {
    if (from <= to) return this._bytesAt(from, to - from);
    return Buffer.concat([this._bytesAt(from, RingSize - from), this._bytesAt(0, to)]);
  }

  _bytesAt(offset, length) {
    if (length === 0) return Buffer.alloc(0);
    const bytes = koffi.decode(this._view, offset, 'uint8_t', length);
    return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length);
  }

  // Whether the time since the last look would have let the writer, at
  // kRateMargin times the highest rate seen, fill the room that the unread
  // bytes left ({ gapMs, rate } when so); then takes the moved bytes into
  // the rate being measured.
  _judgeGap(now, moved) {
    const gapMs = now - this._lastLook;
    this._lastLook = now;
    if (gapMs > this.longestGapMs) this.longestGapMs = gapMs;
    const possible = this._peakRate > 0 && gapMs * this._peakRate * kRateMargin >= RingSize - this._behind;
    const verdict = possible ? { gapMs: Math.round(gapMs), rate: Math.round(this._peakRate * 1000) } : null;
    this._windowBytes += moved;
    const windowMs = now - this._windowStart;
    if (windowMs >= kRateWindowMs) {
      this._peakRate = Math.max(this._peakRate, this._windowBytes / windowMs);
      this._windowStart = now;
      this._windowBytes = 0;
    }
    return verdict;
  }

  _checkPossibleLap() {
    const lap = this._possibleLap;
    if (!lap) return;
    this._possibleLap = null;
    throw codedError(Error, 'QUARN_RING_POSSIBLE_LOSS',
      `The reader did not look for ${lap.gapMs} ms, long enough for the writer to go a whole ring unseen at ` +
      `${lap.rate} bytes/s: bytes may be lost before the ${this._behind} waiting`, { ...lap, position: this._position });
  }

  _checkOverrun(behind) {
    if (behind < RingSize) return;
    this._position = this._seen;
    this._behind = 0;
    this._possibleLap = null;
    throw codedError(Error, 'QUARN_RING_OVERRUN',
      `The reader fell ${behind} bytes behind: bytes were overwritten; it continues at ${this._seen}`,
      { behind, position: this._seen });
  }

  _checkOpen() {
    if (!this._view) throw codedError(Error, 'QUARN_RING_CLOSED', 'The ring reader is closed');
  }
}

// An AbortError as Node's own promise forms give it.
function abortError(signal) {
  const error = new Error('The operation was aborted', { cause: signal.reason });
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

function openRing(options) {
  return new RingReader(options);
}

module.exports = { openRing, RingReader, ...layout };
