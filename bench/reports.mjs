// The report pages and the sales export on a year of sales: how long each
// answer takes, one request at a time, for a day, a month and everything.
//
//   node bench/reports.mjs [--receipts 100000] [--rounds 10]
//
// Starts build/pos-server (or POS_SERVER_BIN) on a fresh database through the
// test harness (POS_TEST_DB_* must be set) and seeds it: 40 products, 5 users,
// the given number of receipts spread over 2025 with three lines each (one in
// twenty lines cancelled, one in twenty receipts cancelled), 20 suppliers with
// 2000 purchases.
import { parseArgs } from 'node:util';
import { client, startServer } from '../tests/lib/harness.mjs';

const { values } = parseArgs({
  options: {
    receipts: { type: 'string', default: '100000' },
    rounds: { type: 'string', default: '10' },
  },
});
const receipts = Number(values.receipts);
const rounds = Number(values.rounds);

const now = () => Number(process.hrtime.bigint()) / 1e6;
const pad = (n, w = 2) => String(n).padStart(w, '0');

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function insertMany(server, head, rows, batch = 1000) {
  for (let i = 0; i < rows.length; i += batch) {
    const chunk = rows.slice(i, i + batch);
    await server.sql(`${head} VALUES ${chunk.map((r) => `(${r.map(() => '?').join(', ')})`).join(', ')}`, chunk.flat());
  }
}

async function seed(server) {
  const [{ id: adminId }] = await server.sql("SELECT id FROM `user` WHERE username = 'admin'");
  const users = [adminId];
  for (let i = 1; i < 5; i++) {
    users.push((await server.sql('INSERT INTO `user` (username, password) VALUES (?, ?)', [`cashier${i}`, 'x'])).insertId);
  }
  const category = (await server.sql("INSERT INTO category (name) VALUES ('Bench')")).insertId;
  const suppliers = [];
  for (let i = 0; i < 20; i++) suppliers.push((await server.sql('INSERT INTO supplier (name) VALUES (?)', [`Supplier ${i}`])).insertId);
  const names = Array.from({ length: 40 }, (_, i) => `Dish ${i}`);
  await insertMany(server,
    'INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, product_type, stock_quantity)',
    names.map((name, i) => [`D${i}`, name, category, suppliers[0], 5, 10 + i, 'each', 100]));

  const startOfYear = Date.UTC(2025, 0, 1);
  const span = 365 * 24 * 3600 * 1000;
  const stamp = (ms) => {
    const d = new Date(ms);
    return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
  };
  const BATCH = 2000;
  for (let first = 0; first < receipts; first += BATCH) {
    const rows = [];
    for (let i = first; i < Math.min(receipts, first + BATCH); i++) {
      const cancelled = i % 20 === 0;
      rows.push([`R${pad(i, 7)}`, i % 12, users[i % users.length], 60, 6, 61.56, cancelled ? 'cancelled' : 'completed',
        cancelled ? 54 : 0, stamp(startOfYear + Math.floor((i / receipts) * span)), 'ended', 'table']);
    }
    await insertMany(server, `INSERT INTO receipt (order_code, table_number, user_id, subtotal, discount, total, status,
      cancelled_amount, created_at, statust, service_type)`, rows);
    const ids = await server.sql('SELECT id FROM receipt WHERE order_code >= ? AND order_code < ? ORDER BY id',
      [`R${pad(first, 7)}`, `R${pad(first + BATCH, 7)}`]);
    const lines = [];
    ids.forEach(({ id }, k) => {
      for (let j = 0; j < 3; j++) {
        lines.push([id, names[(first + k + j * 7) % names.length], 2, 10, (first + k + j) % 20 === 0 ? 'cancelled' : 'completed']);
      }
    });
    await insertMany(server, 'INSERT INTO receipt_item (receipt_id, product_name, quantity, price, status)', lines);
  }
  const purchases = Array.from({ length: 2000 }, (_, i) => [`P${i}`, suppliers[i % suppliers.length], adminId,
    stamp(startOfYear + Math.floor((i / 2000) * span)), 100, 0, 0, 100, 'completed']);
  await insertMany(server,
    'INSERT INTO purchase (invoice_number, supplier_id, user_id, date, subtotal, discount, tax, total, status)', purchases);
}

const server = await startServer();
try {
  const t0 = now();
  await seed(server);
  console.log(`seeded ${receipts} receipts (${receipts * 3} lines) in ${((now() - t0) / 1000).toFixed(1)} s`);
  const admin = client(server);
  await admin.login('admin', 'admin-test-pass');

  const day = 'start_date=2025-06-15&end_date=2025-06-15';
  const month = 'start_date=2025-06-01&end_date=2025-06-30';
  const requests = [
    ['sales, a day', `/reports/sales?${day}`],
    ['sales, a month', `/reports/sales?${month}`],
    ['sales, everything', '/reports/sales'],
    ['sales, last page', '/reports/sales?page=2000'],
    ['returns, a month', `/reports/return-products?${month}`],
    ['returns, everything', '/reports/return-products'],
    ['stock', '/reports/stock-management'],
    ['daily sales, a month', `/reports/daily-product-sales?${month}`],
    ['suppliers, a month', `/reports/supplier-purchases?${month}`],
    ['export, a day', `/reports/sales/export-excel?${day}`],
    ['export, a month', `/reports/sales/export-excel?${month}`],
  ];
  console.log('request                  p50 ms   p99 ms   bytes');
  for (const [name, path] of requests) {
    const times = [];
    let bytes = 0;
    for (let i = 0; i < rounds; i++) {
      const start = now();
      const res = await admin.get(path);
      times.push(now() - start);
      if (res.status !== 200) throw new Error(`${path}: ${res.status}`);
      bytes = res.text.length;
    }
    times.sort((a, b) => a - b);
    console.log(`${name.padEnd(22)} ${percentile(times, 50).toFixed(1).padStart(8)} ${percentile(times, 99).toFixed(1).padStart(8)} ${String(bytes).padStart(7)}`);
  }
} finally {
  await server.stop();
}
