// Long answers reach every client that keeps taking them, however slowly: the
// purchases list over years of invoices and the sales export of all time arrive
// whole at 512 KB a second, and a reader that stops for 45 s and goes on is not cut.
// A reader that takes nothing is cut after a minute without progress, never within
// 50 s; meanwhile its answer waits in a temporary file, holding little memory, and
// the cut deletes it. The back-office threads are free for the next list.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { client, startServer, waitUntil, withinSeconds } from '../lib/harness.mjs';
import { seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { seedPurchases } from '../lib/purchase_fixtures.mjs';
import { residentKiB, slowReader } from '../lib/raw_http.mjs';
import { seedSales } from '../lib/sales_fixtures.mjs';
import { deletedFilesUnder } from '../lib/server_state.mjs';

const PURCHASES = 20_000; // the list is about 18 MB
// The export is about 16 MB: far past what the socket buffers hold and 5 s at the pace.
const RECEIPTS = 100_000;
const PACE = 512 * 1024;
const BACK_OFFICE_THREADS = 2;

let server;
let spool; // the server's TMPDIR
let admin;
// One account runs on half the back office's threads at most: each thread's reader
// below is of an account of its own.
const readers = [];

before(async () => {
  spool = mkdtempSync(path.join(os.tmpdir(), 'pos-answers-'));
  server = await startServer({ env: { TMPDIR: spool, POS_BACK_OFFICE_WORKERS: String(BACK_OFFICE_THREADS) } });
  admin = await signedIn(client, server);
  readers.push(admin, await userWithFlags(client, server, admin, 'slow_reader', ['can_view_reports']));
  await seedPurchases(server, PURCHASES, await seedCatalogue(server));
  await seedSales(server, RECEIPTS);
});
after(async () => {
  await server?.stop();
  if (spool) rmSync(spool, { recursive: true, force: true });
});

const residentMiB = () => residentKiB(server.process.pid) / 1024;
const spooled = () => deletedFilesUnder(server.process.pid, spool);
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

test('a reader that pauses 45 s after its first bytes gets all of the answer', async () => {
  const paused = await read('/list_purchases', { stallMs: 45_000 });
  assertWhole(paused);
  assert.equal(invoicesIn(paused.body), PURCHASES);
});

test('readers that take nothing are cut after a minute without progress, not within 50 s, their answers ' +
  'waiting meanwhile in temporary files with little memory and deleted with the cut', async () => {
  // Both threads make the list at once and it is read in full first, so that what
  // making it leaves with the allocator counts as idle.
  for (const answer of await Promise.all(readers.map((account) => read('/list_purchases', {}, account)))) {
    assertWhole(answer);
  }
  const idle = residentMiB();
  // Every back-office thread makes a list for a reader that stops: one takes nothing at
  // all, the other its first bytes (so when its answer began is known) and then nothing.
  const linesBefore = server.output().length;
  const asked = Date.now();
  const stopped = [{ bytesPerSecond: 0 }, { stallMs: 10 * 60_000 }].map((options, i) =>
    slowReader(server.port, '/list_purchases', { cookie: readers[i].jar.header(), ...options }));
  try {
    const cutLine = /^Answers cut off, their readers having stopped taking them: \d+$/;
    let cutAt;
    const cutSeen = waitUntil(() => server.output().slice(linesBefore).some((line) => cutLine.test(line)),
      { ceilingMs: 150_000 }).then((seen) => (cutAt = seen ? Date.now() : null));
    const began = await withinSeconds(stopped[1].head, 60, 'the answer of the reader that stops');
    const length = Number(began.headers['content-length']);
    // Their answers made, until the cut: what the server holds for them.
    let files = [];
    await waitUntil(() => cutAt !== undefined ||
      ((files = spooled()).length === stopped.length && files.every((f) => f.size > length / 2)), { ceilingMs: 60_000 });
    const made = cutAt === undefined && files.length === stopped.length;
    let held = 0;
    const watch = setInterval(() => (held = Math.max(held, residentMiB())), 100);
    await cutSeen.finally(() => clearInterval(watch));

    assert.ok(cutAt, 'no reader cut within 150 s');
    const seconds = (ms) => `${(ms / 1000).toFixed(0)} s`;
    assert.ok(cutAt - asked >= 50_000, `cut ${seconds(cutAt - asked)} after the requests`);
    assert.ok(cutAt - began.at <= 75_000, `cut ${seconds(cutAt - began.at)} after the answer began`);
    assert.ok(made, `temporary files ${JSON.stringify(files)} for two ${length}-byte answers`);
    assert.ok(held <= idle + stopped.length * 1.5 + 20,
      `${held.toFixed(0)} MiB resident while the answers waited, ${idle.toFixed(0)} MiB before`);
    assert.ok(await waitUntil(() => spooled().length === 0), `${spooled().length} temporary files left after the cut`);
    for (const reader of stopped) {
      reader.resume();
      const cut = await reader.done;
      assert.equal(cut.status, 200);
      assert.ok(!cut.whole && cut.body.length < Number(cut.headers['content-length']) / 4,
        `${cut.body.length} of ${cut.headers['content-length']} bytes`);
    }
  } finally {
    stopped.forEach((reader) => reader.socket.destroy());
  }
  // Had the cut left the threads held, this list would wait for them.
  assertWhole(await withinSeconds(read('/list_purchases'), 60, 'the list after the cut'));
});
