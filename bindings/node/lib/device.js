'use strict';
// The seven exports of quarn.dll, as they are (`raw`) and in Node's manner.
//
// Each device call comes in two forms. The plain one is synchronous: it
// returns when the device has answered, which takes a fraction of a
// millisecond, but can take up to 20 s while another caller holds the
// library's device lock. The one under `promises` runs the same export on a
// thread of Node's thread pool (koffi's asynchronous call) and resolves with
// the same result, so the event loop goes on while the call waits.

const fs = require('node:fs');
const path = require('node:path');
const koffi = require('koffi');
const { codedError, validateInteger } = require('./errors');
const { requireWindowsIa32 } = require('./platform');

const kSuccess = 0;
const kRead2Failure = 1000;
const kDriverReachable = 200;
const kMaxAddress = 0xffff;
const kMaxByte = 0xff;
const kPortBits = [1, 2, 4]; // the mask bit of port 1, 2, 3

// The exports' prototypes, as include/quarn.h declares them. A Buffer (or
// a Uint8Array) passed for a pointer is passed as a pointer to its memory.
const kPrototypes = {
  DoGetInDataPorts: 'int __stdcall DoGetInDataPorts(uint8_t *port1, uint8_t *port2, uint8_t *port3, uint8_t *portMask)',
  TestDriver: 'int __stdcall TestDriver()',
  DoEEPROMWrite: 'int __stdcall DoEEPROMWrite(uint16_t address, uint8_t value)',
  DoEEPROMRead: 'int __stdcall DoEEPROMRead(uint16_t address, uint8_t *value)',
  DoEEPROMRead2: 'int __stdcall DoEEPROMRead2(uint16_t address, uint8_t *value)',
  DoEEPROMRead3: 'int __stdcall DoEEPROMRead3()',
  DoGetInDataPort: 'int __stdcall DoGetInDataPort(uint8_t *port)',
};

// quarn.dll beside the binding when it is there, else in the kit's bin/
// folder when the binding is the kit's bindings/node/, otherwise by name,
// which the system looks up on the normal DLL search path.
function defaultDllPath() {
  for (const candidate of [path.join(__dirname, '..', 'quarn.dll'), path.join(__dirname, '..', '..', '..', 'bin', 'quarn.dll')]) {
    if (fs.existsSync(candidate)) return candidate;
  }
  return 'quarn.dll';
}

function closedError(what) {
  return codedError(Error, 'QUARN_CLOSED', `${what} was called after close(): quarn.dll is unloaded`, { what });
}

function deviceFailure(exportName, result) {
  return codedError(Error, 'QUARN_DEVICE_FAILURE', `${exportName} failed (result ${result})`,
    { export: exportName, result });
}

// Each device call as an operation: the export to call, its arguments, and
// what makes the caller's result of the export's result. The synchronous
// and the promise forms share it.
const kOperations = {
  // True when the device's driver can be reached (TestDriver). Sends
  // nothing to the device; throws only after close().
  probe() {
    return { name: 'TestDriver', args: [], finish: (result) => result === kDriverReachable };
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
      finish: (result) => {
        if (result !== kSuccess) throw deviceFailure('DoEEPROMRead', result);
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
      finish: (result) => {
        if (result !== kSuccess) throw deviceFailure('DoEEPROMWrite', result);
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
    finish: (result) => {
      if (result !== kSuccess) throw deviceFailure('DoGetInDataPorts', result);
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
      throw codedError(Error, 'QUARN_DLL_LOAD_FAILED', `Cannot load ${dllPath}: ${cause.message}`,
        { path: dllPath, cause });
    }
    this.path = dllPath;
    // Each raw function calls into the library only while it is loaded:
    // after close() it throws QUARN_CLOSED, also where a caller kept it.
    this._funcs = new Map();
    this.raw = {};
    for (const [name, prototype] of Object.entries(kPrototypes)) {
      this._funcs.set(name, this._lib.func(prototype));
      this.raw[name] = (...args) => this._call(name, args);
    }
    Object.freeze(this.raw);
    // Calls under way on the thread pool: a close() meanwhile unloads the
    // library only after the last has returned.
    this._pending = 0;
    this._unloadLater = null;
    const promises = {};
    for (const operation of Object.keys(kOperations)) {
      promises[operation] = (...args) => this._runAsync(operation, args);
    }
    this.promises = Object.freeze(promises);
  }

  probe() {
    return this._run('probe', []);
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
    if (this._pending === 0) lib.unload();
    else this._unloadLater = lib;
  }

  get closed() {
    return this._lib === null;
  }

  _run(operation, args) {
    this._checkOpen(operation);
    const { name, args: callArgs, finish } = kOperations[operation](...args);
    return finish(this._call(name, callArgs));
  }

  // The export on a thread of the pool. A call after close() and a bad
  // argument reject at once, before anything reaches the device.
  _runAsync(operation, args) {
    return new Promise((resolve, reject) => {
      this._checkOpen(operation);
      const { name, args: callArgs, finish } = kOperations[operation](...args);
      this._pending += 1;
      this._funcs.get(name).async(...callArgs, (error, result) => {
        this._pending -= 1;
        if (this._pending === 0 && this._unloadLater) {
          this._unloadLater.unload();
          this._unloadLater = null;
        }
        if (error) {
          reject(error);
          return;
        }
        try {
          resolve(finish(result));
        } catch (failure) {
          reject(failure);
        }
      });
    });
  }

  _call(name, args) {
    const func = this._funcs.get(name);
    if (!this._lib || !func) throw closedError(name);
    return func(...args);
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
