// How long the three spreadsheet imports take as the sheet grows. For each size
// it uploads a products sheet (every second row a composite product with two
// components, all rows in one category and one supplier), an ingredients sheet
// (new ingredients of one supplier) and a preparation sheet (the kits just
// imported, and as many simple products, which are refused with a notice), and
// prints the time of each request, answer and commit included.
//
//   node bench/import_scale.mjs [--rows 1000,10000]
//
// It starts build/pos-server (or POS_SERVER_BIN) on a fresh database through the
// test harness (POS_TEST_DB_* must be set).
import { parseArgs } from 'node:util';
import { startServer, client } from '../tests/lib/harness.mjs';
import { seedCatalogue, addProduct } from '../tests/lib/pos_fixtures.mjs';
import { sheet } from '../tests/lib/xlsx_files.mjs';

const { values } = parseArgs({ options: { rows: { type: 'string', default: '1000,10000' } } });
const sizes = values.rows.split(',').map(Number);
const XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';

const server = await startServer();
try {
  const admin = client(server);
  if ((await admin.login('admin', 'admin-test-pass')).status !== 302) throw new Error('sign-in failed');
  const catalogue = await seedCatalogue(server, 'bench');
  await addProduct(server, catalogue, { name: 'Bench milk', ingredient: true });
  await addProduct(server, catalogue, { name: 'Bench beans', ingredient: true });

  async function upload(urlPath, rows) {
    const form = new FormData();
    form.append('file', new Blob([sheet(rows)], { type: XLSX_TYPE }), 'bench.xlsx');
    const started = performance.now();
    const res = await admin.postMultipart(urlPath, form);
    const ms = performance.now() - started;
    const body = res.json();
    if (res.status !== 200 || body.success !== true) throw new Error(`${urlPath}: ${res.status} ${res.text.slice(0, 300)}`);
    return { ms, message: body.message, warnings: body.warnings?.length ?? 0 };
  }

  console.log('rows     products s   ingredients s   preparation s');
  for (const [run, n] of sizes.entries()) {
    const code = (i) => `B${run}-${i}`;
    const products = [['Code', 'Name', 'Category', 'Supplier', 'Product Type', 'Initial Stock', 'Cost Price',
      'Selling Price', 'Has Tax', 'Ingredient 1', 'Quantity 1', 'Ingredient 2', 'Quantity 2']];
    for (let i = 0; i < n; i++) {
      const kit = i % 2 === 1;
      products.push([code(i), `Bench product ${i}`, 'Category bench', 'Supplier bench',
        kit ? 'Composite Product' : 'Simple Product', 10, 2, 5, 'Yes',
        ...(kit ? ['Bench milk', 0.2, 'Bench beans', 0.018] : [])]);
    }
    const p = await upload('/products-management/import-products', products);

    const ingredients = [['Code', 'Name', 'Unit', 'Cost Price', 'Initial Stock', 'Supplier*']];
    for (let i = 0; i < n; i++) ingredients.push([`I${run}-${i}`, `Bench ingredient ${i}`, 'Kg', 1.5, 20, 'Supplier bench']);
    const g = await upload('/products-management/import-ingredients', ingredients);

    const methods = [['Product Code*', 'Product Name*', 'Preparation Method*', 'Preparation Time (Minutes)*', 'Notes']];
    for (let i = 0; i < n; i++) methods.push([code(i), `Bench product ${i}`, 'Heat\nServe', 5, i % 3 ? null : 'hot']);
    const m = await upload('/products-management/preparation/import', methods);

    console.log(`${String(n).padEnd(8)} ${(p.ms / 1000).toFixed(2).padStart(10)} ${(g.ms / 1000).toFixed(2).padStart(15)}`
      + ` ${(m.ms / 1000).toFixed(2).padStart(15)}   (${p.message}; ${g.message}; ${m.message}, ${m.warnings} notices)`);
  }
} finally {
  await server.stop();
}
