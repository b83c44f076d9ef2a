'use strict';
// The seven exports of quarn.dll, as they are (`raw`) and in Node's manner.
//
// Every call is synchronous: it returns when the device has answered, which
// takes a fraction of a millisecond, but can take up to 20 s while another
// caller holds the library's device lock.

const fs = require('node:fs');
const path = require('node:path');
const koffi = require('koffi');
const { codedError, validateInteger } = require('./errors');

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

class Quarn {
  constructor(dllPath) {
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
  }

  // True when the device's driver can be reached (TestDriver). Sends
  // nothing to the device; throws only after close().
  probe() {
    this._checkOpen('probe');
    return this.raw.TestDriver() === kDriverReachable;
  }

  // The three input ports: { port1, port2, port3 }, each 0 to 255.
  readPorts() {
    this._checkOpen('readPorts');
    const ports = [Buffer.alloc(1), Buffer.alloc(1), Buffer.alloc(1)];
    const mask = this._readPorts(...ports);
    const missing = [1, 2, 3].filter((n) => !(mask & kPortBits[n - 1]));
    if (missing.length > 0) {
      throw codedError(Error, 'QUARN_PORT_NOT_DELIVERED',
        `The device's reply lacked port ${missing.join(', ')} (mask ${mask})`, { mask });
    }
    return { port1: ports[0][0], port2: ports[1][0], port3: ports[2][0] };
  }

  // Input port 1 alone, 0 to 255.
  readPort() {
    this._checkOpen('readPort');
    const port = Buffer.alloc(1);
    const mask = this._readPorts(port, null, null);
    if (!(mask & kPortBits[0])) {
      throw codedError(Error, 'QUARN_PORT_NOT_DELIVERED', `The device's reply lacked port 1 (mask ${mask})`,
        { mask });
    }
    return port[0];
  }

  // The EEPROM byte at address (an integer from 0 to 0xFFFF), 0 to 255.
  eepromRead(address) {
    this._checkOpen('eepromRead');
    validateInteger(address, 'address', kMaxAddress);
    const value = Buffer.alloc(1);
    const result = this.raw.DoEEPROMRead(address, value);
    if (result !== kSuccess) throw deviceFailure('DoEEPROMRead', result);
    return value[0];
  }

  // Writes byte (an integer from 0 to 255) at address.
  eepromWrite(address, byte) {
    this._checkOpen('eepromWrite');
    validateInteger(address, 'address', kMaxAddress);
    validateInteger(byte, 'byte', kMaxByte);
    const result = this.raw.DoEEPROMWrite(address, byte);
    if (result !== kSuccess) throw deviceFailure('DoEEPROMWrite', result);
  }

  // Unloads the library (its pump stops). Every method and raw function
  // throws QUARN_CLOSED after; close() itself may be called again.
  close() {
    if (!this._lib) return;
    const lib = this._lib;
    this._lib = null;
    this._funcs.clear();
    lib.unload();
  }

  get closed() {
    return this._lib === null;
  }

  _call(name, args) {
    const func = this._funcs.get(name);
    if (!this._lib || !func) throw closedError(name);
    return func(...args);
  }

  _checkOpen(what) {
    if (!this._lib) throw closedError(what);
  }

  _readPorts(port1, port2, port3) {
    const mask = Buffer.alloc(1);
    const result = this.raw.DoGetInDataPorts(port1, port2, port3, mask);
    if (result !== kSuccess) throw deviceFailure('DoGetInDataPorts', result);
    return mask[0];
  }
}

// Loads quarn.dll: options.path, else the QUARN_DLL environment variable,
// else the default above.
function load(options = {}) {
  return new Quarn(options.path ?? process.env.QUARN_DLL ?? defaultDllPath());
}

module.exports = { load, Quarn, kRead2Failure };
