'use strict';
// The binding in a Node that cannot load quarn.dll (this build's own Node,
// for Linux): requiring it works, load() and openRing() refuse with
// QUARN_UNSUPPORTED_PLATFORM and a message that says what is needed.
//   node --test platform_test.js   (QUARN_BINDING: the binding's folder)

const { test } = require('node:test');
const assert = require('node:assert/strict');

const quarn = require(process.env.QUARN_BINDING);

test('load() refuses a process that is not a 32-bit Windows Node, saying why', () => {
  assert.notEqual(`${process.platform}-${process.arch}`, 'win32-ia32', 'this test needs another Node');
  assert.throws(() => quarn.load({ path: 'quarn.dll' }), (error) => {
    assert.equal(error.code, 'QUARN_UNSUPPORTED_PLATFORM');
    assert.match(error.message, /32-bit \(ia32\) Node on Windows/);
    assert.match(error.message, new RegExp(`${process.platform}-${process.arch}`));
    assert.equal(error.arch, process.arch);
    return true;
  });
  assert.throws(() => new quarn.Quarn('quarn.dll'), { code: 'QUARN_UNSUPPORTED_PLATFORM' });
});

test('openRing() refuses a process that is not on Windows', () => {
  assert.throws(() => quarn.openRing(), { code: 'QUARN_UNSUPPORTED_PLATFORM', message: /needs Windows/ });
});
