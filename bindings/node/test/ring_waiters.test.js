'use strict';
// Many readers waiting for the ring in other node processes (three
// processes, two readers each, each reader on a wait thread of its own),
// while the library's pump streams, stops, streams again and changes hands:
// its owner, a host process, is killed at a random moment and another host
// takes over. Each reader gets every byte of the ring once, in order, woken
// by the pump's signal soon after each publication (a missed wake would wait
// for the next publication, a tick later, or for the wait thread's slice),
// and no reader is left waiting when bytes came.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const quarn = require('quarn');
const { quarnsim, stats, until } = require('./support');

const kChild = path.join(__dirname, 'ring_child.js');
const kReplyBytes = 254; // the most a killed owner's reply in flight holds
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A child node; lines() gives its output lines as they come.
function start(...args) {
  const child = spawn(process.execPath, [kChild, ...args], { cwd: path.join(__dirname, '..') });
  const lines = [];
  let errors = '';
  readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
  child.stderr.on('data', (data) => (errors += data));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return { child, lines, exited, errors: () => errors };
}

async function ready(process, what) {
  await until(() => process.lines.includes('ready'), 60000, `${what}: ${process.errors()}`);
}

// Byte n of the device's stream (sim/pattern.h).
function streamByte(n) {
  let x = n >>> 0;
  x = (x ^ (x >>> 16)) >>> 0;
  x = Math.imul(x, 0x7feb352d) >>> 0;
  x = (x ^ (x >>> 15)) >>> 0;
  x = Math.imul(x, 0x846ca68b) >>> 0;
  x = (x ^ (x >>> 16)) >>> 0;
  return x & 0xff;
}

// How many bytes of a stream of length bytes the run lacks, and how many of
// its bytes stand nowhere in it (8 bytes tell where they stand).
function place(bytes, length) {
  let at = 0;
  let missing = 0;
  let misplaced = 0;
  const runAt = (i, from) => {
    for (let k = 0; k < 8 && i + k < bytes.length; k++) {
      if (from + k >= length || bytes[i + k] !== streamByte(from + k)) return false;
    }
    return true;
  };
  for (let i = 0; i < bytes.length;) {
    if (at < length && bytes[i] === streamByte(at)) {
      i++;
      at++;
      continue;
    }
    let next = at + 1;
    while (next < length && !runAt(i, next)) next++;
    if (next >= length) {
      misplaced++;
      i++;
      continue;
    }
    missing += next - at;
    at = next;
  }
  return { missing: missing + Math.max(0, length - at), misplaced };
}

const streamEnded = () => until(() => {
  const s = stats();
  return s.stream_rate === 0 && s.waiting === 0;
}, 15000, 'the stream to end');

test('readers in three processes get every byte, woken by the signal, across stops and an owner kill', async () => {
  quarnsim('reset');
  const owner = start('host');
  await ready(owner, 'the owner');
  const follower = start('host');
  await ready(follower, 'the follower');
  // This process's own look at the ring, every millisecond: the bytes the
  // ring held, to compare each reader's with, and when each first showed.
  // Nothing blocks this process's event loop while the device streams.
  const reference = quarn.openRing();
  const ringBytes = [];
  const shown = []; // [when, bytes so far]
  let total = 0;
  const looker = setInterval(() => {
    const bytes = reference.read();
    if (bytes.length === 0) return;
    ringBytes.push(bytes);
    total += bytes.length;
    shown.push([performance.timeOrigin + performance.now(), total]);
  }, 1);
  const readers = [start('readers', 2), start('readers', 2), start('readers', 2)];
  for (const r of readers) await ready(r, 'a reader process');

  quarnsim('stream', 10000, 2);
  await pause(2300);
  await streamEnded();
  await pause(100 + Math.random() * 300);
  const firstRun = stats().stream_position;
  quarnsim('stream', 10000, 3);
  const kill = 500 + Math.random() * 1500;
  await pause(kill);
  owner.child.kill();
  await owner.exited;
  await pause(Math.max(0, 3300 - kill));
  await streamEnded();
  await pause(300); // for the readers to have been woken by the last publication
  const device = stats();
  for (const r of readers) r.child.stdin.write('stop\n');
  await Promise.all(readers.map((r) => r.exited));
  clearInterval(looker);
  ringBytes.push(reference.read());
  reference.close();
  follower.child.kill();

  const ring = Buffer.concat(ringBytes);
  const first = ring.subarray(0, Math.min(firstRun, ring.length));
  assert.deepEqual(place(first, firstRun), { missing: 0, misplaced: 0 });
  const second = place(ring.subarray(first.length), device.stream_position);
  assert.equal(second.misplaced, 0);
  assert.ok(second.missing <= device.dropped + kReplyBytes, `${second.missing} missing, ${device.dropped} dropped`);

  let count = 0;
  const latencies = [];
  for (const r of readers) {
    for (const line of r.lines.filter((l) => l.startsWith('{'))) {
      const report = JSON.parse(line);
      count += 1;
      assert.ok(Buffer.from(report.hex, 'hex').equals(ring), `reader ${count}: ${report.hex.length / 2} bytes of ${ring.length}`);
      assert.equal(report.beforeStop, ring.length, `reader ${count} was left waiting when bytes came`);
      assert.equal(report.signalled.false, 0, `reader ${count}: bytes of this library's pump without its signal`);
      assert.ok(report.signalled.true > 0, `reader ${count}: never woken by the signal`);
      for (const [when, before] of report.wakes) {
        const first = shown.find(([, soFar]) => soFar > before);
        if (first) latencies.push(Math.max(0, when - first[0]));
      }
    }
  }
  assert.equal(count, 6);
  latencies.sort((a, b) => a - b);
  const p95 = latencies[Math.floor(latencies.length * 0.95)];
  console.log(`# ${latencies.length} wakes, from this process's first sight of the bytes: p50 `
    + `${latencies[Math.floor(latencies.length / 2)].toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, `
    + `most ${latencies[latencies.length - 1].toFixed(2)} ms`);
  assert.ok(p95 < 5, `readers woken late: p95 ${p95.toFixed(2)} ms`);
});
