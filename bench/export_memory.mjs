// What month exports leave behind in the server: the resident memory (VmRSS) before,
// after each batch and at the end, and the peak (VmHWM). First `--exports` month
// exports one after another, then as many again `--at-once` at a time, so that they
// land on many worker threads at once. Each export asks for one month of 2025 in turn.
//
//   node bench/export_memory.mjs [--receipts 100000] [--exports 30] [--at-once 8]
//
// Starts build/pos-server (or POS_SERVER_BIN) on a fresh database through the test
// harness (POS_TEST_DB_* must be set) and seeds it with tests/lib/sales_fixtures.mjs.
import { parseArgs } from 'node:util';
import { readFileSync } from 'node:fs';
import { client, startServer } from '../tests/lib/harness.mjs';
import { seedSales } from '../tests/lib/sales_fixtures.mjs';

const { values } = parseArgs({
  options: {
    receipts: { type: 'string', default: '100000' },
    exports: { type: 'string', default: '30' },
    'at-once': { type: 'string', default: '8' },
  },
});
const receipts = Number(values.receipts);
const exports = Number(values.exports);
const atOnce = Number(values['at-once']);

const now = () => performance.now();
const MiB = (kib) => (kib / 1024).toFixed(0).padStart(6);
const statusKiB = (pid, field) =>
  Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]);

const server = await startServer();
try {
  const t0 = now();
  await seedSales(server, receipts);
  console.log(`seeded ${receipts} receipts (${receipts * 3} lines) in ${((now() - t0) / 1000).toFixed(1)} s`);
  const admin = client(server);
  if ((await admin.login('admin', 'admin-test-pass')).status !== 302) throw new Error('sign-in failed');

  const pid = server.process.pid;
  const start = statusKiB(pid, 'VmRSS');
  const times = [];
  let next = 0;
  let bytes = 0;
  async function exportMonth() {
    const month = String((next++ % 12) + 1).padStart(2, '0');
    const last = new Date(Date.UTC(2025, Number(month), 0)).getUTCDate();
    const began = now();
    const res = await admin.get(`/reports/sales/export-excel?start_date=2025-${month}-01&end_date=2025-${month}-${last}`);
    times.push(now() - began);
    if (res.status !== 200) throw new Error(`export of 2025-${month}: ${res.status}`);
    bytes = Math.max(bytes, res.text.length);
  }
  const line = (label) => {
    const rss = statusKiB(pid, 'VmRSS');
    console.log(`${label.padEnd(30)} ${MiB(rss)} ${MiB(rss - start)} ${MiB(statusKiB(pid, 'VmHWM'))}`);
  };

  console.log(`${'server after seeding, signed in'.padEnd(30)} ${'RSS'.padStart(6)} ${'grown'.padStart(6)} ${'peak'.padStart(6)}   (MiB)`);
  line('before');
  for (let i = 1; i <= exports; i++) {
    await exportMonth();
    if (i % 10 === 0 || i === exports) line(`${i} in a row`);
  }
  for (let done = 0; done < exports; done += atOnce) {
    const n = Math.min(atOnce, exports - done);
    await Promise.all(Array.from({ length: n }, exportMonth));
    line(`${done + n} more, ${atOnce} at a time`);
  }
  await new Promise((r) => setTimeout(r, 2000));
  line('2 s later');
  const median = (list) => [...list].sort((a, b) => a - b)[list.length >> 1].toFixed(0);
  const single = times.slice(0, exports);
  const together = times.slice(exports);
  console.log(`export: ${bytes} bytes at most; one at a time: median ${median(single)} ms, max ` +
    `${Math.max(...single).toFixed(0)} ms; ${atOnce} at a time: median ${median(together)} ms, max ` +
    `${Math.max(...together).toFixed(0)} ms`);
} finally {
  await server.stop();
}
