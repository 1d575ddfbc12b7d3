// Years of sales for the report and export benchmarks and the tests of long answers,
// written in batches straight into the database: 40 products, 5 sellers, suppliers,
// and receipts spread evenly over a span, three lines each (one receipt in twenty and
// one line in twenty cancelled, a cancelled line ten minutes after its sale).
//
//   import { seedSales } from '../tests/lib/sales_fixtures.mjs';
//   await seedSales(server, 100000);          // 100,000 receipts over 2025
import { insertMany } from './harness.mjs';

const pad = (n, w = 2) => String(n).padStart(w, '0');

export { insertMany };

// Date-times as the server reads them: UTC texts, or the local time the
// dashboard's "today" follows.
export const utcStamp = (ms) => {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
};
export const localStamp = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
};

export const YEAR_2025 = { from: Date.UTC(2025, 0, 1), to: Date.UTC(2026, 0, 1) };

// The admin and four cashiers, one category, `suppliers` suppliers and the 40
// dishes (of the first supplier) that the receipts name.
export async function seedSellersAndDishes(server, { suppliers: supplierCount = 1 } = {}) {
  const [{ id: adminId }] = await server.sql("SELECT id FROM `user` WHERE username = 'admin'");
  const users = [adminId];
  for (let i = 1; i < 5; i++) {
    users.push((await server.sql('INSERT INTO `user` (username, password) VALUES (?, ?)', [`cashier${i}`, 'x'])).insertId);
  }
  const category = (await server.sql("INSERT INTO category (name) VALUES ('Bench')")).insertId;
  const suppliers = [];
  for (let i = 0; i < supplierCount; i++) {
    suppliers.push((await server.sql('INSERT INTO supplier (name) VALUES (?)', [`Supplier ${i}`])).insertId);
  }
  const names = Array.from({ length: 40 }, (_, i) => `Dish ${i}`);
  await insertMany(server,
    'INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, product_type, stock_quantity)',
    names.map((name, i) => [`D${i}`, name, category, suppliers[0], 5, 10 + i, 'each', 100]));
  return { adminId, users, suppliers, names };
}

// `count` receipts with ids from `firstId`, evenly from `from` to `to` (ms),
// three lines each; a few chunks at once over the pool.
export async function seedReceipts(server, { firstId, count, prefix, from, to, stamp, users, names }) {
  const BATCH = 5000;
  const chunk = async (first) => {
    const receiptRows = [];
    const lineRows = [];
    for (let i = first; i < Math.min(count, first + BATCH); i++) {
      const id = firstId + i;
      const cancelled = i % 20 === 0;
      const at = from + Math.floor((i / count) * (to - from));
      receiptRows.push([id, `${prefix}${pad(i, 7)}`, i % 12, users[i % users.length], 60, 6, 61.56,
        cancelled ? 'cancelled' : 'completed', cancelled ? 54 : 0, stamp(at), 'ended', 'table']);
      for (let j = 0; j < 3; j++) {
        const lineCancelled = (i + j) % 20 === 0;
        lineRows.push([id, names[(i + j * 7) % names.length], 2, 10, lineCancelled ? 'cancelled' : 'completed',
          lineCancelled ? stamp(Math.min(to, at + 600_000)) : null]);
      }
    }
    await insertMany(server, `INSERT INTO receipt (id, order_code, table_number, user_id, subtotal, discount, total,
      status, cancelled_amount, created_at, statust, service_type)`, receiptRows, BATCH);
    await insertMany(server,
      'INSERT INTO receipt_item (receipt_id, product_name, quantity, price, status, cancelled_at)', lineRows, BATCH * 3);
  };
  const starts = [];
  for (let first = 0; first < count; first += BATCH) starts.push(first);
  const PARALLEL = 4;
  for (let k = 0; k < starts.length; k += PARALLEL) await Promise.all(starts.slice(k, k + PARALLEL).map(chunk));
}

// The export benchmarks' year: `receipts` receipts over 2025 on a fresh database.
export async function seedSales(server, receipts) {
  const { users, names } = await seedSellersAndDishes(server);
  await seedReceipts(server, { firstId: 1, count: receipts, prefix: 'R', ...YEAR_2025, stamp: utcStamp, users, names });
}
