'use strict';
// A thread of the binding's call pool (lib/call_pool.js): it makes the
// promise forms' export calls, each synchronously on this thread, and reads
// the thread's last error right after it here, on the thread that made the
// call, where the library left it. (koffi's own asynchronous calls run on
// threads of Node's pool and keep the last error of each in state that all
// of them and the main thread share, so a second call could read another
// call's error.)
//
// Messages in: { name, args } (a Uint8Array for each pointer), or
// { close: true }, which unloads this thread's load of the DLL and ends it.
// Out: { result, winError, args } with the pointers' bytes as the export
// left them.

const { parentPort, workerData } = require('node:worker_threads');
const koffi = require('./koffi');
const { kPrototypes, lastErrorFunction } = require('./exports');

const lib = koffi.load(workerData.path);
const GetLastError = lastErrorFunction(koffi);
const funcs = new Map(Object.entries(kPrototypes).map(([name, prototype]) => [name, lib.func(prototype)]));

parentPort.on('message', (message) => {
  if (message.close) {
    lib.unload();
    parentPort.close();
    return;
  }
  const { name, args } = message;
  const result = funcs.get(name)(...args);
  const winError = GetLastError();
  parentPort.postMessage({ result, winError, args });
});
