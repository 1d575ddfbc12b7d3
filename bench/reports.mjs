// The dashboard, the report pages and the sales export on a year of sales: how
// long each answer takes, one request at a time, for a day, a month and everything.
//
//   node bench/reports.mjs [--receipts 100000] [--recent N] [--rounds 10] [--keep]
//
// Starts build/pos-server (or POS_SERVER_BIN) on a fresh database through the
// test harness (POS_TEST_DB_* must be set) and seeds it: 40 products, 5 users,
// the given number of receipts spread over 2025 with three lines each (one in
// twenty lines cancelled, one in twenty receipts cancelled), 20 suppliers with
// 2000 purchases. On top of those, --recent receipts (a tenth of --receipts
// unless given) run from the first of this year up to now, so that the
// dashboard's today, month and year have sales of their own. The timing starts
// once the statistics are fresh and the seeded pages written. --keep leaves the
// seeded database behind (its name is printed) for a look at the plans.
import { parseArgs } from 'node:util';
import { client, startServer } from '../tests/lib/harness.mjs';
import {
  insertMany, localStamp, seedReceipts, seedSellersAndDishes, utcStamp, YEAR_2025,
} from '../tests/lib/sales_fixtures.mjs';

const { values } = parseArgs({
  options: {
    receipts: { type: 'string', default: '100000' },
    recent: { type: 'string' },
    rounds: { type: 'string', default: '10' },
    keep: { type: 'boolean', default: false },
  },
});
const receipts = Number(values.receipts);
const recent = values.recent === undefined ? Math.round(receipts / 10) : Number(values.recent);
const rounds = Number(values.rounds);

const now = () => Number(process.hrtime.bigint()) / 1e6;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function seed(server) {
  const { adminId, users, suppliers, names } = await seedSellersAndDishes(server, { suppliers: 20 });
  const { from: startOfYear, to: endOfYear } = YEAR_2025;
  const span = endOfYear - startOfYear;
  await seedReceipts(server, { firstId: 1, count: receipts, prefix: 'R', from: startOfYear, to: endOfYear,
    stamp: utcStamp, users, names });
  const nowMs = Date.now();
  const yearStart = new Date(new Date(nowMs).getFullYear(), 0, 1).getTime();
  await seedReceipts(server, { firstId: receipts + 1, count: recent, prefix: 'T', from: yearStart, to: nowMs - 60_000,
    stamp: localStamp, users, names });
  const purchases = Array.from({ length: 2000 }, (_, i) => [`P${i}`, suppliers[i % suppliers.length], adminId,
    utcStamp(startOfYear + Math.floor((i / 2000) * span)), 100, 0, 0, 100, 'completed']);
  for (let i = 0; i < 200; i++) {
    purchases.push([`Q${i}`, suppliers[i % suppliers.length], adminId,
      localStamp(yearStart + Math.floor((i / 200) * (nowMs - 60_000 - yearStart))), 100, 0, 0, 100, 'completed']);
  }
  await insertMany(server,
    'INSERT INTO purchase (invoice_number, supplier_id, user_id, date, subtotal, discount, tax, total, status)', purchases);
}

const server = await startServer();
if (values.keep) server.db.drop = () => server.db.pool.end();
try {
  const t0 = now();
  await seed(server);
  console.log(`seeded ${receipts} receipts over 2025 and ${recent} this year (three lines each) in ${((now() - t0) / 1000).toFixed(1)} s`);
  // Timed against a settled database, as a restaurant's is: fresh statistics and
  // the seeded pages written out (at most two minutes).
  const t1 = now();
  await server.sql('ANALYZE TABLE receipt, receipt_item, purchase');
  for (let i = 0; i < 120; i++) {
    const [{ Value: dirty }] = await server.sql("SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_pages_dirty'");
    if (Number(dirty) < 1000) break;
    await new Promise((r) => setTimeout(r, 1000));
  }
  console.log(`settled in ${((now() - t1) / 1000).toFixed(1)} s`);
  const admin = client(server);
  await admin.login('admin', 'admin-test-pass');

  const day = 'start_date=2025-06-15&end_date=2025-06-15';
  const month = 'start_date=2025-06-01&end_date=2025-06-30';
  const [{ id: categoryId }] = await server.sql("SELECT id FROM category WHERE name = 'Bench'");
  const requests = [
    ['dashboard', '/Qormel/Dashboard/dashboard'],
    ['top products, category', `/get_top_products/${categoryId}`],
    ['sales, a day', `/reports/sales?${day}`],
    ['sales, a month', `/reports/sales?${month}`],
    ['sales, everything', '/reports/sales'],
    ['sales, last page', `/reports/sales?page=${Math.ceil((receipts + recent) / 50)}`],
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
  if (values.keep) console.log(`kept database ${server.dbName}`);
}
