// The sales export read back from the file: blocks, styles, numbers, widths, name.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { signedIn } from '../lib/pos_fixtures.mjs';
import { DAY, seedReports } from '../lib/report_fixtures.mjs';
import { readStyledSheet } from '../lib/xlsx_files.mjs';

let server;
let admin;

before(async () => {
  server = await startServer();
  await seedReports(server);
  admin = await signedIn(client, server);
});
after(() => server?.stop());

async function exported(query) {
  const res = await fetch(new URL(`/reports/sales/export-excel?${new URLSearchParams(query)}`, server.baseUrl), {
    headers: { cookie: admin.jar.header() }, redirect: 'manual',
  });
  assert.equal(res.status, 200);
  const bytes = Buffer.from(await res.arrayBuffer());
  return { res, sheet: readStyledSheet(bytes) };
}

// Widths are stored as set, in characters.
const stored = (chars) => chars;
const values = (sheet, row) => 'ABCDEFGH'.split('').map((col) => sheet.cells[`${col}${row}`]?.value ?? '');

const HEADER = { bold: true, fill: { pattern: 'solid', fg: 'FFCCCCCC', bg: 'FFCCCCCC' } };
const RECEIPT = { bold: true, fill: { pattern: 'solid', fg: 'FFE2EFDA', bg: 'FFE2EFDA' } };
const LINE_HEADER = { bold: true, fill: { pattern: 'solid', fg: 'FFBDD7EE', bg: 'FFBDD7EE' } };
const THIN = { left: 'thin', right: 'thin', top: 'thin', bottom: 'thin' };
const NONE = { left: null, right: null, top: null, bottom: null };

test('one block per receipt, newest first, with its lines', async () => {
  const { res, sheet } = await exported({ start_date: DAY, end_date: DAY });
  assert.equal(res.headers.get('content-type'), 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet');
  assert.match(res.headers.get('content-disposition'), /^attachment; filename=Sales_Report_\d{4}_\d{2}_\d{2}_\d{6}\.xlsx$/);
  assert.equal(sheet.name, 'Sales Report');
  assert.deepEqual(values(sheet, 1), ['Invoice Code', 'Table', 'Date', 'User', 'Subtotal', 'Discount', 'Total', 'Status']);

  // Blocks start at rows 2 (ZV000005, 2 lines), 9 (ZV000004, 2), 16 (ZV000003, 1), 22 (ZV000007, 1), 28 (ZV000002, 3).
  const starts = { ZV000005: 2, ZV000004: 9, ZV000003: 16, ZV000007: 22, ZV000002: 28 };
  for (const [code, row] of Object.entries(starts)) assert.equal(sheet.cells[`A${row}`].value, code);
  assert.deepEqual(values(sheet, 16), ['ZV000003', 0, '2026-03-10 13:30', 'sara', 30, 0, 34.2, 'partially_cancelled']);
  assert.deepEqual(values(sheet, 17), ['', '', '', '', '', '', '', '']);
  assert.deepEqual(values(sheet, 18), ['', '', '', '', 'Product sale', '', '', '']);
  assert.deepEqual(values(sheet, 19), ['', 'id', 'product', 'Qty', 'Price', 'Total', 'Status', '']);
  assert.deepEqual(values(sheet, 20), ['', 1, 'Tea', 2, 10, 20, 'modified', '']);
  // A receipt without status leaves its styled cell blank; a cancelled line keeps its amount.
  assert.equal(sheet.cells.H22.value, undefined);
  assert.equal(sheet.cells.H22.fill.fg, 'FFE2EFDA');
  assert.deepEqual(values(sheet, 14), ['', 2, 'Tea', 3, 10, 30, 'cancelled', '']);
  assert.deepEqual(values(sheet, 35), ['', '', '', '', '', '', '', '']);
  assert.equal(Object.keys(sheet.cells).some((ref) => Number(ref.slice(1)) > 35), false);

  // Numbers are numbers, texts are texts, nothing is a formula.
  assert.equal(sheet.cells.B16.kind, 'number');
  assert.equal(sheet.cells.A16.kind, 'text');
  assert.equal(Object.values(sheet.cells).some((c) => c.formula), false);

  // Styles.
  for (const col of 'ABCDEFGH') {
    assert.deepEqual({ bold: sheet.cells[`${col}1`].bold, fill: sheet.cells[`${col}1`].fill }, HEADER);
    assert.deepEqual(sheet.cells[`${col}1`].border, NONE);
    assert.deepEqual({ bold: sheet.cells[`${col}16`].bold, fill: sheet.cells[`${col}16`].fill }, RECEIPT);
    assert.deepEqual(sheet.cells[`${col}16`].border, THIN);
    assert.deepEqual(sheet.cells[`${col}21`].border, { ...NONE, bottom: 'medium' });
  }
  for (const col of 'BCDEFG') {
    assert.deepEqual({ bold: sheet.cells[`${col}19`].bold, fill: sheet.cells[`${col}19`].fill }, LINE_HEADER);
    assert.deepEqual(sheet.cells[`${col}19`].border, THIN);
    assert.equal(sheet.cells[`${col}20`].bold, false);
    assert.equal(sheet.cells[`${col}20`].fill.pattern, 'none');
    assert.deepEqual(sheet.cells[`${col}20`].border, THIN);
  }
  for (const ref of ['A19', 'H19', 'A20', 'H20']) assert.equal(sheet.cells[ref], undefined, ref);

  // Widths: 2 + the longest text, zeros and empty cells left out; 200.0 and 62.4 count as written.
  const chars = { A: 14, B: 7, C: 18, D: 6, E: 14, F: 10, G: 11, H: 21 };
  for (const [col, n] of Object.entries(chars)) assert.equal(sheet.widths[col], stored(n), col);
});

test('no receipt: the header row alone, at the header widths', async () => {
  const { sheet } = await exported({ start_date: '2030-01-01' });
  assert.deepEqual(Object.keys(sheet.cells).sort(), ['A1', 'B1', 'C1', 'D1', 'E1', 'F1', 'G1', 'H1']);
  const chars = { A: 14, B: 7, C: 6, D: 6, E: 10, F: 10, G: 7, H: 8 };
  for (const [col, n] of Object.entries(chars)) assert.equal(sheet.widths[col], stored(n), col);
});

test('the order code and the dates select together; a bad date gives no file', async () => {
  const { sheet } = await exported({ order_code: '0000', start_date: '2026-03-11' });
  const codes = Object.entries(sheet.cells).filter(([ref, c]) => ref.startsWith('A') && c.bold && ref !== 'A1')
    .map(([, c]) => c.value);
  assert.deepEqual(codes, ['ZV000006', 'ZV000005']);

  const res = await admin.get('/reports/sales/export-excel?start_date=2024/03/07');
  assert.equal(res.status, 302);
  assert.match(res.location, /^\/system-error/);
});
