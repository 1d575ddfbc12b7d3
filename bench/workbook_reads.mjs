// What heavy workbook uploads cost the server: one inventory user uploads the
// same count sheet several times at once, and the script prints how each upload
// was answered, how long the batch took and the server's peak resident memory.
// The sheet has the count sheet's six columns; every code names no product, so
// nothing is recorded and only the reading is measured.
//
//   node bench/workbook_reads.mjs [--rows 100000,165000] [--at-once 8] [--text 0]
//
// --text N gives each row a name of N more characters (the text bound). It
// starts build/pos-server (or POS_SERVER_BIN) on a fresh database through the
// test harness (POS_TEST_DB_* must be set).
import { parseArgs } from 'node:util';
import { readFileSync } from 'node:fs';
import { startServer, client } from '../tests/lib/harness.mjs';
import { sheet } from '../tests/lib/xlsx_files.mjs';

const { values } = parseArgs({
  options: {
    rows: { type: 'string', default: '100000,165000' },
    'at-once': { type: 'string', default: '8' },
    text: { type: 'string', default: '0' },
  },
});
const sizes = values.rows.split(',').map(Number);
const atOnce = Number(values['at-once']);
const extraText = Number(values.text);
const XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';

const statusKiB = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]);

console.log('rows     cells    file MiB  at once  answers                                   s      peak RSS MiB');
for (const rows of sizes) {
  // A fresh server per size, so each peak is its own.
  const server = await startServer();
  try {
    const admin = client(server);
    if ((await admin.login('admin', 'admin-test-pass')).status !== 302) throw new Error('sign-in failed');
    const table = [['Code', 'Product Name', 'Type', 'Current Stock', 'Actual Count', 'Difference']];
    for (let i = 0; i < rows; i++)
      table.push([`NONE-${i}`, `Product ${i} ${'x'.repeat(extraText)}`, i % 2 ? 'Product' : 'Ingredient', 10, 9, -1]);
    const bytes = sheet(table);
    const started = performance.now();
    const answers = await Promise.all(Array.from({ length: atOnce }, async () => {
      const form = new FormData();
      form.append('file', new Blob([bytes], { type: XLSX_TYPE }), 'count.xlsx');
      const res = await admin.postMultipart('/inventory/import-count/', form);
      return `${res.status} ${res.json().error}`;
    }));
    const seconds = (performance.now() - started) / 1000;
    const tally = {};
    for (const a of answers) tally[a] = (tally[a] ?? 0) + 1;
    const summary = Object.entries(tally).map(([a, n]) => `${n}× ${a}`).join('; ');
    console.log(`${String(rows).padEnd(9)}${String(rows * 6 + 6).padEnd(9)}${(bytes.length / 2 ** 20).toFixed(1).padEnd(10)}` +
      `${String(atOnce).padEnd(9)}${summary.padEnd(42)}${seconds.toFixed(1).padEnd(7)}` +
      `${(statusKiB(server.process.pid, 'VmHWM') / 1024).toFixed(0)}`);
  } finally {
    await server.stop();
  }
}
