'use strict';
// Where the binding can run: quarn.dll is a 32-bit Windows DLL, so only a
// 32-bit (ia32) Node on Windows can load it. The ring reader needs only
// kernel32, which any Windows Node has.

const { codedError } = require('./errors');

function unsupported(message) {
  return codedError(Error, 'QUARN_UNSUPPORTED_PLATFORM', message,
    { platform: process.platform, arch: process.arch });
}

// Throws unless this process can load quarn.dll.
function requireWindowsIa32() {
  if (process.platform !== 'win32' || process.arch !== 'ia32') {
    throw unsupported(`quarn.dll is a 32-bit Windows DLL, which only a 32-bit (ia32) Node on Windows can load; `
      + `this is Node for ${process.platform}-${process.arch}. Run this program with the 32-bit (x86) Windows build `
      + 'of Node (or of Electron).');
  }
}

// Throws unless this process runs on Windows.
function requireWindows(what) {
  if (process.platform !== 'win32') {
    throw unsupported(`${what} needs Windows; this is Node for ${process.platform}-${process.arch}`);
  }
}

module.exports = { requireWindowsIa32, requireWindows };
