'use strict';
// The shared receive ring's layout and the names of its objects, as
// include/quarn_ring.h states them (tests/node/ring_layout_test.js holds the
// two together).
//
// The section: ring bytes at offsets 0 to RingSize - 1, in arrival order and
// continuing at 0 after the last; at RingWritePosOffset the signed 32-bit
// write position, where the next byte will go. Beside it, the signal of
// each publication that moves the position: a small section of 32-bit words
// (a version word, the publications' sequence number, the count of waiting
// readers) and a semaphore (lib/ring_wait_thread.js waits on them).

module.exports = {
  RingSectionName: 'KelvorinUSBRS232FileMappedHandleName',
  RingSize: 100001,
  RingSectionSize: 100017,
  RingWritePosOffset: 100012,
  RingSignalSectionName: 'KelvorinUSBRS232PublicationCount',
  RingSignalSectionSize: 16,
  RingSignalVersionOffset: 0,
  RingSignalSequenceOffset: 4,
  RingSignalWaitersOffset: 8,
  RingSignalVersion: 1,
  RingSignalSemaphoreName: 'KelvorinUSBRS232PublicationSemaphore',
  RingSignalSemaphoreMost: 0x7FFFFFFF,
  RingSignalSliceMs: 50,
};
