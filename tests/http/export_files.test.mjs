// Long exports read back by another program than ours: the Python spreadsheet
// library, whose XML parser refuses what a spreadsheet program would refuse. The
// sales and purchases sheets are written a row at a time with their texts in the
// cells, so every row of a long sheet and every awkward text must come back.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { client, startServer } from '../lib/harness.mjs';
import { addReceipt, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { insertPurchase } from '../lib/purchase_fixtures.mjs';

// Texts a sheet must carry as they are; a control character is written as the
// spreadsheet escapes it ("_x0007_"), which a reader may or may not turn back.
const NAMES = ['Tea', 'شاي بالنعناع', ' leading and trailing ', 'Fish & <Chips> "large"', 'two\nlines', '=SUM(A1)',
  '007', 'bell\x07in'];
const shown = (value, name) => (name.includes('\x07') && value === name.replace('\x07', '_x0007_') ? name : value);
const RECEIPTS = 300;
const PURCHASES = 120;

let server;
let admin;
let buyer;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  buyer = await userWithFlags(client, server, admin, 'buyer', ['can_view_purchase_history']);
  const cat = await seedCatalogue(server);
  for (let i = 0; i < RECEIPTS; i++) {
    const second = String(i % 60).padStart(2, '0');
    const minute = String(Math.floor(i / 60)).padStart(2, '0');
    await addReceipt(server, {
      orderCode: `X${String(i).padStart(5, '0')}`, table: i % 9, subtotal: 20, total: 20,
      createdAt: `2026-04-02 10:${minute}:${second}`,
      items: [{ name: NAMES[i % NAMES.length], quantity: 1, price: 12.5 },
        { name: NAMES[(i + 3) % NAMES.length], quantity: 3, price: 2.5 }],
    });
  }
  for (let i = 0; i < PURCHASES; i++) {
    const time = `${10 + Math.floor(i / 60)}:${String(i % 60).padStart(2, '0')}:00`;
    await insertPurchase(server, `P-${i}`, {
      supplierId: cat.supplierId, date: `2024-03-10 ${time}`,
      subtotal: 10, total: 10, items: [{ name: NAMES[i % NAMES.length], quantity: 2, price: 5 }],
    });
  }
});
after(() => server?.stop());

// Every row of the first sheet as the Python library reads it (values only; null for no value).
function readWithPython(bytes) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pos-export-'));
  try {
    const file = path.join(dir, 'export.xlsx');
    writeFileSync(file, bytes);
    const script = 'import json, sys, openpyxl\n' +
      'ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n' +
      'print(json.dumps({"title": ws.title, "rows": [list(r) for r in ws.iter_rows(values_only=True)]}))';
    return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8', maxBuffer: 64 << 20 }));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

async function download(urlPath, c = admin) {
  const res = await fetch(new URL(urlPath, server.baseUrl), { headers: { cookie: c.jar.header() }, redirect: 'manual' });
  assert.equal(res.status, 200);
  return Buffer.from(await res.arrayBuffer());
}

test('a long sales export reads back whole, every text as written', async () => {
  const { title, rows } = readWithPython(await download('/reports/sales/export-excel?start_date=2026-04-02&end_date=2026-04-02'));
  assert.equal(title, 'Sales Report');
  assert.equal(rows.length, 1 + RECEIPTS * 7); // each block: receipt, blank, caption, line header, 2 lines, closing
  for (let k = 0; k < RECEIPTS; k++) {
    const i = RECEIPTS - 1 - k; // newest first
    const at = 1 + k * 7;
    assert.deepEqual(rows[at].slice(0, 2), [`X${String(i).padStart(5, '0')}`, i % 9], `block ${k}`);
    assert.equal(rows[at][3], 'admin');
    assert.equal(rows[at + 2][4], 'Product sale');
    for (const [n, name, qty, total] of [[1, NAMES[i % NAMES.length], 1, 12.5], [2, NAMES[(i + 3) % NAMES.length], 3, 7.5]]) {
      const line = rows[at + 3 + n];
      assert.deepEqual([line[1], shown(line[2], name), line[3], line[5]], [n, name, qty, total], `block ${k}, line ${n}`);
    }
  }
});

test('a long purchases export reads back whole, every text as written', async () => {
  const { title, rows } = readWithPython(await download('/purchases/export-excel', buyer));
  assert.equal(title, 'Purchases');
  assert.equal(rows.length, 1 + PURCHASES * 7); // each block: invoice, caption, line header, 1 line, discount, tax, separator
  for (let k = 0; k < PURCHASES; k++) {
    const i = PURCHASES - 1 - k; // newest first
    const at = 1 + k * 7;
    assert.equal(rows[at][1], `P-${i}`, `block ${k}`);
    const name = NAMES[i % NAMES.length];
    assert.equal(shown(rows[at + 3][2], name), name, `block ${k}`);
    assert.deepEqual(rows[at + 3].slice(3, 6), [2, 5, 10]);
  }
});
