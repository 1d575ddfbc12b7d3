// The server's memory while many readers of one static file take nothing:
// `--readers` connections from `--addresses` loopback addresses (127.0.0.2 on), each
// with a 4 KiB receive buffer (tests/lib/tiny_window_readers.py), ask for `--file`
// (the stylesheet, about 232 KB), read their answer's head and then nothing, so the
// server holds most of each answer unsent. Prints the server's resident memory
// before, once every answer has begun, and what that is per reader.
//
//   node bench/static_readers.mjs [--readers 2048] [--addresses 8] [--file vendor/bootstrap.rtl.min.css]
//
// It starts build/pos-server (or POS_SERVER_BIN) on a fresh database through the
// test harness (POS_TEST_DB_* must be set) and talks to it over loopback only.
import { parseArgs } from 'node:util';
import { startServer } from '../tests/lib/harness.mjs';
import { residentKiB, slowReader, tinyWindowReaders } from '../tests/lib/raw_http.mjs';
import { now } from './sales_probe.mjs';

const { values } = parseArgs({
  options: {
    readers: { type: 'string', default: '2048' },
    addresses: { type: 'string', default: '8' },
    file: { type: 'string', default: 'vendor/bootstrap.rtl.min.css' },
  },
});
const count = Number(values.readers);
const addresses = Array.from({ length: Number(values.addresses) }, (_, i) => `127.0.0.${2 + i}`);
const urlPath = `/static/${values.file}`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const server = await startServer();
  const mib = () => residentKiB(server.process.pid) / 1024;
  let readers;
  try {
    // One whole answer first, so the file's first reading counts as idle.
    const { body } = await slowReader(server.port, urlPath).done;
    await sleep(1000);
    const idle = mib();
    const start = now();
    readers = tinyWindowReaders(server.port, urlPath, count, addresses);
    const { statuses } = await readers.ready;
    const begun = now() - start;
    await sleep(2000);
    const held = mib();
    console.log(`${count} readers of ${urlPath} (${body.length} bytes) from ${addresses.length} addresses, ` +
      'taking nothing past the head');
    console.log(`answers begun: ${JSON.stringify(statuses)} within ${(begun / 1000).toFixed(1)} s`);
    console.log(`server resident: ${idle.toFixed(0)} MiB idle, ${held.toFixed(0)} MiB with the readers, ` +
      `${(((held - idle) * 1024) / count).toFixed(1)} KiB a reader`);
  } finally {
    await readers?.close();
    await server.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
