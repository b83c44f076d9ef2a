'use strict';
// The promise forms of the device calls in node.exe, against the simulated
// device: the same results and errors as the synchronous forms, and an event
// loop that goes on while a call waits for the device.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const quarn = require('quarn');
const { quarnsim, requestCount } = require('./support');

let device;
before(() => {
  device = quarn.load();
});
after(() => device.close());
afterEach(() => {
  quarnsim('reset');
});

test('give what the synchronous forms give', async () => {
  quarnsim('ports', 0x21, 0x43, 0x65);
  assert.equal(await device.promises.probe(), true);
  assert.deepEqual(await device.promises.readPorts(), { port1: 0x21, port2: 0x43, port3: 0x65 });
  assert.equal(await device.promises.readPort(), 0x21);
  assert.equal(await device.promises.eepromWrite(0x31, 0xc3), undefined);
  assert.equal(await device.promises.eepromRead(0x31), 0xc3);
  assert.equal(device.eepromRead(0x31), 0xc3);
  // Many at once, from the pool's threads: each its own result.
  const addresses = Array.from({ length: 16 }, (_, i) => 0x40 + i);
  await Promise.all(addresses.map((a) => device.promises.eepromWrite(a, a ^ 0x5a)));
  assert.deepEqual(await Promise.all(addresses.map((a) => device.promises.eepromRead(a))),
    addresses.map((a) => a ^ 0x5a));
});

test('reject a bad argument before anything reaches the device', async () => {
  const before = requestCount();
  await assert.rejects(device.promises.eepromRead(0x10000), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
  await assert.rejects(device.promises.eepromWrite(0x10, '1'), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  assert.equal(requestCount(), before);
});

test('reject a failed export as the synchronous forms throw', async () => {
  quarnsim('unplug');
  assert.equal(await device.promises.probe(), false);
  await assert.rejects(device.promises.eepromRead(0x10), { code: 'QUARN_DEVICE_FAILURE', export: 'DoEEPROMRead' });
  await assert.rejects(device.promises.readPorts(), { code: 'QUARN_DEVICE_FAILURE', export: 'DoGetInDataPorts' });
  quarnsim('plug');
  quarnsim('ports', 7, 8, 9);
  quarnsim('fault', 'short:1', 1);
  await assert.rejects(device.promises.readPorts(), { code: 'QUARN_PORT_NOT_DELIVERED', mask: 1 });
});

// Ticks of a 10 ms interval timer while fn runs.
async function ticksDuring(fn) {
  let ticks = 0;
  const timer = setInterval(() => (ticks += 1), 10);
  const start = performance.now();
  let result;
  try {
    result = await fn();
  } finally {
    clearInterval(timer);
  }
  return { ticks, elapsed: performance.now() - start, result };
}

test('a call held up by a slow device leaves the event loop running; the synchronous one stops it', async () => {
  device.eepromWrite(0x22, 0x99);
  // The next request is answered after 1.5 s (the pump's serial read, as a
  // rule, which keeps the lock meanwhile, or this call's own).
  quarnsim('fault', 'delay:1500', 1);
  const held = await ticksDuring(() => device.promises.eepromRead(0x22));
  assert.equal(held.result, 0x99);
  assert.ok(held.elapsed >= 1000, `the call took ${held.elapsed} ms: the delay did not hold it up`);
  assert.ok(held.ticks >= 20, `only ${held.ticks} ticks in ${held.elapsed} ms`);

  quarnsim('fault', 'delay:1500', 1);
  const blocked = await ticksDuring(() => device.eepromRead(0x22));
  assert.equal(blocked.result, 0x99);
  assert.ok(blocked.elapsed >= 1000, `the call took ${blocked.elapsed} ms: the delay did not hold it up`);
  assert.equal(blocked.ticks, 0);
});

// Last, as it unloads the one load of this process: were the library
// unmapped under the call, node.exe would crash.
test('close() during a call under way unloads the library only after it has returned', async () => {
  device.eepromWrite(0x23, 0x5c);
  // Slow answers for the pump's request and for the call's own, so that the
  // call is still inside the library when close() comes.
  quarnsim('fault', 'delay:1000', 3);
  const pending = device.promises.eepromRead(0x23);
  device.close();
  assert.equal(await pending, 0x5c);
});
