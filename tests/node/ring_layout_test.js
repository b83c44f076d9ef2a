'use strict';
// The Node binding keeps the ring's layout as constants of its own (it reads
// the section without the C header): they, and the literal types its typings
// give them, must be the layout that include/quarn_ring.h states.
//   node --test ring_layout_test.js   (QUARN_BINDING: the binding's folder,
//                                      QUARN_RING_HEADER: include/quarn_ring.h)

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const quarn = require(process.env.QUARN_BINDING);
const header = fs.readFileSync(process.env.QUARN_RING_HEADER, 'utf8');
const typings = fs.readFileSync(path.join(process.env.QUARN_BINDING, 'index.d.ts'), 'utf8');

// The value of a #define of the header: a string or a number (its L or UL
// suffix dropped).
function defined(name) {
  const match = header.match(new RegExp(`^#define ${name} +(\\S+)\\s*$`, 'm'));
  assert.ok(match, `quarn_ring.h defines ${name}`);
  const text = match[1];
  return text.startsWith('"') ? JSON.parse(text) : Number(text.replace(/U?L$/, ''));
}

// The literal type that index.d.ts gives a constant.
function typed(name) {
  const match = typings.match(new RegExp(`^export const ${name}: (\\S+);$`, 'm'));
  assert.ok(match, `index.d.ts declares ${name}`);
  const text = match[1];
  return text.startsWith("'") ? text.slice(1, -1) : Number(text);
}

const layout = [
  ['RingSectionName', 'QUARN_RING_SECTION_NAME'],
  ['RingSize', 'QUARN_RING_SIZE'],
  ['RingSectionSize', 'QUARN_RING_SECTION_SIZE'],
  ['RingWritePosOffset', 'QUARN_RING_WRITE_POS_OFFSET'],
  ['RingSignalSectionName', 'QUARN_RING_SIGNAL_SECTION_NAME'],
  ['RingSignalSectionSize', 'QUARN_RING_SIGNAL_SECTION_SIZE'],
  ['RingSignalVersionOffset', 'QUARN_RING_SIGNAL_VERSION_OFFSET'],
  ['RingSignalSequenceOffset', 'QUARN_RING_SIGNAL_SEQUENCE_OFFSET'],
  ['RingSignalWaitersOffset', 'QUARN_RING_SIGNAL_WAITERS_OFFSET'],
  ['RingSignalVersion', 'QUARN_RING_SIGNAL_VERSION'],
  ['RingSignalSemaphoreName', 'QUARN_RING_SIGNAL_SEMAPHORE_NAME'],
  ['RingSignalSemaphoreMost', 'QUARN_RING_SIGNAL_SEMAPHORE_MOST'],
  ['RingSignalSliceMs', 'QUARN_RING_SIGNAL_SLICE_MS'],
];

for (const [binding, macro] of layout) {
  test(`${binding} is quarn_ring.h's ${macro}`, () => {
    const expected = defined(macro);
    assert.equal(quarn[binding], expected);
    assert.equal(typed(binding), expected);
  });
}
