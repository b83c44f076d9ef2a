'use strict';
// The causes that quarn.dll names in the thread's last error after a failed
// call (include/quarn.h), in words. Any other code is described by the
// system's own message.

const koffi = require('./koffi');

const kCauses = new Map([
  [2, 'the device\'s driver cannot be reached (is the device plugged in?)'], // ERROR_FILE_NOT_FOUND
  [3, 'the device\'s driver cannot be reached (is the device plugged in?)'], // ERROR_PATH_NOT_FOUND
  [6, 'the library\'s device lock could not be waited for'], // ERROR_INVALID_HANDLE
  [13, 'the device answered every attempt with no reply bytes'], // ERROR_INVALID_DATA
  [31, 'the device failed the request'], // ERROR_GEN_FAILURE
  [87, 'the device refused the request\'s parameters (an address beyond its EEPROM, for instance)'], // ERROR_INVALID_PARAMETER
  [1117, 'the device failed the request (an I/O device error)'], // ERROR_IO_DEVICE
  [1167, 'the device was taken away (is the device plugged in?)'], // ERROR_DEVICE_NOT_CONNECTED
  [1460, 'the library\'s device lock was not free within 20 s (another caller held it; the library showed its error box)'], // ERROR_TIMEOUT
]);

const FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
const FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
let formatMessage = null;

function systemMessage(code) {
  if (process.platform !== 'win32') return '';
  formatMessage ??= koffi.load('kernel32.dll').func(
    'uint32_t __stdcall FormatMessageA(uint32_t flags, void *source, uint32_t id, uint32_t language, uint8_t *buffer, uint32_t size, void *args)');
  const buffer = Buffer.alloc(512);
  const length = formatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, null, code, 0, buffer,
    buffer.length, null);
  return buffer.toString('latin1', 0, length).replace(/[\s.]+$/, '');
}

// The cause of a failure whose last error was code, in words.
function describeWinError(code) {
  return kCauses.get(code) ?? (systemMessage(code) || 'a cause the library does not name');
}

module.exports = { describeWinError };
