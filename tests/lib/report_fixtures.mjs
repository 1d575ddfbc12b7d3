// One set of sales, returns, products and purchases for the report tests,
// written straight into the database with the states and amounts that the
// checkout, correction and purchase routes write.
//
// The day under study is 2026-03-10. Receipts touch both of its midnights
// (23:59:59 the day before, 00:00:00 at its start, 00:00:00 and 00:00:01 after
// it); admin, sara and omar sold; there are cancelled, partly cancelled and
// modified lines, a counter sale, a receipt without status, and two products
// named "Burger". A batch of 55 small receipts on 2025-01-05 exercises paging.
import { addReceipt } from './pos_fixtures.mjs';

export const DAY = '2026-03-10';
export const NEXT_DAY = '2026-03-11';
export const PAGING_DAY = '2025-01-05';

async function addUser(server, username) {
  const res = await server.sql('INSERT INTO `user` (username, password, created_at) VALUES (?, ?, NOW())',
    [username, 'not-a-usable-hash']);
  return res.insertId;
}

async function product(server, ids, fields) {
  const { code, name, price = 10, stock = 0, type = 'each', unit = null, ingredient = false } = fields;
  const res = await server.sql(
    `INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, has_tax, is_ingredient,
       product_type, stock_quantity, min_stock, unit, created_at)
     VALUES (?, ?, ?, ?, 1, ?, 0, ?, ?, ?, 5, ?, NOW())`,
    [code, name, ids.categoryId, ids.idleSupplierId, price, ingredient ? 1 : 0, type, stock, unit]);
  return res.insertId;
}

async function recipe(server, productId, ingredientId, quantity) {
  await server.sql('INSERT INTO product_ingredient (product_id, ingredient_id, quantity) VALUES (?, ?, ?)',
    [productId, ingredientId, quantity]);
}

async function purchase(server, ids, { invoice, supplierId, date, total, status = 'completed' }) {
  await server.sql(
    `INSERT INTO purchase (invoice_number, supplier_id, user_id, date, subtotal, discount, tax, total, status, created_at)
     VALUES (?, ?, ?, ?, ?, 0, 0, ?, ?, NOW())`,
    [invoice, supplierId, ids.admin, date, total, total, status]);
}

/** Seeds everything; resolves to the ids the tests need. */
export async function seedReports(server) {
  const ids = {};
  [{ id: ids.admin }] = await server.sql("SELECT id FROM `user` WHERE username = 'admin'");
  ids.sara = await addUser(server, 'sara');
  ids.omar = await addUser(server, 'omar');

  const supplier = async (name) =>
    (await server.sql('INSERT INTO supplier (name, created_at) VALUES (?, NOW())', [name])).insertId;
  ids.idleSupplierId = await supplier('Idle Supplier');
  ids.farmA = await supplier('Fresh Farm');
  ids.farmB = await supplier('Fresh Farm');
  ids.dairy = await supplier('Dairy Co');
  ids.categoryId = (await server.sql("INSERT INTO category (name, created_at) VALUES ('Food', NOW())")).insertId;

  // Catalogue: two products share the name "Burger"; the first one's code and price count.
  ids.burger1 = await product(server, ids, { code: 'B1', name: 'Burger', price: 50, stock: 7 });
  ids.burger2 = await product(server, ids, { code: 'B2', name: 'Burger', price: 55, stock: 3 });
  ids.tea = await product(server, ids, { code: 'T1', name: 'Tea', price: 12, stock: -2 });
  ids.cake = await product(server, ids, { code: 'C1', name: 'Cake', price: 0, stock: null });
  const bun = await product(server, ids, { code: 'I-BUN', name: 'Bun', stock: 10, ingredient: true });
  const patty = await product(server, ids, { code: 'I-PAT', name: 'Patty', stock: 3, ingredient: true });
  const sauce = await product(server, ids, { code: 'I-SAU', name: 'Sauce', stock: null, ingredient: true });
  const spoiled = await product(server, ids, { code: 'I-SPO', name: 'Spoiled', stock: -5, ingredient: true });
  const kit = (code, stock = 0, unit = 'Kit') => product(server, ids, { code, name: code, type: 'kit', unit, stock });
  ids.kits = {
    combo: await kit('K-COMBO'), // bun 2, patty 1: 10/2 = 5, 3/1 = 3 -> 3
    slider: await kit('K-SLIDER'), // bun 3: 3.33 -> 3
    bare: await kit('K-BARE', 4), // no recipe: its own stock
    zero: await kit('K-ZERO', 9), // only a zero line -> 0
    negative: await kit('K-NEG', 9), // spoiled stock -> 0
    unstocked: await kit('K-NULL', 9), // an ingredient without stock -> 0
    each: await kit('K-EACH', 6, 'Each'), // a kit that is not counted as one: own stock
  };
  await recipe(server, ids.kits.combo, bun, 2);
  await recipe(server, ids.kits.combo, patty, 1);
  await recipe(server, ids.kits.slider, bun, 3);
  await recipe(server, ids.kits.zero, bun, 0);
  await recipe(server, ids.kits.negative, spoiled, 1);
  await recipe(server, ids.kits.negative, bun, 1);
  await recipe(server, ids.kits.unstocked, sauce, 1);
  await recipe(server, ids.kits.each, bun, 1);

  // Sales around 2026-03-10.
  await addReceipt(server, {
    orderCode: 'ZV000001', userId: ids.admin, table: 1, createdAt: '2026-03-09 23:59:59',
    subtotal: 100, discount: 0, total: 114, cancelledAmount: 0,
    items: [{ name: 'Burger', quantity: 2, price: 50 }],
  });
  // Discount 25 %: the cancelled Tea line booked 50 less its discount share.
  await addReceipt(server, {
    orderCode: 'ZV000002', userId: ids.sara, table: 2, createdAt: '2026-03-10 00:00:00',
    subtotal: 200, discount: 50, total: 178, status: 'partially_cancelled', cancelledAmount: 37.5,
    items: [
      { name: 'Burger', quantity: 2, price: 50 },
      { name: 'Tea', quantity: 5, price: 10, status: 'cancelled' },
      { name: 'Cake', quantity: 1, price: 50 },
    ],
  });
  // A counter sale, one Tea of three given back (the line keeps 2).
  await addReceipt(server, {
    orderCode: 'ZV000003', userId: ids.sara, table: 0, serviceType: 'american', createdAt: '2026-03-10 13:30:00',
    subtotal: 30, discount: 0, total: 34.2, status: 'partially_cancelled', cancelledAmount: 10,
    items: [{ name: 'Tea', quantity: 2, price: 10, status: 'modified' }],
  });
  await addReceipt(server, {
    orderCode: 'ZV000004', userId: ids.omar, table: 4, createdAt: '2026-03-10 20:00:00',
    subtotal: 60, discount: 6, total: 62.4, status: 'cancelled', cancelledAmount: 54,
    items: [
      { name: 'Juice', quantity: 2, price: 15, status: 'cancelled' },
      { name: 'Tea', quantity: 3, price: 10, status: 'cancelled' },
    ],
  });
  // Exactly midnight after the day: inside the sales report's end bound only.
  await addReceipt(server, {
    orderCode: 'ZV000005', userId: ids.omar, table: 5, createdAt: '2026-03-11 00:00:00',
    subtotal: 90, discount: 0, total: 90, status: 'partially_cancelled', cancelledAmount: 50,
    items: [{ name: 'Tea', quantity: 4, price: 10 }, { name: 'Cake', quantity: 1, price: 50, status: 'cancelled' }],
  });
  await addReceipt(server, {
    orderCode: 'ZV000006', userId: ids.admin, table: 6, createdAt: '2026-03-11 00:00:01',
    subtotal: 10, discount: 0, total: 10, cancelledAmount: 0,
    items: [{ name: 'Mystery', quantity: 1, price: 10 }],
  });
  const noStatus = await addReceipt(server, {
    orderCode: 'ZV000007', userId: ids.sara, table: 7, createdAt: '2026-03-10 09:00:00',
    subtotal: 20, discount: 0, total: 20, cancelledAmount: null,
    items: [{ name: 'Tea', quantity: 2, price: 10 }],
  });
  await server.sql('UPDATE receipt SET status = NULL WHERE id = ?', [noStatus.id]);

  // Paging: 55 receipts a second apart, the first 25 wholly cancelled.
  for (let i = 0; i < 55; i++) {
    const cancelled = i < 25;
    await addReceipt(server, {
      orderCode: `PG${String(i).padStart(4, '0')}`, userId: ids.admin, table: 9,
      createdAt: `${PAGING_DAY} 10:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}`,
      subtotal: 10, discount: 0, total: 10, status: cancelled ? 'cancelled' : 'completed',
      cancelledAmount: cancelled ? 10 : 0,
      items: [{ name: 'Water', quantity: 1, price: 10, status: cancelled ? 'cancelled' : 'completed' }],
    });
  }

  // Purchases around the day.
  await purchase(server, ids, { invoice: 'INV-1', supplierId: ids.farmA, date: '2026-03-10 08:00:00', total: 100 });
  await purchase(server, ids, {
    invoice: 'INV-2', supplierId: ids.farmB, date: '2026-03-10 23:59:59', total: 50, status: 'partially_modified',
  });
  await purchase(server, ids, { invoice: 'INV-3', supplierId: ids.farmA, date: '2026-03-11 00:00:00', total: 70 });
  await purchase(server, ids, {
    invoice: 'INV-4', supplierId: ids.dairy, date: '2026-03-10 12:00:00', total: 40, status: 'cancelled',
  });
  await purchase(server, ids, { invoice: 'INV-5', supplierId: ids.dairy, date: '2026-03-09 12:00:00', total: 25 });
  return ids;
}

function unescapeHtml(text) {
  return text.replace(/&(quot|#39|#x27|lt|gt|amp);/g, (_, e) =>
    ({ quot: '"', '#39': "'", '#x27': "'", lt: '<', gt: '>', amp: '&' })[e]);
}

/** The figures a report page carries in its data-figures attribute. */
export function figuresOf(html) {
  const m = html.match(/data-figures="([^"]*)"/);
  if (!m) throw new Error(`no figures in the page: ${html.slice(0, 300)}`);
  return JSON.parse(unescapeHtml(m[1]));
}
