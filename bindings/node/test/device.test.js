'use strict';
// The binding's device functions in node.exe, against the simulated device.

const { test, describe, before, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const quarn = require('quarn');
const { quarnsim, requestCount } = require('./support');

const kPoison = 0xa5;
const poisoned = () => Buffer.from([kPoison]);

let device;
before(() => {
  device = quarn.load();
});
afterEach(() => {
  quarnsim('reset'); // plugged in, no faults, ports 0; the EEPROM keeps its bytes
});

describe('probe', () => {
  test('is true while the driver is reachable and false while the device is unplugged', () => {
    assert.equal(device.probe(), true);
    assert.equal(device.raw.TestDriver(), 200);
    assert.equal(device.raw.DoEEPROMRead3(), 200);
    quarnsim('unplug');
    assert.equal(device.probe(), false);
    assert.equal(device.raw.TestDriver(), 100);
    assert.equal(device.raw.DoEEPROMRead3(), 100);
  });
});

describe('input ports', () => {
  test('readPorts and readPort return what the device holds', () => {
    quarnsim('ports', 0x12, 0x34, 0xfe);
    assert.deepEqual(device.readPorts(), { port1: 0x12, port2: 0x34, port3: 0xfe });
    assert.equal(device.readPort(), 0x12);
  });

  test('a reply that lacks ports is an error naming them; port 1 alone still reads', () => {
    quarnsim('ports', 0x12, 0x34, 0xfe);
    quarnsim('fault', 'short:1', 2);
    assert.throws(() => device.readPorts(), { code: 'QUARN_PORT_NOT_DELIVERED', mask: 1, message: /port 2, 3/ });
    assert.equal(device.readPort(), 0x12);
  });

  // [wanted ports, mask] for the raw export: null pointers are not written.
  const rawCases = [
    [[true, true, true], 7],
    [[true, false, true], 5],
    [[false, true, false], 2],
    [[false, false, false], 0],
  ];
  for (const [wanted, expectedMask] of rawCases) {
    test(`raw DoGetInDataPorts with ports ${wanted.map(Number).join('')} writes mask ${expectedMask}`, () => {
      quarnsim('ports', 0x12, 0x34, 0xfe);
      const ports = wanted.map((w) => (w ? poisoned() : null));
      const mask = poisoned();
      assert.equal(device.raw.DoGetInDataPorts(...ports, mask), 0);
      assert.equal(mask[0], expectedMask);
      [0x12, 0x34, 0xfe].forEach((value, i) => {
        if (ports[i]) assert.equal(ports[i][0], value, `port ${i + 1}`);
      });
    });
  }

  test('raw DoGetInDataPort writes port 1', () => {
    quarnsim('ports', 0x9c, 0x34, 0xfe);
    const port = poisoned();
    assert.equal(device.raw.DoGetInDataPort(port), 0);
    assert.equal(port[0], 0x9c);
  });
});

describe('EEPROM', () => {
  const cells = [
    [0x0000, 0x00],
    [0x0010, 0x5a],
    [0x07ff, 0xff],
  ];

  for (const [address, value] of cells) {
    test(`eepromWrite and eepromRead of ${value} at ${address} agree with the device`, () => {
      quarnsim('eeprom', 'set', address, value ^ 0xff);
      device.eepromWrite(address, value);
      assert.equal(Number(quarnsim('eeprom', 'get', address).trim()), value);
      quarnsim('eeprom', 'set', address, value ^ 0x0f);
      assert.equal(device.eepromRead(address), value ^ 0x0f);
    });

    test(`the raw EEPROM exports write and read ${value} at ${address}`, () => {
      assert.equal(device.raw.DoEEPROMWrite(address, value), 0);
      assert.equal(Number(quarnsim('eeprom', 'get', address).trim()), value);
      const byte = poisoned();
      assert.equal(device.raw.DoEEPROMRead(address, byte), 0);
      assert.equal(byte[0], value);
      const byte2 = poisoned();
      assert.equal(device.raw.DoEEPROMRead2(address, byte2), value);
      assert.equal(byte2[0], value);
    });
  }

  test('an address the device refuses is a device failure', () => {
    assert.throws(() => device.eepromRead(2048), { code: 'QUARN_DEVICE_FAILURE', export: 'DoEEPROMRead', result: 1 });
    assert.throws(() => device.eepromWrite(2048, 1), { code: 'QUARN_DEVICE_FAILURE', export: 'DoEEPROMWrite' });
  });
});

describe('arguments', () => {
  // [call, error class, code]
  const cases = [
    ['eepromRead()', () => device.eepromRead(), TypeError, 'ERR_INVALID_ARG_TYPE'],
    ["eepromRead('16')", () => device.eepromRead('16'), TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['eepromRead(16n)', () => device.eepromRead(16n), TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['eepromRead(null)', () => device.eepromRead(null), TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['eepromRead(1.5)', () => device.eepromRead(1.5), RangeError, 'ERR_OUT_OF_RANGE'],
    ['eepromRead(-1)', () => device.eepromRead(-1), RangeError, 'ERR_OUT_OF_RANGE'],
    ['eepromRead(0x10000)', () => device.eepromRead(0x10000), RangeError, 'ERR_OUT_OF_RANGE'],
    ['eepromRead(NaN)', () => device.eepromRead(NaN), RangeError, 'ERR_OUT_OF_RANGE'],
    ['eepromWrite(16)', () => device.eepromWrite(16), TypeError, 'ERR_INVALID_ARG_TYPE'],
    ["eepromWrite(16, '1')", () => device.eepromWrite(16, '1'), TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['eepromWrite(16, 256)', () => device.eepromWrite(16, 256), RangeError, 'ERR_OUT_OF_RANGE'],
    ['eepromWrite(16, -1)', () => device.eepromWrite(16, -1), RangeError, 'ERR_OUT_OF_RANGE'],
    ['eepromWrite(16, 0.5)', () => device.eepromWrite(16, 0.5), RangeError, 'ERR_OUT_OF_RANGE'],
    ['eepromWrite(0x10000, 1)', () => device.eepromWrite(0x10000, 1), RangeError, 'ERR_OUT_OF_RANGE'],
    ['eepromWrite(-1, 1)', () => device.eepromWrite(-1, 1), RangeError, 'ERR_OUT_OF_RANGE'],
  ];

  test('are checked before anything reaches the device', () => {
    quarnsim('eeprom', 'set', 16, 0x33);
    const before = requestCount();
    for (const [name, call, Kind, code] of cases) {
      assert.throws(call, (error) => {
        assert.ok(error instanceof Kind, `${name}: ${error.name} is not a ${Kind.name}`);
        assert.equal(error.code, code, name);
        return true;
      }, name);
    }
    assert.equal(requestCount(), before, 'requests sent');
    assert.equal(Number(quarnsim('eeprom', 'get', 16).trim()), 0x33);
  });
});

describe('failures', () => {
  // [call, export that failed]
  const calls = [
    ['readPorts()', () => device.readPorts(), 'DoGetInDataPorts'],
    ['readPort()', () => device.readPort(), 'DoGetInDataPorts'],
    ['eepromRead(16)', () => device.eepromRead(16), 'DoEEPROMRead'],
    ['eepromWrite(16, 1)', () => device.eepromWrite(16, 1), 'DoEEPROMWrite'],
  ];

  test('throw QUARN_DEVICE_FAILURE naming the export while the device is unplugged', () => {
    quarnsim('unplug');
    for (const [name, call, exportName] of calls) {
      assert.throws(call, { name: 'Error', code: 'QUARN_DEVICE_FAILURE', export: exportName, result: 1 }, name);
    }
  });

  test('throw QUARN_DEVICE_FAILURE when the device fails the request', () => {
    for (const [name, call, exportName] of calls) {
      quarnsim('fault', 'fail', 3);
      assert.throws(call, { code: 'QUARN_DEVICE_FAILURE', export: exportName }, name);
      quarnsim('fault', 'clear');
    }
  });

  test('raw exports return their failure results and write nothing', () => {
    quarnsim('unplug');
    const [p1, p2, p3, mask, byte, byte2, port] = Array.from({ length: 7 }, poisoned);
    assert.equal(device.raw.DoGetInDataPorts(p1, p2, p3, mask), 1);
    assert.equal(device.raw.DoGetInDataPort(port), 1);
    assert.equal(device.raw.DoEEPROMRead(16, byte), 1);
    assert.equal(device.raw.DoEEPROMRead2(16, byte2), 1000);
    assert.equal(device.raw.DoEEPROMWrite(16, 1), 1);
    for (const b of [p1, p2, p3, mask, byte, byte2, port]) assert.equal(b[0], kPoison);
  });
});

describe('loading', () => {
  test('a library that cannot be loaded is QUARN_DLL_LOAD_FAILED', () => {
    assert.throws(() => quarn.load({ path: 'C:\\no\\such\\folder\\quarn.dll' }),
      { code: 'QUARN_DLL_LOAD_FAILED', path: 'C:\\no\\such\\folder\\quarn.dll' });
  });

  // Beside the package when it carries quarn.dll (the package file, the
  // kit's bindings/node/), else the kit's bin/quarn.dll, else quarn.dll by
  // name, here from a folder put on the PATH.
  const packageFolder = path.join(__dirname, '..');
  const beside = path.join(packageFolder, 'quarn.dll');
  const inKit = path.join(packageFolder, '..', '..', 'bin', 'quarn.dll');
  const withoutQuarnDll = () => {
    const env = { ...process.env };
    delete env.QUARN_DLL;
    return env;
  };
  const loadIn = (env) => execFileSync(process.execPath,
    ['-e', "try { const d = require('quarn').load(); process.stdout.write(`${d.path} ${d.probe()}`); } "
      + 'catch (e) { process.stdout.write(`${e.code}: ${e.message}`); }'],
    { env, cwd: packageFolder, encoding: 'utf8' });

  test('without QUARN_DLL, quarn.dll is found beside the package, else in the kit\'s bin/, else on the DLL search path', () => {
    const env = withoutQuarnDll();
    let expected = [beside, inKit].find((candidate) => fs.existsSync(candidate));
    if (!expected) {
      env.PATH = `${path.dirname(path.resolve(process.env.QUARN_DLL))};${process.env.PATH}`;
      expected = 'quarn.dll';
    }
    assert.equal(loadIn(env), `${expected} true`);
  });

  test('a quarn.dll found nowhere is QUARN_DLL_LOAD_FAILED saying where it was looked for and how to name it', (t) => {
    if ([beside, inKit].some((candidate) => fs.existsSync(candidate))) {
      t.skip('this package has a quarn.dll of its own');
      return;
    }
    const said = loadIn(withoutQuarnDll());
    assert.match(said, /^QUARN_DLL_LOAD_FAILED: Cannot load quarn\.dll: /);
    for (const words of [`It is not in ${beside} nor in `, 'nor on the DLL search path',
      'npm install bindings/quarn-node-VERSION.tgz', 'quarn.load({ path }) or the environment variable QUARN_DLL']) {
      assert.ok(said.includes(words), `no '${words}' in: ${said}`);
    }
  });
});
