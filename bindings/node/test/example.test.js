'use strict';
// The example of the repository's README, run as it stands there, in a node
// of its own, against the simulated device. QUARN_README names the README;
// without it, the repository's beside the binding. Where there is none (as
// in the kit), the test is skipped.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { quarnsim, feed } = require('./support');

const readmePath = process.env.QUARN_README ?? path.join(__dirname, '..', '..', '..', 'README.md');
const noReadme = !fs.existsSync(readmePath) && `no README at ${readmePath} to take the example from (QUARN_README)`;

// The first js block after the marker line.
function readmeExample() {
  const readme = fs.readFileSync(readmePath, 'utf8');
  const marker = readme.indexOf('<!-- node example, run by the tests -->');
  assert.ok(marker >= 0, 'the README marks its Node example');
  const block = /```js\r?\n([\s\S]*?)```/.exec(readme.slice(marker));
  assert.ok(block, 'a js block follows the marker');
  return block[1];
}

test('the README example probes, reads the ports and the EEPROM, and reads a line from the ring', { skip: noReadme }, async () => {
  quarnsim('reset');
  quarnsim('ports', 1, 2, 3);
  // Run where `require('quarn')` finds the binding, as in a host's project.
  const child = spawn(process.execPath, ['-e', readmeExample()], { cwd: path.join(__dirname, '..') });
  let out = '';
  let err = '';
  child.stderr.on('data', (data) => (err += data));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const timer = setTimeout(() => child.kill(), 30000);
  let fed = false;
  child.stdout.on('data', (data) => {
    out += data;
    if (!fed && out.includes('reading serial bytes')) {
      fed = true;
      feed(Buffer.from('hello from the ring\n'));
    }
  });
  const code = await exited;
  clearTimeout(timer);
  assert.equal(code, 0, `exit code; output:\n${out}${err}`);
  assert.match(out, /^ports 1 2 3$/m);
  assert.match(out, /^EEPROM 0x10 = 90$/m);
  assert.match(out, /^received hello from the ring$/m);
});
