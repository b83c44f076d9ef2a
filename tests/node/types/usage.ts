// What a TypeScript host writes against the binding: tsc must accept every
// line, and must refuse each line marked @ts-expect-error (a typing that
// lets such a line through is too loose).
import * as quarn from 'quarn';
import type { Ports, QuarnDeviceFailure, QuarnError, RawExports, RawResult } from 'quarn';

async function host(): Promise<void> {
  const device: quarn.Quarn = quarn.load({ path: 'quarn.dll' });
  const reachable: boolean = device.probe();
  const ports: Ports = device.readPorts();
  const port1: number = device.readPort() + ports.port1 + ports.port2 + ports.port3;
  device.eepromWrite(0x10, port1 & 0xff);
  const byte: number = device.eepromRead(0x10);

  const later: boolean = await device.promises.probe();
  const portsLater: Ports = await device.promises.readPorts();
  const portLater: number = await device.promises.readPort();
  const byteLater: number = await device.promises.eepromRead(0x10);
  const written: void = await device.promises.eepromWrite(0x10, byteLater);

  const raw: Readonly<RawExports> = device.raw;
  const value = Buffer.alloc(1);
  const read2: number = raw.DoEEPROMRead2(0x10, value) + raw.DoEEPROMRead(0x10, new Uint8Array(1));
  const mask = Buffer.alloc(1);
  const result: number = raw.DoGetInDataPorts(value, null, null, mask) + raw.TestDriver() + raw.DoEEPROMRead3() +
    raw.DoEEPROMWrite(1, 2) + raw.DoGetInDataPort(value);
  device.checkDriver();
  const checked: void = await device.promises.checkDriver();
  const withError: RawResult = device.rawWithError.DoEEPROMRead(0x10, value);
  const cause: number = withError.winError + withError.result + device.rawWithError.TestDriver().winError;
  // @ts-expect-error the raw exports with their error take the same arguments
  device.rawWithError.DoEEPROMWrite(0x10);
  console.log(checked, cause);
  const path: string = device.path;
  device.close();
  const closed: boolean = device.closed;

  const ring: quarn.RingReader = quarn.openRing({ position: 0 });
  for await (const bytes of ring.chunks({ queueBytes: 1 << 20 })) {
    const chunk: Buffer = bytes;
    if (chunk.includes(0x0a)) break;
  }
  const waited: Buffer = await ring.wait({ timeout: 100, signal: AbortSignal.timeout(1000) });
  const behind: number = ring.poll() + ring.position + ring.writePosition() + ring.read().length;
  ring.close();
  const size: number = quarn.RingSize + quarn.RingSectionSize + quarn.RingWritePosOffset;
  const name: string = quarn.RingSectionName;

  try {
    device.eepromRead(0x10);
  } catch (caught) {
    const error = caught as QuarnError;
    const code: string = error.code;
    const failed: string | undefined = error.export;
    const winError: number | undefined = error.winError;
    const notKept: number | undefined = error.notKept;
    console.log(code, failed, winError, notKept);
    if (error.code === 'QUARN_DEVICE_FAILURE') {
      const failure = error as QuarnDeviceFailure;
      const cause: number = failure.winError;
      const returned: number = failure.result;
      // @ts-expect-error the last error is a number
      const named: string = failure.winError;
      console.log(cause, returned, named);
    }
  }
  console.log(closed, reachable, byte, later, portsLater, portLater, written, read2, result, path, waited, behind, size, name);

  // @ts-expect-error an address is a number
  device.eepromRead('0x10');
  // @ts-expect-error eepromWrite takes the byte to write
  device.eepromWrite(0x10);
  // @ts-expect-error the promise of probe is a boolean, not a number
  const wrong: number = await device.promises.probe();
  // @ts-expect-error readPorts gives named ports, not an array
  device.readPorts()[0];
  // @ts-expect-error raw pointers are byte buffers, not numbers
  raw.DoEEPROMRead(0x10, 5);
  // @ts-expect-error closed is read-only
  device.closed = false;
  // @ts-expect-error raw is read-only
  device.raw = raw;
  // @ts-expect-error no such export
  raw.DoEEPROMRead4();
  console.log(wrong);
}

host().catch(() => undefined);
