'use strict';
// A child process of ring_waiters.test.js:
//   node ring_child.js host       loads quarn.dll (its pump takes part in the
//                                  ring's election), says "ready", stays until killed
//   node ring_child.js readers N  opens N ring readers, each following the ring
//                                  with its async iterator (each on a wait thread of
//                                  its own), says "ready"; at "stop" on stdin, it
//                                  prints one JSON line per reader and ends
// Each reader's line: { hex, beforeStop, signalled: { true: n, false: n, null: n }, wakes },
// beforeStop being the bytes its iterator had delivered when it was told to
// stop, wakes a [when, bytes before] pair for each chunk (when: ms since the
// epoch, performance.timeOrigin + performance.now(), as the test's own).

const readline = require('node:readline');
const quarn = require('quarn');

const [mode, count] = process.argv.slice(2);

if (mode === 'host') {
  quarn.load();
  console.log('ready');
  setInterval(() => {}, 1 << 30);
} else if (mode === 'readers') {
  const readers = Array.from({ length: Number(count) }, () => {
    const ring = quarn.openRing();
    const state = { ring, chunks: [], length: 0, signalled: { true: 0, false: 0, null: 0 }, wakes: [] };
    state.done = (async () => {
      for await (const chunk of ring) {
        state.wakes.push([performance.timeOrigin + performance.now(), state.length]);
        state.chunks.push(chunk);
        state.length += chunk.length;
        state.signalled[String(ring.signalled)] += 1;
      }
    })();
    return state;
  });
  console.log('ready');
  readline.createInterface({ input: process.stdin }).on('line', async (line) => {
    if (line !== 'stop') return;
    const beforeStop = readers.map((r) => r.length);
    for (const [i, r] of readers.entries()) {
      const rest = r.ring.read();
      r.ring.close();
      await r.done;
      const hex = Buffer.concat([...r.chunks, rest]).toString('hex');
      console.log(JSON.stringify({ hex, beforeStop: beforeStop[i], signalled: r.signalled, wakes: r.wakes }));
    }
    process.exit(0);
  });
}
