// How long a stock-count sheet takes to record as it grows, and how long a
// counter sale of a counted product waits meanwhile. For each size it writes
// that many products straight into the database, uploads a count sheet with a
// figure for every one of them, and, a moment after the upload starts, sells
// one of the counted products at the counter; it prints the upload's time
// (answer and commit included) and the sale's.
//
//   node bench/count_sheet.mjs [--rows 10000,100000]
//
// It starts build/pos-server (or POS_SERVER_BIN) on a fresh database through the
// test harness (POS_TEST_DB_* must be set).
import { parseArgs } from 'node:util';
import { startServer, client } from '../tests/lib/harness.mjs';
import { seedCatalogue } from '../tests/lib/pos_fixtures.mjs';
import { sheet } from '../tests/lib/xlsx_files.mjs';

const { values } = parseArgs({ options: { rows: { type: 'string', default: '10000,100000' } } });
const sizes = values.rows.split(',').map(Number);
const XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';

const server = await startServer();
try {
  const admin = client(server);
  if ((await admin.login('admin', 'admin-test-pass')).status !== 302) throw new Error('sign-in failed');
  const catalogue = await seedCatalogue(server, 'bench');

  async function addProducts(run, n) {
    const rows = [];
    for (let i = 0; i < n; i += 1000) {
      const chunk = Math.min(1000, n - i);
      const values = [];
      for (let k = 0; k < chunk; k++) {
        values.push(`C${run}-${i + k}`, `Counted ${run}-${i + k}`, catalogue.categoryId, catalogue.supplierId);
      }
      const res = await server.sql(
        `INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, has_tax, is_ingredient,
           product_type, stock_quantity, unit, created_at) VALUES ${
          Array(chunk).fill("(?, ?, ?, ?, 1, 5, 0, 0, 'each', 50, 'Each', NOW())").join(', ')}`, values);
      for (let k = 0; k < chunk; k++) rows.push({ id: res.insertId + k, code: `C${run}-${i + k}` });
    }
    return rows;
  }

  console.log('rows      sheet upload s   counter sale meanwhile s');
  for (const [run, n] of sizes.entries()) {
    const products = await addProducts(run, n);
    const rows = [['Code', 'Product Name', 'Type', 'Current Stock', 'Actual Count']];
    for (const [i, p] of products.entries()) rows.push([p.code, `Counted ${run}-${i}`, 'Product', 50, 40 + (i % 7)]);
    const form = new FormData();
    form.append('file', new Blob([sheet(rows)], { type: XLSX_TYPE }), 'count.xlsx');

    const sold = products[n - 1];
    const started = performance.now();
    const upload = admin.postMultipart('/inventory/import-count/', form);
    // The sale is sent once the upload is under way, so it meets the count's locks if they are held long.
    await new Promise((resolve) => setTimeout(resolve, 200));
    const saleStarted = performance.now();
    const sale = await admin.postJson('/checkout_american', {
      cart: [{ product_id: sold.id, product_name: `Counted ${run}-${n - 1}`, quantity: 1, price: 5 }],
      subtotal: 5, discount_amount: 0, final_total: 5,
    });
    const saleMs = performance.now() - saleStarted;
    const res = await upload;
    const ms = performance.now() - started;
    if (res.status !== 200 || res.json().success !== true) throw new Error(`upload: ${res.status} ${res.text.slice(0, 300)}`);
    if (sale.status !== 200) throw new Error(`sale: ${sale.status} ${sale.text.slice(0, 300)}`);
    const [{ records }] = await server.sql(
      'SELECT COUNT(*) AS records FROM inventory WHERE count_id = (SELECT MAX(id) FROM inventory_count)');
    if (records !== n) throw new Error(`${records} records for ${n} rows`);
    console.log(`${String(n).padEnd(9)} ${(ms / 1000).toFixed(2).padStart(14)}   ${(saleMs / 1000).toFixed(2).padStart(24)}`);
  }
} finally {
  await server.stop();
}
