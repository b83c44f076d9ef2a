'use strict';
// What the binding's tests share: the simulated device through the quarnsim
// tool, and a writer of the ring section that stands in for the library's
// pump where a test must set the positions itself.
//
// The tests run in a 32-bit node.exe on Windows (or under Wine) with the
// simulated device running: `npm test` in the binding's folder, or CTest
// through tests/node/run_node_test.sh. QUARN_DLL names quarn.dll and
// QUARNSIM quarnsim.exe; in the kit, where the binding is bindings/node/,
// both are found in its bin/ folder without them.

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const koffi = require('koffi');
const quarn = require('quarn');

function quarnsimPath() {
  if (process.env.QUARNSIM) return process.env.QUARNSIM;
  const inKit = path.join(__dirname, '..', '..', '..', 'bin', 'quarnsim.exe');
  if (fs.existsSync(inKit)) return inKit;
  throw new Error('QUARNSIM must name quarnsim.exe (the simulated device\'s tool)');
}

function quarnsim(...args) {
  return execFileSync(quarnsimPath(), args.map(String), { encoding: 'latin1' });
}

// Queues bytes for the device's serial receive channel.
function feed(bytes) {
  execFileSync(quarnsimPath(), ['feed', '-'], { input: bytes });
}

// The device's counters: { requests_8: n, ... }.
function stats() {
  const counters = {};
  for (const line of quarnsim('stats').split(/\r?\n/)) {
    const [name, value] = line.split(' ');
    if (name) counters[name] = Number(value);
  }
  return counters;
}

// The device's requests other than the pump's serial reads, to show that a
// call sent nothing.
function requestCount() {
  const s = stats();
  return s.requests_7 + s.requests_8 + s.requests_9 + s.requests_other;
}

// Bytes 0, 1, 2, ... (mod 256) from start on, count of them.
function counting(count, start = 0) {
  return Buffer.from(Array.from({ length: count }, (_, i) => (start + i) & 0xff));
}

// Byte n of the device's stream: the low byte of Mix(n) (sim/pattern.h).
function streamByte(n) {
  let x = n >>> 0;
  x = (x ^ (x >>> 16)) >>> 0;
  x = Math.imul(x, 0x7feb352d) >>> 0;
  x = (x ^ (x >>> 15)) >>> 0;
  x = Math.imul(x, 0x846ca68b) >>> 0;
  x = (x ^ (x >>> 16)) >>> 0;
  return x & 0xff;
}

async function until(condition, timeoutMs, what) {
  const deadline = performance.now() + timeoutMs;
  while (!condition()) {
    if (performance.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
}

const kernel32 = koffi.load('kernel32.dll');
const CreateFileMappingA = kernel32.func(
  'void * __stdcall CreateFileMappingA(uintptr_t file, void *security, uint32_t protect, uint32_t sizeHigh, uint32_t sizeLow, const char *name)');
const MapViewOfFile = kernel32.func(
  'void * __stdcall MapViewOfFile(void *mapping, uint32_t access, uint32_t offsetHigh, uint32_t offsetLow, uintptr_t bytes)');
const INVALID_HANDLE_VALUE = 0xffffffff;
const PAGE_READWRITE = 0x04;
const FILE_MAP_WRITE = 0x02;

// Creates the ring section (or opens it when it exists) with write access,
// as the library does, and writes it as its pump would: the bytes first,
// then the position. Kept open for the life of the test process.
class RingWriter {
  constructor() {
    this.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, null, PAGE_READWRITE, 0, quarn.RingSectionSize,
      quarn.RingSectionName);
    if (!this.mapping) throw new Error('cannot create the ring section');
    this.view = MapViewOfFile(this.mapping, FILE_MAP_WRITE, 0, 0, quarn.RingSectionSize);
    if (!this.view) throw new Error('cannot map the ring section');
  }

  get position() {
    return koffi.decode(this.view, quarn.RingWritePosOffset, 'int32_t');
  }

  set position(value) {
    koffi.encode(this.view, quarn.RingWritePosOffset, 'int32_t', value);
  }

  // Stores bytes at the write position, across the ring's end, then
  // publishes the position after them.
  append(bytes) {
    let at = this.position;
    for (let done = 0; done < bytes.length;) {
      const piece = Math.min(bytes.length - done, quarn.RingSize - at);
      koffi.encode(this.view, at, 'uint8_t', bytes.subarray(done, done + piece), piece);
      done += piece;
      at = (at + piece) % quarn.RingSize;
    }
    this.position = at;
  }

  // Moves the position on by count bytes, with filler bytes.
  advance(count) {
    this.append(Buffer.alloc(count, 0xee));
  }
}

module.exports = { quarnsim, feed, stats, requestCount, counting, until, streamByte, RingWriter };
