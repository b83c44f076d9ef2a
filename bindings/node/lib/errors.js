'use strict';
// Errors in Node's manner: the class tells the kind, `code` the reason.

function codedError(Kind, code, message, properties) {
  const error = new Kind(message);
  error.code = code;
  return Object.assign(error, properties);
}

function describe(value) {
  if (typeof value === 'string') return `type string ('${value}')`;
  if (typeof value === 'number' || typeof value === 'bigint') return `${value}`;
  return value === null ? 'null' : `type ${typeof value}`;
}

// Throws unless value is an integer from 0 to max.
function validateInteger(value, name, max) {
  if (typeof value !== 'number') {
    throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE',
      `The "${name}" argument must be of type number. Received ${describe(value)}`);
  }
  if (!Number.isInteger(value) || value < 0 || value > max) {
    throw codedError(RangeError, 'ERR_OUT_OF_RANGE',
      `The value of "${name}" is out of range. It must be an integer from 0 to ${max}. Received ${value}`);
  }
}

module.exports = { codedError, validateInteger };
