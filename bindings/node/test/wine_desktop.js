'use strict';
// Under Wine the first window of a prefix (the first look for one, too)
// starts the prefix's desktop process, explorer.exe /desktop, and that
// process keeps the standard handles of the process that started it open
// for as long as the prefix runs. A test process whose output is a pipe to
// node's test runner would so keep the runner waiting for the end of that
// pipe for ever, after all its tests have ended. A test that makes a window
// therefore has the desktop started first by a process of its own whose
// standard handles lead nowhere. On Windows the desktop is there already,
// and this is one look at it.

const { spawnSync } = require('node:child_process');

function startDesktopApart() {
  const look = `require(${JSON.stringify(require.resolve('koffi'))}).load('user32.dll')`
    + ".func('void * __stdcall GetDesktopWindow()')()";
  const result = spawnSync(process.execPath, ['-e', look], { stdio: 'ignore', timeout: 60000 });
  if (result.status !== 0) throw new Error(`the desktop could not be looked at (exit ${result.status}, ${result.error})`);
}

module.exports = { startDesktopApart };
