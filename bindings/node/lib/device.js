'use strict';
// The seven exports of quarn.dll, as they are (`raw`) and in Node's manner.
//
// Each device call comes in two forms. The plain one is synchronous: it
// returns when the device has answered, which takes a fraction of a
// millisecond, but can take up to 20 s while another caller holds the
// library's device lock. The one under `promises` runs the same export on a
// thread of the binding's call pool (lib/call_pool.js) and resolves with
// the same result, so the event loop goes on while the call waits.
//
// A failed call throws (or rejects with) QUARN_DEVICE_FAILURE, whose
// `winError` is the thread's last error that the library left right after
// the call (include/quarn.h names each), read on the thread that made it.
// probe() answers with a boolean and checkDriver() throws the same failure
// when the driver cannot be reached; `rawWithError` gives each export's
// result with that last error.

const fs = require('node:fs');
const path = require('node:path');
const koffi = require('./koffi');
const { CallPool } = require('./call_pool');
const { codedError, validateInteger } = require('./errors');
const { kPrototypes, lastErrorFunction } = require('./exports');
const { describeWinError } = require('./win_error');
const { requireWindowsIa32 } = require('./platform');

const kSuccess = 0;
const kRead2Failure = 1000;
const kDriverReachable = 200;
const kMaxAddress = 0xffff;
const kMaxByte = 0xff;
const kPortBits = [1, 2, 4]; // the mask bit of port 1, 2, 3

// Where quarn.dll is looked for when no path is given: beside the package
// (the package file carries it there, as does the kit's bindings/node/),
// then in the kit's bin/ when the package is the kit's bindings/node/
// itself, found from the folder's real path (a folder that npm linked into
// node_modules may be a link). Failing both, the name alone, which Windows
// looks up on the DLL search path.
const kPackageFolder = path.join(__dirname, '..');

function dllCandidates() {
  let real = kPackageFolder;
  try {
    real = fs.realpathSync(kPackageFolder);
  } catch {
    // The folder as it is named.
  }
  return [...new Set([path.join(kPackageFolder, 'quarn.dll'), path.join(real, 'quarn.dll'),
    path.join(real, '..', '..', 'bin', 'quarn.dll')])];
}

function defaultDllPath() {
  return dllCandidates().find((candidate) => fs.existsSync(candidate)) ?? 'quarn.dll';
}

// The library would not load: what was tried, and, when it was looked for
// by name, where else it was looked for and how to name it.
function dllLoadError(dllPath, cause) {
  let message = `Cannot load ${dllPath}: ${cause.message}`;
  if (dllPath === 'quarn.dll') {
    message += `. It is not in ${dllCandidates().join(' nor in ')}, nor on the DLL search path. `
      + 'Install the kit\'s package file (npm install bindings/quarn-node-VERSION.tgz), which carries it, '
      + 'or name it: quarn.load({ path }) or the environment variable QUARN_DLL.';
  }
  return codedError(Error, 'QUARN_DLL_LOAD_FAILED', message, { path: dllPath, cause });
}

function closedError(what) {
  return codedError(Error, 'QUARN_CLOSED', `${what} was called after close(): quarn.dll is unloaded`, { what });
}

function deviceFailure(exportName, result, winError) {
  return codedError(Error, 'QUARN_DEVICE_FAILURE',
    `${exportName} failed (result ${result}, Windows error ${winError}): ${describeWinError(winError)}`,
    { export: exportName, result, winError });
}

// Each device call as an operation: the export to call, its arguments, and
// what makes the caller's result of the export's result and the last error
// after it. The synchronous and the promise forms share it.
const kOperations = {
  // True when the device's driver can be reached (TestDriver). Sends
  // nothing to the device; throws only after close().
  probe() {
    return { name: 'TestDriver', args: [], finish: (result) => result === kDriverReachable };
  },

  // Nothing when the device's driver can be reached (TestDriver); else
  // throws QUARN_DEVICE_FAILURE with the library's cause as winError. Sends
  // nothing to the device.
  checkDriver() {
    return {
      name: 'TestDriver',
      args: [],
      finish: (result, winError) => {
        if (result !== kDriverReachable) throw deviceFailure('TestDriver', result, winError);
      },
    };
  },

  // The three input ports: { port1, port2, port3 }, each 0 to 255.
  readPorts() {
    const ports = [Buffer.alloc(1), Buffer.alloc(1), Buffer.alloc(1)];
    return readPortsOperation(ports, [1, 2, 3], () => ({ port1: ports[0][0], port2: ports[1][0], port3: ports[2][0] }));
  },

  // Input port 1 alone, 0 to 255.
  readPort() {
    const port = Buffer.alloc(1);
    return readPortsOperation([port, null, null], [1], () => port[0]);
  },

  // The EEPROM byte at address (an integer from 0 to 0xFFFF), 0 to 255.
  eepromRead(address) {
    validateInteger(address, 'address', kMaxAddress);
    const value = Buffer.alloc(1);
    return {
      name: 'DoEEPROMRead',
      args: [address, value],
      finish: (result, winError) => {
        if (result !== kSuccess) throw deviceFailure('DoEEPROMRead', result, winError);
        return value[0];
      },
    };
  },

  // Writes byte (an integer from 0 to 255) at address.
  eepromWrite(address, byte) {
    validateInteger(address, 'address', kMaxAddress);
    validateInteger(byte, 'byte', kMaxByte);
    return {
      name: 'DoEEPROMWrite',
      args: [address, byte],
      finish: (result, winError) => {
        if (result !== kSuccess) throw deviceFailure('DoEEPROMWrite', result, winError);
      },
    };
  },
};

// DoGetInDataPorts into ports (null where a port is not wanted); throws
// unless every port of wanted (numbered from 1) was delivered.
function readPortsOperation(ports, wanted, value) {
  const mask = Buffer.alloc(1);
  return {
    name: 'DoGetInDataPorts',
    args: [...ports, mask],
    finish: (result, winError) => {
      if (result !== kSuccess) throw deviceFailure('DoGetInDataPorts', result, winError);
      const missing = wanted.filter((n) => !(mask[0] & kPortBits[n - 1]));
      if (missing.length > 0) {
        throw codedError(Error, 'QUARN_PORT_NOT_DELIVERED',
          `The device's reply lacked port ${missing.join(', ')} (mask ${mask[0]})`, { mask: mask[0] });
      }
      return value();
    },
  };
}

class Quarn {
  constructor(dllPath) {
    requireWindowsIa32();
    try {
      this._lib = koffi.load(dllPath);
    } catch (cause) {
      throw dllLoadError(dllPath, cause);
    }
    this.path = dllPath;
    this._getLastError = lastErrorFunction(koffi);
    // Each raw function calls into the library only while it is loaded:
    // after close() it throws QUARN_CLOSED, also where a caller kept it.
    this._funcs = new Map();
    this.raw = {};
    // The same exports, each returning { result, winError }: the last error
    // is meaningful after a failure result (include/quarn.h).
    this.rawWithError = {};
    for (const [name, prototype] of Object.entries(kPrototypes)) {
      this._funcs.set(name, this._lib.func(prototype));
      this.raw[name] = (...args) => this._call(name, args).result;
      this.rawWithError[name] = (...args) => this._call(name, args);
    }
    Object.freeze(this.raw);
    Object.freeze(this.rawWithError);
    // The promise forms' threads; a close() while calls are under way there
    // unloads the library only after the last has returned.
    this._pool = new CallPool(dllPath);
    const promises = {};
    for (const operation of Object.keys(kOperations)) {
      promises[operation] = (...args) => this._runAsync(operation, args);
    }
    this.promises = Object.freeze(promises);
  }

  probe() {
    return this._run('probe', []);
  }

  checkDriver() {
    return this._run('checkDriver', []);
  }

  readPorts() {
    return this._run('readPorts', []);
  }

  readPort() {
    return this._run('readPort', []);
  }

  eepromRead(address) {
    return this._run('eepromRead', [address]);
  }

  eepromWrite(address, byte) {
    return this._run('eepromWrite', [address, byte]);
  }

  // Unloads the library (its pump stops). Every method and raw function
  // throws QUARN_CLOSED after; close() itself may be called again. A promise
  // call still under way keeps the library until it has returned.
  close() {
    if (!this._lib) return;
    const lib = this._lib;
    this._lib = null;
    this._funcs.clear();
    this._pool.closeWhenIdle(() => lib.unload());
  }

  get closed() {
    return this._lib === null;
  }

  _run(operation, args) {
    this._checkOpen(operation);
    const { name, args: callArgs, finish } = kOperations[operation](...args);
    const { result, winError } = this._call(name, callArgs);
    return finish(result, winError);
  }

  // The export on a thread of the pool. A call after close() and a bad
  // argument reject at once, before anything reaches the device.
  async _runAsync(operation, args) {
    this._checkOpen(operation);
    const { name, args: callArgs, finish } = kOperations[operation](...args);
    const { result, winError } = await this._pool.call(name, callArgs);
    return finish(result, winError);
  }

  // The export, and the last error it left, read at once on this thread.
  _call(name, args) {
    const func = this._funcs.get(name);
    if (!this._lib || !func) throw closedError(name);
    const result = func(...args);
    return { result, winError: this._getLastError() };
  }

  _checkOpen(what) {
    if (!this._lib) throw closedError(what);
  }
}

// Loads quarn.dll: options.path, else the QUARN_DLL environment variable,
// else the default above.
function load(options = {}) {
  return new Quarn(options.path ?? process.env.QUARN_DLL ?? defaultDllPath());
}

module.exports = { load, Quarn, kRead2Failure };
