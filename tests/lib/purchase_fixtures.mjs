// Purchase invoices for the purchasing tests: saved through the server as the
// entry page saves them, or written straight into the database.
import { insertMany } from './harness.mjs';

/** A body for /save_purchase; lines: [{ id, quantity, price, name?, code? }]. */
export function invoiceBody(invoiceNumber, supplierId, lines, amounts = {}) {
  const subtotal = lines.reduce((s, l) => s + (Number(l.quantity) * Number(l.price) || 0), 0);
  return {
    invoice_number: invoiceNumber,
    supplier_id: supplierId,
    subtotal,
    tax: 0,
    total: subtotal,
    ...amounts,
    products: lines.map((l) => ({ name: l.name ?? `line ${l.id}`, code: l.code ?? `C${l.id}`, ...l })),
  };
}

export async function savePurchase(c, invoiceNumber, supplierId, lines, amounts) {
  const res = await c.postJson('/save_purchase', invoiceBody(invoiceNumber, supplierId, lines, amounts));
  if (res.status !== 200 || !res.json().success) throw new Error(`saving ${invoiceNumber}: ${res.status} ${res.text}`);
}

/**
 * A purchase written straight into the database; returns its id.
 * fields: date (SQL text), subtotal, discount, tax, total, status, supplierId, items: [{ name, quantity, price }].
 */
export async function insertPurchase(server, invoiceNumber, fields) {
  const {
    supplierId, date = '2024-03-10 12:00:00', subtotal = 0, discount = 0, tax = 0, total = 0, status = 'completed',
    items = [],
  } = fields;
  const [admin] = await server.sql("SELECT id FROM `user` WHERE username = 'admin'");
  const res = await server.sql(
    `INSERT INTO purchase (invoice_number, supplier_id, user_id, date, subtotal, discount, tax, total, status, created_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP())`,
    [invoiceNumber, supplierId, admin.id, date, subtotal, discount, tax, total, status]);
  for (const item of items) {
    await server.sql('INSERT INTO purchase_item (purchase_id, product_name, quantity, price) VALUES (?, ?, ?, ?)',
      [res.insertId, item.name, item.quantity, item.price]);
  }
  return res.insertId;
}

export async function purchaseRow(server, invoiceNumber) {
  const [row] = await server.sql(
    'SELECT id, subtotal, discount, tax, total, status, date, created_at FROM purchase WHERE invoice_number = ?',
    [invoiceNumber]);
  return row;
}

export async function purchaseLines(server, invoiceNumber) {
  return server.sql(
    `SELECT i.id, i.product_name, i.quantity, i.price FROM purchase_item i JOIN purchase p ON p.id = i.purchase_id
     WHERE p.invoice_number = ? ORDER BY i.id`, [invoiceNumber]);
}

const pad = (n, w = 2) => String(n).padStart(w, '0');
// "YYYY-MM-DD HH:MM:SS" of `i` of `count` steps spread evenly over 2022 to 2024.
function stampOfStep(i, count) {
  const from = Date.UTC(2022, 0, 1);
  const d = new Date(from + Math.floor((i / count) * (Date.UTC(2025, 0, 1) - from)));
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
    `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}

/**
 * Years of purchase invoices written straight into the database, in batches: `count`
 * invoices "INV-<n>" of `supplierId` by the admin, dated evenly over 2022 to 2024 (each
 * date its own), one in ten cancelled and one in seven partially modified.
 */
export async function seedPurchases(server, count, { supplierId }) {
  const [admin] = await server.sql("SELECT id FROM `user` WHERE username = 'admin'");
  const rows = Array.from({ length: count }, (_, i) => {
    const total = 100 + (i % 4000) + 0.25;
    const status = i % 10 === 0 ? 'cancelled' : i % 7 === 0 ? 'partially_modified' : 'completed';
    return [`INV-${pad(i, 6)}`, supplierId, admin.id, stampOfStep(i, count), total, 0, 0, total, status,
      stampOfStep(i, count)];
  });
  await insertMany(server, `INSERT INTO purchase (invoice_number, supplier_id, user_id, date, subtotal, discount, tax,
    total, status, created_at)`, rows, 2000);
}

/** `count` write-offs of `productId` by the admin written straight into the database, spread over 2022 to 2024. */
export async function seedWriteOffs(server, count, { productId }) {
  const [admin] = await server.sql("SELECT id FROM `user` WHERE username = 'admin'");
  const rows = Array.from({ length: count }, (_, i) => [productId, admin.id, 1.5, `Broken in storage ${i}`,
    stampOfStep(i, count)]);
  await insertMany(server, 'INSERT INTO damaged_product (product_id, user_id, quantity, reason, created_at)', rows, 2000);
}
