'use strict';
// What the binding's tests share: the simulated device through the quarnsim
// tool, and a writer of the ring section that stands in for the library's
// pump where a test must set the positions itself.
//
// The tests run in Windows' node.exe under the build's Wine prefix, with the
// device running (CTest starts them through tests/node/run_node_test.sh):
// QUARN_DLL names the build's quarn.dll and QUARNSIM its quarnsim.exe.

const { execFileSync } = require('node:child_process');
const koffi = require('koffi');
const quarn = require('quarn');

function quarnsim(...args) {
  const tool = process.env.QUARNSIM;
  if (!tool) throw new Error('QUARNSIM must name quarnsim.exe');
  return execFileSync(tool, args.map(String), { encoding: 'latin1' });
}

// Queues bytes for the device's serial receive channel.
function feed(bytes) {
  execFileSync(process.env.QUARNSIM, ['feed', '-'], { input: bytes });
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
    for (const byte of bytes) {
      koffi.encode(this.view, at, 'uint8_t', byte);
      at = (at + 1) % quarn.RingSize;
    }
    this.position = at;
  }

  // Moves the position on by count bytes, with filler bytes.
  advance(count) {
    this.append(Buffer.alloc(count, 0xee));
  }
}

module.exports = { quarnsim, feed, stats, requestCount, counting, until, RingWriter };
