'use strict';
// The ring reader in node.exe: first against a writer of the test's own that
// sets the positions exactly, then against the library's pump fed through
// the simulated device. The tests run in this order, in one process: the
// section exists once the first writer test has made it.

const { test, describe, after } = require('node:test');
const assert = require('node:assert/strict');
const quarn = require('quarn');
const { quarnsim, feed, counting, until, streamByte, RingWriter } = require('./support');

const { RingSize } = quarn;

describe('before any process has the section', () => {
  test('opening is QUARN_RING_NOT_FOUND', () => {
    assert.throws(() => quarn.openRing(), { code: 'QUARN_RING_NOT_FOUND', winError: 2 });
  });

  test('a start position outside the ring is refused before anything is opened', () => {
    for (const position of [-1, RingSize, 1.5]) {
      assert.throws(() => quarn.openRing({ position }), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' }, `${position}`);
    }
    assert.throws(() => quarn.openRing({ position: '0' }), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  });
});

describe('against a writer that sets the positions', () => {
  let writer;
  const readers = [];
  const open = (options) => {
    const reader = quarn.openRing(options);
    readers.push(reader);
    return reader;
  };
  after(() => readers.forEach((r) => r.close()));

  test('a reader starts at the write position and reads what is appended, once', () => {
    writer = new RingWriter();
    writer.position = 1234;
    const reader = open();
    assert.equal(reader.position, 1234);
    assert.equal(reader.read().length, 0);
    const bytes = counting(300, 1);
    writer.append(bytes);
    assert.deepEqual(reader.read(), bytes);
    assert.equal(reader.position, 1534);
    assert.equal(reader.read().length, 0);
  });

  test('bytes across the ring\'s end come in arrival order', () => {
    writer.position = RingSize - 10;
    const reader = open();
    const bytes = counting(30, 7);
    writer.append(bytes);
    assert.equal(writer.position, 20);
    assert.deepEqual(reader.read(), bytes);
    assert.equal(reader.position, 20);
  });

  test('a reader given a position reads from there', () => {
    const reader = open({ position: RingSize - 3 });
    assert.deepEqual(reader.read(), counting(23, 7 + 7));
  });

  // [steps the writer takes, with a look by the reader between them; what
  // the reader then gets]
  const behindCases = [
    { name: 'a full ring less one, seen in steps', steps: [60000, 40000], bytes: 100000 },
    { name: 'the whole ring, seen in steps', steps: [60000, 40001], overrun: 100001 },
    { name: 'more than the ring, seen in steps', steps: [99999, 99999], overrun: 199998 },
    { name: 'a full ring less one, in one step', steps: [100000], bytes: 100000 },
  ];
  for (const c of behindCases) {
    test(`falling behind: ${c.name}`, () => {
      const reader = open();
      for (const [i, step] of c.steps.entries()) {
        if (i > 0) reader.poll();
        writer.advance(step);
      }
      if (c.overrun) {
        assert.throws(() => reader.read(), { code: 'QUARN_RING_OVERRUN', behind: c.overrun, position: writer.position });
        assert.equal(reader.position, writer.position, 'the reader continues at the write position');
        const fresh = counting(5, 40);
        writer.append(fresh);
        assert.deepEqual(reader.read(), fresh);
      } else {
        assert.equal(reader.read().length, c.bytes);
      }
    });
  }

  test('wait resolves with bytes appended later, and with none at its time-out', async () => {
    const reader = open();
    const bytes = counting(17, 3);
    setTimeout(() => writer.append(bytes), 30);
    assert.deepEqual(await reader.wait({ timeout: 5000 }), bytes);
    const started = performance.now();
    const none = await reader.wait({ timeout: 50 });
    assert.equal(none.length, 0);
    assert.ok(performance.now() - started >= 49, `waited ${performance.now() - started} ms`);
  });

  test('a wait ends with an AbortError when its signal aborts', async () => {
    const reader = open();
    const controller = new AbortController();
    setTimeout(() => controller.abort(), 20);
    await assert.rejects(reader.wait({ signal: controller.signal }), { name: 'AbortError' });
  });

  test('the async iterator yields every byte in order until the reader is closed', async () => {
    writer.position = RingSize - 50;
    const reader = open();
    const parts = [counting(20, 0), counting(60, 20), counting(1, 80), counting(30, 81)];
    const expected = Buffer.concat(parts);
    let next = 0;
    const appender = setInterval(() => {
      if (next < parts.length) writer.append(parts[next++]);
    }, 5);
    const got = [];
    for await (const chunk of reader) {
      assert.ok(chunk.length > 0);
      got.push(chunk);
      if (Buffer.concat(got).length >= expected.length) setTimeout(() => reader.close(), 20);
    }
    clearInterval(appender);
    assert.deepEqual(Buffer.concat(got), expected);
    assert.throws(() => reader.read(), { code: 'QUARN_RING_CLOSED' });
  });

  // A consumer that takes its time between chunks (here 300 ms, in which
  // the writer goes on by more than a ring) loses nothing: the iterator
  // copies the ring on its own timer, and its queue holds what the consumer
  // has not taken yet.
  const appendCountingEvery = (ms, step) => {
    let next = 0;
    const timer = setInterval(() => {
      writer.append(counting(step, next));
      next += step;
    }, ms);
    return () => clearInterval(timer);
  };
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  test('a slow consumer of the iterator gets every byte, in order', async () => {
    const reader = open();
    const stop = appendCountingEvery(2, 2000);
    const got = [];
    let length = 0;
    for await (const chunk of reader) {
      got.push(chunk);
      length += chunk.length;
      if (length >= 3 * RingSize) break;
      await pause(300);
    }
    stop();
    assert.ok(got.length <= 30, `${got.length} chunks, each after 300 ms: the writer went on by more than a ring meanwhile`);
    const bytes = Buffer.concat(got);
    for (let n = 0; n < bytes.length; n++) {
      if (bytes[n] !== (n & 0xff)) assert.fail(`byte ${n} is ${bytes[n]}, not ${n & 0xff}`);
    }
  });

  test('when the iterator\'s queue is full it ends with QUARN_RING_NOT_KEPT and the count it dropped', async () => {
    const reader = open();
    const stop = appendCountingEvery(2, 2000);
    const got = [];
    await assert.rejects((async () => {
      for await (const chunk of reader.chunks({ queueBytes: 20000 })) {
        got.push(chunk);
        await pause(300);
      }
    })(), (error) => {
      assert.equal(error.code, 'QUARN_RING_NOT_KEPT');
      assert.ok(error.notKept > 0, `notKept ${error.notKept}`);
      return true;
    });
    stop();
    // What it kept came in order, from the first byte on.
    const bytes = Buffer.concat(got);
    assert.ok(bytes.length > 0);
    for (let n = 0; n < bytes.length; n++) {
      if (bytes[n] !== (n & 0xff)) assert.fail(`byte ${n} is ${bytes[n]}, not ${n & 0xff}`);
    }
  });

  // The writer moves its position 2000 bytes every 10 ms (200 KB/s) while
  // the reader looks; then it goes exactly one lap (the position ends where
  // it was) while the reader is held up for 1 s, long enough for a lap at
  // twice that rate (and still at twice 60 KB/s, should timers be slow). The
  // positions show nothing; the time does.
  test('a read after a hold-up long enough for a lap at the rate seen is QUARN_RING_POSSIBLE_LOSS', async () => {
    const reader = open();
    const start = performance.now();
    while (performance.now() - start < 300) {
      writer.position = (writer.position + 2000) % RingSize;
      reader.read();
      await pause(10);
    }
    writer.advance(RingSize);
    const heldUntil = performance.now() + 1000;
    while (performance.now() < heldUntil); // the reader's thread is busy: it cannot look
    writer.append(counting(7, 1));
    assert.throws(() => reader.read(), (error) => {
      assert.equal(error.code, 'QUARN_RING_POSSIBLE_LOSS');
      assert.ok(error.gapMs >= 1000, `gap ${error.gapMs} ms`);
      return true;
    });
    assert.equal(reader.possibleLaps, 1);
    assert.deepEqual(reader.read(), counting(7, 1), 'the newest bytes are still there, in order');
    // A reader that has seen no rate yet does not guess.
    const quiet = open();
    const quietUntil = performance.now() + 400;
    while (performance.now() < quietUntil);
    assert.equal(quiet.read().length, 0);
    assert.equal(quiet.possibleLaps, 0);
  });
});

describe('against the library\'s pump', () => {
  let device;
  const reader = () => quarn.openRing();

  test('fed bytes arrive in order across the ring\'s end', async () => {
    // The pump continues at the section's position, which this process's
    // section holds from before the library.
    new RingWriter().position = RingSize - 25;
    quarnsim('reset');
    device = quarn.load();
    const ring = reader();
    assert.equal(ring.position, RingSize - 25);
    const fed = counting(60, 9);
    feed(fed);
    const got = [];
    while (Buffer.concat(got).length < fed.length) {
      const bytes = await ring.wait({ timeout: 5000 });
      assert.ok(bytes.length > 0, 'bytes within 5 s');
      got.push(bytes);
    }
    assert.deepEqual(Buffer.concat(got), fed);
    assert.equal(ring.position, 35);
    ring.close();
  });

  test('a reader that keeps up gets the device\'s stream without loss', async () => {
    const ring = reader();
    quarnsim('stream', 50000, 1);
    const got = [];
    let length = 0;
    for await (const chunk of ring) {
      got.push(chunk);
      length += chunk.length;
      if (length >= 40000) break;
    }
    ring.close();
    quarnsim('stream', 0);
    const bytes = Buffer.concat(got);
    for (let n = 0; n < bytes.length; n++) {
      if (bytes[n] !== streamByte(n)) assert.fail(`byte ${n} is ${bytes[n]}, not ${streamByte(n)}`);
    }
  });

  test('a reader that only looks is told when it has fallen a ring behind', async () => {
    const ring = reader();
    quarnsim('stream', 400000, 10);
    await until(() => ring.poll() >= RingSize, 20000, 'the pump to get a ring ahead');
    quarnsim('stream', 0);
    assert.throws(() => ring.read(), (error) => {
      assert.equal(error.code, 'QUARN_RING_OVERRUN');
      assert.ok(error.behind >= RingSize, `behind ${error.behind}`);
      return true;
    });
    ring.close();
    assert.equal(device.probe(), true);
  });
});
