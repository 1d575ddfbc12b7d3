// A year of sales for the export benchmarks: 40 products, 5 sellers and the given
// number of receipts spread evenly over 2025, three lines each (one receipt and
// one line in twenty cancelled), written in batches straight into the database.
//
//   import { seedSales } from './seed_sales.mjs';
//   await seedSales(server, 100000);
const pad = (n, w = 2) => String(n).padStart(w, '0');

async function insertMany(server, head, rows, batch = 1000) {
  for (let i = 0; i < rows.length; i += batch) {
    const chunk = rows.slice(i, i + batch);
    await server.sql(`${head} VALUES ${chunk.map((r) => `(${r.map(() => '?').join(', ')})`).join(', ')}`, chunk.flat());
  }
}

export async function seedSales(server, receipts) {
  const [{ id: adminId }] = await server.sql("SELECT id FROM `user` WHERE username = 'admin'");
  const users = [adminId];
  for (let i = 1; i < 5; i++) {
    users.push((await server.sql('INSERT INTO `user` (username, password) VALUES (?, ?)', [`cashier${i}`, 'x'])).insertId);
  }
  const category = (await server.sql("INSERT INTO category (name) VALUES ('Bench')")).insertId;
  const supplier = (await server.sql("INSERT INTO supplier (name) VALUES ('Supplier')")).insertId;
  const names = Array.from({ length: 40 }, (_, i) => `Dish ${i}`);
  await insertMany(server,
    'INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, product_type, stock_quantity)',
    names.map((name, i) => [`D${i}`, name, category, supplier, 5, 10 + i, 'each', 100]));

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
}
