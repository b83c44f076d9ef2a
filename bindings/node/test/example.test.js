'use strict';
// The Node examples of the programmer's guide, each run as it stands there,
// in a node of its own, against the simulated device. QUARN_README names the
// guide; without it, the docs/guide.md two folders up, which is where it is
// both in the repository and in the kit. Where there is none, the tests are
// skipped.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { quarnsim, feed } = require('./support');

const guidePath = process.env.QUARN_README ?? path.join(__dirname, '..', '..', '..', 'docs', 'guide.md');
const noGuide = !fs.existsSync(guidePath) && `no guide at ${guidePath} to take the examples from (QUARN_README)`;

// The first js block after the marker line.
function guideExample(marker) {
  const guide = fs.readFileSync(guidePath, 'utf8');
  const at = guide.indexOf(`<!-- ${marker}, run by the tests -->`);
  assert.ok(at >= 0, `the guide marks its ${marker}`);
  const block = /```js\r?\n([\s\S]*?)```/.exec(guide.slice(at));
  assert.ok(block, 'a js block follows the marker');
  return block[1];
}

// Runs the example in a node of its own, where `require('quarn')` finds the
// binding, as in a host's project; onOutput sees the output as it grows.
async function runExample(marker, args, onOutput) {
  // After -e, node's argv holds no script: a name stands in for it.
  const child = spawn(process.execPath, ['-e', guideExample(marker), '--', 'example.js', ...args],
    { cwd: path.join(__dirname, '..') });
  let out = '';
  let err = '';
  child.stderr.on('data', (data) => (err += data));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const timer = setTimeout(() => child.kill(), 60000);
  child.stdout.on('data', (data) => {
    out += data;
    onOutput(out);
  });
  const code = await exited;
  clearTimeout(timer);
  assert.equal(code, 0, `exit code; output:\n${out}${err}`);
  return out;
}

test('the Node example probes, reads the ports and the EEPROM, and reads a line from the ring', { skip: noGuide }, async () => {
  quarnsim('reset');
  quarnsim('ports', 1, 2, 3);
  let fed = false;
  const out = await runExample('node example', [], (sofar) => {
    if (!fed && sofar.includes('reading serial bytes')) {
      fed = true;
      feed(Buffer.from('hello from the ring\n'));
    }
  });
  assert.match(out, /^ports 1 2 3$/m);
  assert.match(out, /^EEPROM 0x10 = 90$/m);
  assert.match(out, /^received hello from the ring$/m);
});

// The stream example, first with the whole stream, then with bytes that the
// device drops while its receive buffer is too small for the stream: it
// must find the check pattern, and count no loss in the first and some in
// the second.
test('the stream example reads the check pattern from the ring and counts the bytes lost', { skip: noGuide }, async () => {
  for (const rxbuffer of [null, 64]) {
    quarnsim('reset');
    let started = false;
    const out = await runExample('node stream example', ['6000'], (sofar) => {
      if (!started && sofar.includes('reading the stream')) {
        started = true;
        // The pump drains every 10 ms: at 20000 bytes/s about 200 bytes wait
        // each time, which a 64-byte buffer cannot hold.
        if (rxbuffer) quarnsim('rxbuffer', rxbuffer);
        quarnsim('stream', 20000, 5);
      }
    });
    console.log(`receive buffer ${rxbuffer ?? 'default'}: ${out.trim().split(/\r?\n/).pop()}`);
    const said = /^6000 bytes from stream position (\d+), (\d+) lost$/m.exec(out);
    assert.ok(said, `the example said:\n${out}`);
    if (!rxbuffer) {
      assert.equal(Number(said[2]), 0, out);
    } else {
      assert.ok(Number(said[2]) > 0, `the device dropped bytes, the example found none lost:\n${out}`);
    }
  }
  quarnsim('reset');
});
