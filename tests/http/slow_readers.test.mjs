// Long answers reach every client that keeps taking them, however slowly: the
// purchases list over years of invoices and the sales export of all time arrive
// whole at 512 KB a second, and a reader that stops for 20 s and goes on is not cut.
// A reader that takes nothing is cut within a minute (30 s without progress), what
// its answer held is freed, and the back-office thread that made it is free again.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { client, startServer, waitUntil, withinSeconds } from '../lib/harness.mjs';
import { seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { seedPurchases } from '../lib/purchase_fixtures.mjs';
import { slowReader } from '../lib/raw_http.mjs';
import { seedSales } from '../lib/sales_fixtures.mjs';

const PURCHASES = 20_000; // the list is about 18 MB
// The export is about 16 MB: far past what the socket buffers hold and 5 s at the pace.
const RECEIPTS = 100_000;
const PACE = 512 * 1024;
const BACK_OFFICE_THREADS = 2;

let server;
let admin;
// One account runs on half the back office's threads at most: each thread's reader
// below is of an account of its own.
const readers = [];

before(async () => {
  server = await startServer({ env: { POS_BACK_OFFICE_WORKERS: String(BACK_OFFICE_THREADS) } });
  admin = await signedIn(client, server);
  readers.push(admin, await userWithFlags(client, server, admin, 'slow_reader', ['can_view_reports']));
  await seedPurchases(server, PURCHASES, await seedCatalogue(server));
  await seedSales(server, RECEIPTS);
});
after(() => server?.stop());

const residentMiB = () =>
  Number(readFileSync(`/proc/${server.process.pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]) / 1024;
const read = (urlPath, options, account = admin) =>
  slowReader(server.port, urlPath, { cookie: account.jar.header(), ...options }).done;
function assertWhole(answer) {
  assert.equal(answer.status, 200);
  assert.ok(answer.whole, `${answer.body.length} of ${answer.headers['content-length']} bytes ` +
    `(${answer.error?.code ?? 'closed'})`);
}
const invoicesIn = (body) => body.toString('utf8').match(/<tr data-invoice="/g)?.length ?? 0;

// A workbook's bytes: whether every part unpacks with its checksum, and the number
// of the first sheet's last row.
function workbookCheck(bytes) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-slow-'));
  const file = path.join(dir, 'export.xlsx');
  writeFileSync(file, bytes);
  const tested = spawnSync('unzip', ['-tq', file], { encoding: 'utf8' });
  return new Promise((resolve, reject) => {
    // The sheet unpacked is hundreds of MB: only its tail is kept.
    const sheet = spawn('unzip', ['-p', file, 'xl/worksheets/sheet1.xml']);
    let tail = '';
    sheet.stdout.setEncoding('utf8');
    sheet.stdout.on('data', (d) => (tail = (tail + d).slice(-4096)));
    sheet.on('error', reject);
    sheet.on('close', () => {
      rmSync(dir, { recursive: true, force: true });
      const rows = [...tail.matchAll(/<row r="(\d+)"/g)];
      resolve({ unpacks: tested.status === 0, test: tested.stdout + tested.stderr, lastRow: Number(rows.at(-1)?.[1]) });
    });
  });
}

describe('readers taking 512 KB a second', { concurrency: true }, () => {
  test(`the purchases list over ${PURCHASES} invoices arrives whole`, async () => {
    const answer = await read('/list_purchases', { bytesPerSecond: PACE });
    assertWhole(answer);
    assert.equal(invoicesIn(answer.body), PURCHASES);
  });

  test(`the sales export of all time over ${RECEIPTS} receipts is a whole workbook`, async () => {
    const answer = await read('/reports/sales/export-excel', { bytesPerSecond: PACE }, readers[1]);
    assertWhole(answer);
    const book = await workbookCheck(answer.body);
    assert.ok(book.unpacks, book.test);
    // A header row, then each receipt's block: itself, a blank row, the caption, the
    // lines' header, its three lines and a closing row.
    assert.equal(book.lastRow, 1 + RECEIPTS * 8);
  });
});

test('a reader that stops for 20 s gets all of the answer; one that takes nothing is cut within a minute, ' +
  'its answer freed and its thread free again', async () => {
  const paused = await read('/list_purchases', { stallMs: 20_000 });
  assertWhole(paused);
  assert.equal(invoicesIn(paused.body), PURCHASES);

  // Every back-office thread makes a list for a reader that takes nothing.
  const stopped = readers.slice(0, BACK_OFFICE_THREADS).map((account) => slowReader(server.port, '/list_purchases',
    { cookie: account.jar.header(), bytesPerSecond: 0 }));
  const asked = Date.now();
  let held = 0;
  const watch = setInterval(() => (held = Math.max(held, residentMiB())), 100);
  try {
    await server.waitForLine(/^Answers cut off, their readers having stopped taking them: \d+$/, 90_000);
  } finally {
    clearInterval(watch);
  }
  const cutAfter = (Date.now() - asked) / 1000;
  assert.ok(cutAfter < 60, `cut after ${cutAfter.toFixed(0)} s`);
  // Both answers (about 18 MB each) were held until the cut, and are freed with it.
  let freed = 0;
  await waitUntil(() => (freed = held - residentMiB()) > 25, { ceilingMs: 30_000 });
  assert.ok(freed > 25, `${held.toFixed(0)} MiB at most until the cut, ${freed.toFixed(0)} MiB less after it`);
  for (const reader of stopped) {
    reader.resume();
    const cut = await reader.done;
    assert.equal(cut.status, 200);
    assert.ok(!cut.whole && cut.body.length < Number(cut.headers['content-length']) / 4,
      `${cut.body.length} of ${cut.headers['content-length']} bytes`);
  }
  // Had the cut left the threads held, this list would wait for them.
  assertWhole(await withinSeconds(read('/list_purchases'), 60, 'the list after the cut'));
});
