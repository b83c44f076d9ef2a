'use strict';
// The seven exports' prototypes, as include/quarn.h declares them. A Buffer
// (or a Uint8Array) passed for a pointer is passed as a pointer to its
// memory. Shared by the main thread's functions and the call threads'.

const kPrototypes = {
  DoGetInDataPorts: 'int __stdcall DoGetInDataPorts(uint8_t *port1, uint8_t *port2, uint8_t *port3, uint8_t *portMask)',
  TestDriver: 'int __stdcall TestDriver()',
  DoEEPROMWrite: 'int __stdcall DoEEPROMWrite(uint16_t address, uint8_t value)',
  DoEEPROMRead: 'int __stdcall DoEEPROMRead(uint16_t address, uint8_t *value)',
  DoEEPROMRead2: 'int __stdcall DoEEPROMRead2(uint16_t address, uint8_t *value)',
  DoEEPROMRead3: 'int __stdcall DoEEPROMRead3()',
  DoGetInDataPort: 'int __stdcall DoGetInDataPort(uint8_t *port)',
};

// GetLastError through the calling thread's koffi. koffi keeps the last
// error of each call it makes in state of its own, one per JavaScript thread
// (the main thread, each worker thread), and puts it back before its next
// call, so that Node's own work between two calls cannot change it: called
// right after an export, with no other call of the same koffi between, this
// reads the error that the export left. koffi's asynchronous calls store
// theirs in the same state of the JavaScript thread that made them, from
// threads of Node's pool, whenever they end: the binding makes none
// (lib/call_pool.js); it assumes that the host makes none of its own from
// the same JavaScript thread while a synchronous device call runs, since one
// that ended between the export and this would change what this reads.
function lastErrorFunction(koffi) {
  return koffi.load('kernel32.dll').func('uint32_t __stdcall GetLastError()');
}

module.exports = { kPrototypes, lastErrorFunction };
