'use strict';
// After close() the library is unloaded: every method and every raw
// function, also one a caller kept from before, throws QUARN_CLOSED instead
// of calling into the unloaded code (which would end node.exe). In a file of
// its own, so that no other instance keeps the library loaded meanwhile.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const quarn = require('quarn');
require('./support');

test('every call after close() throws QUARN_CLOSED, and node lives on to load the library again', () => {
  const device = quarn.load();
  assert.equal(device.probe(), true);
  const kept = device.raw.DoEEPROMRead;
  device.close();

  const calls = {
    probe: () => device.probe(),
    readPorts: () => device.readPorts(),
    readPort: () => device.readPort(),
    eepromRead: () => device.eepromRead(1),
    eepromWrite: () => device.eepromWrite(1, 2),
    keptRawFunction: () => kept(1, Buffer.alloc(1)),
  };
  for (const name of Object.keys(device.raw)) calls[`raw.${name}`] = () => device.raw[name](Buffer.alloc(1), null, null, null);
  for (const [name, call] of Object.entries(calls)) {
    assert.throws(call, { code: 'QUARN_CLOSED', message: /after close\(\)/ }, name);
  }
  assert.equal(device.closed, true);
  device.close(); // a second close does nothing

  const again = quarn.load();
  assert.equal(again.probe(), true);
  again.close();
});
