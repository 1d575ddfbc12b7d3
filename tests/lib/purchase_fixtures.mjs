// Purchase invoices for the purchasing tests: saved through the server as the
// entry page saves them, or written straight into the database.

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
