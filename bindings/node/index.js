'use strict';
// quarn: the Node.js binding of quarn.dll (Windows, 32-bit node).
//
//   const quarn = require('quarn');
//   const device = quarn.load();          // quarn.dll, see lib/device.js
//   const ring = quarn.openRing();        // the serial receive ring, see lib/ring.js

const { load, Quarn } = require('./lib/device');
const ring = require('./lib/ring');

module.exports = {
  load,
  Quarn,
  openRing: ring.openRing,
  RingReader: ring.RingReader,
  RingSectionName: ring.RingSectionName,
  RingSize: ring.RingSize,
  RingSectionSize: ring.RingSectionSize,
  RingWritePosOffset: ring.RingWritePosOffset,
  RingSignalSectionName: ring.RingSignalSectionName,
  RingSignalSectionSize: ring.RingSignalSectionSize,
  RingSignalVersionOffset: ring.RingSignalVersionOffset,
  RingSignalSequenceOffset: ring.RingSignalSequenceOffset,
  RingSignalWaitersOffset: ring.RingSignalWaitersOffset,
  RingSignalVersion: ring.RingSignalVersion,
  RingSignalSemaphoreName: ring.RingSignalSemaphoreName,
  RingSignalSemaphoreMost: ring.RingSignalSemaphoreMost,
  RingSignalSliceMs: ring.RingSignalSliceMs,
};
