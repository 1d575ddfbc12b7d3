// The purchases workbook, read back from the downloaded file: sheet, header,
// one styled block per invoice, number and text cells, widths, filters, name.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { insertPurchase } from '../lib/purchase_fixtures.mjs';
import { XLSX_TYPE, readStyledSheet } from '../lib/xlsx_files.mjs';

const HEADERS = ['Date', 'Invoice #', 'Supplier', 'Items Count', 'Subtotal', 'Discount', 'Tax', 'Total', 'Status'];
const COLS = 'ABCDEFGHI'.split('');

let server;
let admin;
let buyer;
let cat;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  cat = await seedCatalogue(server);
  buyer = await userWithFlags(client, server, admin, 'buyer', ['can_view_purchase_history']);
});
after(() => server?.stop());

async function download(query = '', c = buyer) {
  const res = await fetch(new URL('/purchases/export-excel' + query, server.baseUrl), { headers: { cookie: c.jar.header() }, redirect: 'manual' });
  return { status: res.status, headers: res.headers, bytes: Buffer.from(await res.arrayBuffer()) };
}

const values = (sheet, row, cols = COLS) => cols.map((c) => sheet.cells[`${c}${row}`]?.value ?? '');
const widths = (sheet) => COLS.map((c) => sheet.widths[c]);
const rowCount = (sheet) => Math.max(...Object.keys(sheet.cells).map((ref) => Number(ref.replace(/^[A-Z]+/, ''))));
const THIN = { left: 'thin', right: 'thin', top: 'thin', bottom: 'thin' };
const boxed = (fill) => ({ bold: true, fill: { pattern: 'solid', fg: 'FF' + fill, bg: 'FF' + fill }, border: THIN });
const look = ({ bold, fill, border }) => ({ bold, fill, border });

function assertStyled(sheet, row, cols, style, label) {
  for (const c of cols) assert.deepEqual(look(sheet.cells[`${c}${row}`]), style, `${label} ${c}${row}`);
}

describe('export_purchases_excel', () => {
  test('with no purchase: the header row alone, styled, with the widths of its texts', async () => {
    const res = await download();
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), XLSX_TYPE);
    assert.match(res.headers.get('content-disposition'), /attachment; filename="?Purchases_\d{4}_\d{2}_\d{2}_\d{6}\.xlsx"?/);
    const sheet = readStyledSheet(res.bytes);
    assert.equal(sheet.name, 'Purchases');
    assert.equal(rowCount(sheet), 1);
    assert.deepEqual(values(sheet, 1), HEADERS);
    assertStyled(sheet, 1, COLS, boxed('CCCCCC'), 'header');
    assert.deepEqual(widths(sheet), [6, 11, 10, 13, 10, 10, 5, 7, 8]);
  });

  test('each invoice is a block of rows, newest first, with texts kept as texts', async () => {
    await insertPurchase(server, 'A-120', { supplierId: cat.supplierId, date: '2024-03-10 23:59:59', subtotal: 150, discount: 0, tax: 21, total: 171,
      items: [{ name: '=HYPERLINK("http://x")', quantity: 2.5, price: 4 }, { name: 'Sugar', quantity: 3, price: 0.1 }] });
    await insertPurchase(server, '=1+1', { supplierId: cat.supplierId, date: '2024-03-09 08:00:00', subtotal: 0, discount: 2.5, tax: 0, total: 0, status: 'cancelled' });

    const sheet = readStyledSheet((await download()).bytes);
    const block = [
      ['2024-03-10', 'A-120', 'Supplier main', 2, 150, 0, 21, 171, 'completed'],
      ['', '', '--- Products ---', '', '', '', '', '', ''],
      ['', '', 'Product Name', 'Quantity', 'Unit Price', 'Total', '', '', ''],
      ['', '', '=HYPERLINK("http://x")', 2.5, 4, 10, '', '', ''],
      ['', '', 'Sugar', 3, 0.1, 0.3, '', '', ''], // 0.30000000000000004, which the file keeps to 16 digits
      ['', '', '', '', 'Discount', 0, '', '', ''],
      ['', '', '', '', 'Tax', 21, '', '', ''],
      ['', '', '', '', '', '', '', '', ''],
      ['2024-03-09', '=1+1', 'Supplier main', 0, 0, 2.5, 0, 0, 'cancelled'],
      ['', '', '--- Products ---', '', '', '', '', '', ''],
      ['', '', 'Product Name', 'Quantity', 'Unit Price', 'Total', '', '', ''],
      ['', '', '', '', 'Discount', 2.5, '', '', ''],
      ['', '', '', '', 'Tax', 0, '', '', ''],
      ['', '', '', '', '', '', '', '', ''],
    ];
    assert.equal(rowCount(sheet), 1 + block.length);
    block.forEach((expected, i) => assert.deepEqual(values(sheet, i + 2), expected, `row ${i + 2}`));
    // Texts never become formulas; numbers are number cells.
    assert.ok(Object.values(sheet.cells).every((c) => !c.formula));
    assert.deepEqual(['B10', 'C5', 'D2', 'E2', 'F7', 'F5'].map((r) => sheet.cells[r].kind), ['text', 'text', 'number', 'number', 'number', 'number']);

    assertStyled(sheet, 2, COLS, boxed('E2EFDA'), 'purchase');
    assertStyled(sheet, 3, COLS, boxed('BDD7EE'), 'caption');
    assertStyled(sheet, 4, ['C', 'D', 'E', 'F'], boxed('BDD7EE'), 'line header');
    const line = { bold: false, fill: { pattern: 'none', fg: 'FFFFFFFF', bg: 'FFFFFFFF' }, border: THIN };
    assertStyled(sheet, 5, ['C', 'D', 'E', 'F'], line, 'line');
    assertStyled(sheet, 7, ['E', 'F'], boxed('D9E1F2'), 'discount');
    assertStyled(sheet, 8, ['E', 'F'], boxed('FFF2CC'), 'tax');
    assertStyled(sheet, 9, COLS, { bold: false, fill: { pattern: 'none', fg: undefined, bg: undefined },
      border: { left: null, right: null, top: null, bottom: 'medium' } }, 'separator');
    for (const ref of ['A4', 'G5', 'A7', 'I8']) assert.equal(sheet.cells[ref]?.bold ?? false, false, `${ref} unstyled`);

    // 2 + the longest non-empty, non-zero text; 150 counts as "150.0"; line totals are whole cents.
    assert.deepEqual(widths(sheet), [12, 11, 24, 13, 12, 10, 6, 7, 11]);
  });

  test('the date and invoice-number filters', async () => {
    await server.sql('DELETE FROM purchase_item');
    await server.sql('DELETE FROM purchase');
    for (const [number, date] of [['2012', '2024-03-10 00:00:00'], ['A-120', '2024-03-10 23:59:59'], ['B-1', '2024-03-11 00:00:00'],
      ['B-2', '2024-03-11 00:00:01'], ['B-3', '2024-03-09 23:59:59']]) {
      await insertPurchase(server, number, { supplierId: cat.supplierId, date });
    }
    const numbers = async (query) => {
      const res = await download(query);
      assert.equal(res.status, 200, query);
      const sheet = readStyledSheet(res.bytes);
      return Object.entries(sheet.cells).filter(([ref, c]) => /^B\d+$/.test(ref) && ref !== 'B1' && (c.value ?? '') !== '').map(([, c]) => c.value);
    };
    assert.deepEqual(await numbers('?date_to=2024-03-10'), ['B-1', 'A-120', '2012', 'B-3']);
    assert.deepEqual(await numbers('?date_from=2024-03-10&date_to=2024-03-10'), ['B-1', 'A-120', '2012']);
    assert.deepEqual(await numbers('?date_from=2024-03-11'), ['B-2', 'B-1']);
    assert.deepEqual(await numbers('?invoice_number=12'), ['A-120', '2012']);
    assert.deepEqual(await numbers('?invoice_number=&date_from='), ['B-2', 'B-1', 'A-120', '2012', 'B-3']);
    assert.deepEqual(await numbers('?invoice_number=B_'), ['B-2', 'B-1', 'B-3']);

    const bad = await download('?date_from=10/03/2024');
    assert.equal(bad.status, 302);
    await server.waitForLine(/^Error in login_required: /);
  });

  test('without the purchase-history flag: Access denied, whatever the query', async () => {
    for (const query of ['', '?date_from=10/03/2024']) {
      const res = await download(query, admin);
      assert.deepEqual([res.status, res.bytes.toString()], [403, 'Access denied']);
    }
  });
});
