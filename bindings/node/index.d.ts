// Types of quarn, the Node.js binding of quarn.dll (32-bit Node on Windows).
/// <reference types="node" />

/** An error of the binding: `code` tells the reason, as Node's own errors do. */
export interface QuarnError extends Error {
  code:
    | 'QUARN_DLL_LOAD_FAILED'
    | 'QUARN_DEPENDENCY_MISSING'
    | 'QUARN_UNSUPPORTED_PLATFORM'
    | 'QUARN_DEVICE_FAILURE'
    | 'QUARN_PORT_NOT_DELIVERED'
    | 'QUARN_RING_NOT_FOUND'
    | 'QUARN_RING_OPEN_FAILED'
    | 'QUARN_RING_OVERRUN'
    | 'QUARN_RING_INVALID_POSITION'
    | 'QUARN_RING_CLOSED'
    | 'QUARN_RING_POSSIBLE_LOSS'
    | 'QUARN_RING_NOT_KEPT'
    | 'QUARN_CLOSED'
    | 'ERR_INVALID_ARG_TYPE'
    | 'ERR_OUT_OF_RANGE'
    | (string & {});
  /** QUARN_DEVICE_FAILURE: the export that failed, and what it returned. */
  export?: string;
  result?: number;
  /** QUARN_PORT_NOT_DELIVERED: the delivered ports' bits (1, 2, 4). */
  mask?: number;
  /** QUARN_DLL_LOAD_FAILED: the path tried. */
  path?: string;
  /**
   * QUARN_DEVICE_FAILURE: the thread's last error that the library left after the failed call, read on the
   * thread that made it (the message gives its cause in words): 2 the device's driver cannot be reached
   * (unplugged), 87 the device refused the request's parameters (an address beyond its EEPROM), 1460 the
   * library's lock was not free within 20 s, 13 no reply bytes, 1117 or 31 the device failed the request,
   * 6 the lock could not be waited for; any other, the system's error as the device's driver gave it.
   * QUARN_RING_OPEN_FAILED, QUARN_RING_NOT_FOUND: the system's error code.
   */
  winError?: number;
  /** QUARN_RING_OVERRUN: how far behind the reader was, and where it goes on. */
  behind?: number;
  position?: number;
  /** QUARN_RING_POSSIBLE_LOSS: the time between two looks, and the rate (bytes/s) the reader judged by. */
  gapMs?: number;
  rate?: number;
  /** QUARN_RING_NOT_KEPT: the bytes that did not fit in the iterator's queue. */
  notKept?: number;
  /** QUARN_CLOSED: the function or method called after close(). */
  what?: string;
}

/** A failed device call, as the synchronous forms throw it and the promise forms reject with it. */
export interface QuarnDeviceFailure extends QuarnError {
  code: 'QUARN_DEVICE_FAILURE';
  export: string;
  result: number;
  winError: number;
}

/** The three input ports, each 0 to 255. */
export interface Ports {
  port1: number;
  port2: number;
  port3: number;
}

/** A pointer argument of a raw export: a Buffer (or Uint8Array) of at least one byte, or null. */
export type BytePointer = Uint8Array | null;

/** The seven exports as include/quarn.h declares them; each returns its result code, unchecked. */
export interface RawExports {
  /** 0 success, 1 failure; portMask gets bit 1, 2, 4 for each port written. */
  DoGetInDataPorts(port1: BytePointer, port2: BytePointer, port3: BytePointer, portMask: BytePointer): number;
  /** 200 driver reachable, 100 not. */
  TestDriver(): number;
  /** 0 success, 1 failure. */
  DoEEPROMWrite(address: number, value: number): number;
  /** 0 success, 1 failure. */
  DoEEPROMRead(address: number, value: BytePointer): number;
  /** The byte (0 to 255), 1000 on failure. */
  DoEEPROMRead2(address: number, value: BytePointer): number;
  /** The same as TestDriver. */
  DoEEPROMRead3(): number;
  /** 0 success, 1 failure. */
  DoGetInDataPort(port: BytePointer): number;
}

/** What a raw export returned, and the thread's last error right after it (meaningful after a failure result). */
export interface RawResult {
  result: number;
  winError: number;
}

/** The seven exports, each returning its result code with the last error that the library left. */
export type RawExportsWithError = {
  [Name in keyof RawExports]: (...args: Parameters<RawExports[Name]>) => RawResult;
};

/** The device calls as promises: each export runs on a thread of the binding's call pool. */
export interface QuarnPromises {
  probe(): Promise<boolean>;
  /** Resolves when the driver can be reached; rejects with QUARN_DEVICE_FAILURE (winError: why) when not. */
  checkDriver(): Promise<void>;
  readPorts(): Promise<Ports>;
  readPort(): Promise<number>;
  eepromRead(address: number): Promise<number>;
  eepromWrite(address: number, byte: number): Promise<void>;
}

/** quarn.dll, loaded. Each call waits for the library's device lock, up to 20 s. */
export class Quarn {
  constructor(dllPath: string);
  /** The path the DLL was loaded from. */
  readonly path: string;
  readonly raw: Readonly<RawExports>;
  readonly rawWithError: Readonly<RawExportsWithError>;
  readonly promises: QuarnPromises;
  /** True when the device's driver can be reached; throws only after close(), sends nothing. */
  probe(): boolean;
  /** Returns when the driver can be reached; throws QUARN_DEVICE_FAILURE (winError: why) when not. Sends nothing. */
  checkDriver(): void;
  readPorts(): Ports;
  /** Input port 1, 0 to 255. */
  readPort(): number;
  /** The byte at address (0 to 0xFFFF), 0 to 255. */
  eepromRead(address: number): number;
  /** Writes byte (0 to 255) at address (0 to 0xFFFF). */
  eepromWrite(address: number, byte: number): void;
  /** Unloads the library (once promise calls under way have returned); every call throws QUARN_CLOSED after. */
  close(): void;
  /** True after close(). */
  readonly closed: boolean;
}

export interface LoadOptions {
  /** The DLL's path; else the environment variable QUARN_DLL, else quarn.dll beside the package, else the DLL search path. */
  path?: string;
}

/** Loads quarn.dll; throws QUARN_UNSUPPORTED_PLATFORM unless this is a 32-bit (ia32) Node on Windows. */
export function load(options?: LoadOptions): Quarn;

export interface OpenRingOptions {
  /** Where to start reading, 0 to 100000; by default the current write position. */
  position?: number;
}

export interface WaitOptions {
  /** Milliseconds to wait for bytes; an empty Buffer when they pass. */
  timeout?: number;
  signal?: AbortSignal;
}

/** A reader of the shared serial receive ring. */
export class RingReader implements AsyncIterable<Buffer> {
  constructor(options?: OpenRingOptions);
  /** The reader's own position: where its next byte is. */
  readonly position: number;
  /** The shared write position now. */
  writePosition(): number;
  /** How many bytes the reader is behind, without reading them. */
  poll(): number;
  /** The bytes received since the reader's position; empty when none. */
  read(): Buffer;
  /** The next bytes, waited for on a thread of the binding's own, woken by the pump's signal. */
  wait(options?: WaitOptions): Promise<Buffer>;
  /** How the last wake came: true from a pump's signal, false by looking every millisecond (no pump signals), null before the first. */
  readonly signalled: boolean | null;
  /** Every chunk as it arrives; the ring is copied into a queue of queueBytes (default 16 MiB) meanwhile. */
  chunks(options?: { signal?: AbortSignal; queueBytes?: number }): AsyncGenerator<Buffer, void, undefined>;
  [Symbol.asyncIterator](): AsyncIterator<Buffer>;
  close(): void;
}

export function openRing(options?: OpenRingOptions): RingReader;

export const RingSectionName: 'KelvorinUSBRS232FileMappedHandleName';
export const RingSize: 100001;
export const RingSectionSize: 100017;
export const RingWritePosOffset: 100012;
export const RingSignalSectionName: 'KelvorinUSBRS232PublicationCount';
export const RingSignalSectionSize: 16;
export const RingSignalVersionOffset: 0;
export const RingSignalSequenceOffset: 4;
export const RingSignalWaitersOffset: 8;
export const RingSignalVersion: 1;
export const RingSignalSemaphoreName: 'KelvorinUSBRS232PublicationSemaphore';
export const RingSignalSemaphoreMost: 2147483647;
export const RingSignalSliceMs: 50;
