// The receipt page printed by Chromium (print-to-PDF, as the print dialog
// does): an 80 mm page holding the order code, the lines, the total and the
// company's names, without the navigation bar.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser, signedInPage, startServer } from '../lib/harness.mjs';
import { addProduct, seedCatalogue } from '../lib/pos_fixtures.mjs';

let server;
let browser;
let dir;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  dir = mkdtempSync(path.join(tmpdir(), 'receipt-pdf-'));
  const cat = await seedCatalogue(server, 'grill');
  await addProduct(server, cat, { name: 'Kofta', price: 40, stock: 20, tax: true });
  await addProduct(server, cat, { name: 'Mint Tea', price: 8.5, stock: 20 });
});
after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

/** The cells of the printed line naming `name`, in any order (the page runs right to left). */
function cellsOf(text, name) {
  const line = text.split('\n').find((l) => l.includes(name));
  return line ? line.trim().split(/\s{2,}/).sort() : [];
}

/** The PDF's text and its first page's size in points. */
function readPdf(bytes) {
  const file = path.join(dir, 'receipt.pdf');
  writeFileSync(file, bytes);
  // Without the direction marks that the right-to-left page leaves around each run.
  const text = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' })
    .replace(/[\u200e\u200f\u202a-\u202e]/g, '');
  const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
  const [, width, height] = info.match(/Page size:\s+([\d.]+) x ([\d.]+) pts/);
  return { text, width: Number(width), height: Number(height) };
}

test('the checked-out receipt prints on an 80 mm page with its code, lines and total', async () => {
  const { context, page, errors } = await signedInPage(browser, server);
  await server.sql("UPDATE company_settings SET company_name = 'Grill House', branch_name = 'Nasr City'");

  // The page's own requests, with the browser's session.
  const saved = await page.request.post(`${server.baseUrl}/save_cart/3`, {
    data: { cart: [{ product_name: 'Kofta', quantity: 1 }, { product_name: 'Mint Tea', quantity: 2 }] },
  });
  assert.equal(saved.status(), 200);
  const checkout = await page.request.post(`${server.baseUrl}/checkout/3`, { data: {} });
  const { redirect_url: receiptUrl } = await checkout.json();
  const orderCode = receiptUrl.split('/').pop();

  await page.goto(server.baseUrl + receiptUrl);
  assert.equal(await page.textContent('#order-code'), orderCode);
  const pdf = readPdf(await page.pdf({ preferCSSPageSize: true, printBackground: true }));

  assert.ok(Math.abs(pdf.width - (80 / 25.4) * 72) < 1, `page width ${pdf.width} pt`);
  assert.ok(pdf.text.includes(orderCode), pdf.text);
  assert.deepEqual(cellsOf(pdf.text, 'Kofta'), ['1', '40.00', '40.00', 'Kofta']);
  assert.deepEqual(cellsOf(pdf.text, 'Mint Tea'), ['17.00', '2', '8.50', 'Mint Tea']);
  // 57 + 14 % of the taxed 40.
  assert.ok(cellsOf(pdf.text, '62.60').includes('62.60'), pdf.text);
  assert.ok(pdf.text.includes('Grill House') && pdf.text.includes('Nasr City'), pdf.text);
  // The navigation bar shows "name — branch"; printed, only the ticket remains.
  assert.equal(pdf.text.includes('—'), false, pdf.text);
  assert.deepEqual(errors, []);
  await context.close();
});
