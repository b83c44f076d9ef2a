'use strict';
// Why a call failed: the thread's last error that the library leaves after a
// failed export reaches the error as `winError`, with its cause in words,
// for the synchronous forms and for the promise forms (which make their
// calls on other threads), in each way the simulated device can fail, and
// for a lock that is not free within the library's 20 s.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const koffi = require('koffi');
const quarn = require('quarn');
const { quarnsim, stats, until } = require('./support');
const { startDesktopApart } = require('./wine_desktop');

const ERROR_FILE_NOT_FOUND = 2;
const ERROR_INVALID_DATA = 13;
const ERROR_INVALID_PARAMETER = 87;
const ERROR_IO_DEVICE = 1117;
const ERROR_TIMEOUT = 1460;
const kBeyondEeprom = 0x800; // the simulated device has 2048 bytes

let device;
before(() => {
  device = quarn.load();
});
after(() => device.close());
afterEach(() => {
  quarnsim('reset');
});

// The device calls that send a request, each as [name, synchronous form,
// promise form, export]; address is the EEPROM address they use.
function calls(address) {
  return [
    ['readPorts', () => device.readPorts(), () => device.promises.readPorts(), 'DoGetInDataPorts'],
    ['readPort', () => device.readPort(), () => device.promises.readPort(), 'DoGetInDataPorts'],
    ['eepromRead', () => device.eepromRead(address), () => device.promises.eepromRead(address), 'DoEEPROMRead'],
    ['eepromWrite', () => device.eepromWrite(address, 1), () => device.promises.eepromWrite(address, 1),
      'DoEEPROMWrite'],
  ];
}

// Each way the device fails: what makes it fail (before each call; the
// library's pump takes some faults for its own requests, so there are
// more than one call needs), the calls that meet it, the last error and
// the words of its cause.
const kCases = [
  { how: 'unplugged', shape: () => quarnsim('unplug'), calls: calls(0x10), winError: ERROR_FILE_NOT_FOUND,
    words: /cannot be reached \(is the device plugged in\?\)/ },
  { how: 'refused (an address beyond the EEPROM)', shape: () => {},
    calls: calls(kBeyondEeprom).filter(([name]) => name.startsWith('eeprom')), winError: ERROR_INVALID_PARAMETER,
    words: /refused the request's parameters/ },
  { how: 'failing the request', shape: () => quarnsim('fault', 'fail', 5), calls: calls(0x10),
    winError: ERROR_IO_DEVICE, words: /failed the request/ },
  { how: 'answering with no bytes', shape: () => quarnsim('fault', 'empty', 30), calls: calls(0x10),
    winError: ERROR_INVALID_DATA, words: /no reply bytes/ },
];

function expected(c, exportName) {
  return {
    name: 'Error',
    code: 'QUARN_DEVICE_FAILURE',
    export: exportName,
    result: 1,
    winError: c.winError,
    message: new RegExp(`^${exportName} failed \\(result 1, Windows error ${c.winError}\\): .*${c.words.source}`),
  };
}

for (const c of kCases) {
  test(`a device ${c.how}: winError ${c.winError} and its cause, synchronous and promise forms`, async () => {
    for (const [name, sync, promise, exportName] of c.calls) {
      c.shape();
      assert.throws(sync, expected(c, exportName), `${name}()`);
      quarnsim('reset');
      c.shape();
      await assert.rejects(promise(), expected(c, exportName), `promises.${name}()`);
      quarnsim('reset');
    }
  });
}

// The probe and the raw exports give the cause too: checkDriver() throws
// the failure that probe() answers with false, and rawWithError returns
// each export's result with the last error it left.
test('an unplugged device: checkDriver() and rawWithError give winError 2, probe() false', async () => {
  assert.equal(device.checkDriver(), undefined);
  assert.equal(await device.promises.checkDriver(), undefined);
  quarnsim('unplug');
  const unreachable = {
    code: 'QUARN_DEVICE_FAILURE',
    export: 'TestDriver',
    result: 100,
    winError: ERROR_FILE_NOT_FOUND,
    message: /^TestDriver failed \(result 100, Windows error 2\): the device's driver cannot be reached/,
  };
  assert.equal(device.probe(), false);
  assert.throws(() => device.checkDriver(), unreachable);
  await assert.rejects(device.promises.checkDriver(), unreachable);
  assert.deepEqual(device.rawWithError.TestDriver(), { result: 100, winError: ERROR_FILE_NOT_FOUND });
  assert.deepEqual(device.rawWithError.DoEEPROMRead3(), { result: 100, winError: ERROR_FILE_NOT_FOUND });
  assert.deepEqual(device.rawWithError.DoEEPROMRead(0x10, Buffer.alloc(1)), { result: 1, winError: ERROR_FILE_NOT_FOUND });
  assert.equal(device.raw.TestDriver(), 100);
  quarnsim('plug');
  assert.equal(device.rawWithError.TestDriver().result, 200);
  const value = Buffer.alloc(1);
  assert.deepEqual(device.rawWithError.DoEEPROMRead2(kBeyondEeprom, value), { result: 1000, winError: ERROR_INVALID_PARAMETER });
  assert.deepEqual(device.rawWithError.DoEEPROMWrite(kBeyondEeprom, 1), { result: 1, winError: ERROR_INVALID_PARAMETER });
  assert.deepEqual(device.rawWithError.DoGetInDataPorts(null, null, null, null), { result: 1, winError: ERROR_INVALID_PARAMETER });
  quarnsim('fault', 'fail', 5);
  assert.deepEqual(device.rawWithError.DoGetInDataPort(value), { result: 1, winError: ERROR_IO_DEVICE });
});

// Many promise calls at once on the pool's threads, half of them failing
// one way and half another: each gets its own call's last error, never
// that of another call that ran beside it on another thread.
test('promise calls at once each get the last error of their own call', async () => {
  quarnsim('unplug');
  const unplugged = Array.from({ length: 8 }, () => device.promises.eepromRead(0x10).catch((e) => e.winError));
  const unpluggedErrors = await Promise.all(unplugged);
  assert.deepEqual(unpluggedErrors, Array(8).fill(ERROR_FILE_NOT_FOUND));
  quarnsim('plug');
  const mixed = Array.from({ length: 16 }, (_, i) => device.promises.eepromRead(i % 2 ? kBeyondEeprom : 0x10)
    .then(() => 0, (e) => e.winError));
  assert.deepEqual(await Promise.all(mixed), Array.from({ length: 16 }, (_, i) => (i % 2 ? ERROR_INVALID_PARAMETER : 0)));
});

// ---- The lock not free within 20 s ----------------------------------------------
// Last in this file: it stops the library's pump in this process.

// The library's lock as the library makes it (a named auto-reset event),
// taken by this test and never given back: the next call waits its 20 s,
// frees the lock by force and shows its error box, which a worker thread
// dismisses (there is a display under the tests; without one the box fails
// at once).
const kernel32 = koffi.load('kernel32.dll');
const CreateEventA = kernel32.func('void * __stdcall CreateEventA(void *security, int manual, int initial, const char *name)');
const WaitForSingleObject = kernel32.func('uint32_t __stdcall WaitForSingleObject(void *handle, uint32_t ms)');
const CloseHandle = kernel32.func('int __stdcall CloseHandle(void *handle)');
const kLockName = 'KelvorinDLLEvent';

// The library's pump waits for the lock as the calls do: one that began
// its wait before the call under test would time out first and free the
// lock by force, and the call would then have it. So the pump is stopped
// first, as a host stops it: the thread that loaded the library (this one)
// retrieves WM_QUIT. Then the device sees no more serial reads.
const user32 = koffi.load('user32.dll');
const PostQuitMessage = user32.func('void __stdcall PostQuitMessage(int code)');
const PeekMessageA = user32.func('int __stdcall PeekMessageA(_Out_ uint8_t *message, void *window, uint32_t first, uint32_t last, uint32_t remove)');
const WM_QUIT = 0x0012;
const PM_REMOVE = 0x0001;

async function stopPump() {
  PostQuitMessage(0);
  assert.equal(PeekMessageA(Buffer.alloc(64), null, WM_QUIT, WM_QUIT, PM_REMOVE), 1, 'no WM_QUIT retrieved');
  let last = stats().requests_14;
  let still = 0;
  await until(() => {
    const now = stats().requests_14;
    still = now === last ? still + 1 : 0;
    last = now;
    return still >= 3;
  }, 10000, 'the pump to stop its serial reads');
}

function takeLock() {
  const lock = CreateEventA(null, 0, 1, kLockName);
  assert.ok(lock, 'cannot open the lock');
  assert.equal(WaitForSingleObject(lock, 10000), 0, 'the lock was not free within 10 s');
  return lock;
}

// A thread that dismisses every error box of the library until told to stop.
function startBoxDismisser() {
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const koffi = require(${JSON.stringify(require.resolve('koffi'))});
    const user32 = koffi.load('user32.dll');
    const FindWindowA = user32.func('void * __stdcall FindWindowA(const char *cls, const char *caption)');
    const PostMessageA = user32.func('int __stdcall PostMessageA(void *window, uint32_t message, uintptr_t w, intptr_t l)');
    let dismissed = 0;
    const timer = setInterval(() => {
      const box = FindWindowA('#32770', 'Error');
      if (box && PostMessageA(box, 0x0111 /* WM_COMMAND */, 1 /* IDOK */, 0)) dismissed += 1;
    }, 100);
    parentPort.on('message', () => {
      clearInterval(timer);
      parentPort.postMessage(dismissed);
      parentPort.close();
    });
  `, { eval: true });
  return {
    stop: () => new Promise((resolve) => {
      worker.once('message', resolve);
      worker.postMessage('stop');
    }),
  };
}

test('a lock not free within 20 s: winError ERROR_TIMEOUT and its cause, synchronous and promise forms',
  { timeout: 120000 }, async () => {
    startDesktopApart(); // before this process looks for a window or shows one
    await stopPump();
    const dismisser = startBoxDismisser();
    const timedOut = {
      code: 'QUARN_DEVICE_FAILURE',
      export: 'DoEEPROMRead',
      winError: ERROR_TIMEOUT,
      message: /Windows error 1460\): the library's device lock was not free within 20 s/,
    };
    const lock = takeLock();
    try {
      let start = performance.now();
      assert.throws(() => device.eepromRead(0x10), timedOut, 'eepromRead()');
      assert.ok(performance.now() - start >= 19000, `the call waited only ${performance.now() - start} ms`);
      // The time-out freed the lock by force: take it again.
      assert.equal(WaitForSingleObject(lock, 10000), 0, 'the lock was not free after the time-out');
      start = performance.now();
      await assert.rejects(device.promises.eepromRead(0x10), timedOut, 'promises.eepromRead()');
      assert.ok(performance.now() - start >= 19000, `the call waited only ${performance.now() - start} ms`);
    } finally {
      CloseHandle(lock);
      await dismisser.stop();
    }
    // And the lock works again.
    assert.equal(typeof device.eepromRead(0x10), 'number');
  });
