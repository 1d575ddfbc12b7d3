// Small catalogue and table fixtures for the point-of-sale tests, written
// straight into the test database.

/** A supplier and a category to hang products on. */
export async function seedCatalogue(server, tag = 'main') {
  const supplier = await server.sql('INSERT INTO supplier (name, created_at) VALUES (?, NOW())', [`Supplier ${tag}`]);
  const category = await server.sql('INSERT INTO category (name, created_at) VALUES (?, NOW())', [`Category ${tag}`]);
  return { supplierId: supplier.insertId, categoryId: category.insertId };
}

let codeSeq = 0;

/**
 * A product; returns its id.
 * fields: name, price (selling), stock, type ('each' | 'kit' | anything, null for none),
 * tax (bool), ingredient (bool), categoryId.
 */
export async function addProduct(server, catalogue, fields) {
  const {
    name, price = 10, stock = 0, type = 'each', tax = false, ingredient = false,
    categoryId = catalogue.categoryId,
  } = fields;
  const res = await server.sql(
    `INSERT INTO product (code, name, category_id, supplier_id, cost_price, selling_price, has_tax,
       is_ingredient, product_type, stock_quantity, min_stock, unit, created_at)
     VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, ?, 5, NULL, NOW())`,
    [`P${++codeSeq}-${Date.now()}`, name, categoryId, catalogue.supplierId, price, tax ? 1 : 0,
      ingredient ? 1 : 0, type, stock]);
  return res.insertId;
}

/** Deletes a product while its cart lines stay, as the foreign key would not allow. */
export async function removeProductKeepingLines(server, productId) {
  const conn = await server.db.pool.getConnection();
  try {
    await conn.query('SET FOREIGN_KEY_CHECKS = 0');
    await conn.query('DELETE FROM product WHERE id = ?', [productId]);
  } finally {
    await conn.query('SET FOREIGN_KEY_CHECKS = 1');
    conn.release();
  }
}

export async function addRecipeLine(server, productId, ingredientId, quantity) {
  await server.sql('INSERT INTO product_ingredient (product_id, ingredient_id, quantity) VALUES (?, ?, ?)',
    [productId, ingredientId, quantity]);
}

export async function addTables(server, numbers) {
  for (const n of numbers) {
    await server.sql("INSERT INTO `table` (number, status, created_at) VALUES (?, 'available', NOW())", [String(n)]);
  }
}

export async function stockOf(server, productId) {
  const [row] = await server.sql('SELECT stock_quantity AS s FROM product WHERE id = ?', [productId]);
  return row.s;
}

export async function cartLines(server, table) {
  return server.sql(
    'SELECT product_id, quantity, price FROM cart_item WHERE table_number = ? ORDER BY id', [table]);
}

/** A signed-in client; admin unless another user is named. */
export async function signedIn(makeClient, server, username = 'admin', password = 'admin-test-pass') {
  const c = makeClient(server);
  const res = await c.login(username, password);
  if (res.status !== 302) throw new Error(`sign-in of ${username} answered ${res.status}`);
  return c;
}

/** A second user holding only the given flags, created through the user administration. */
export async function userWithFlags(makeClient, server, admin, username, flags) {
  const permissions = Object.fromEntries(flags.map((f) => [f, true]));
  const res = await admin.postJson('/users', { username, password: 'pw-' + username, permissions });
  if (res.status !== 200) throw new Error(`creating ${username}: ${res.status} ${res.text}`);
  return signedIn(makeClient, server, username, 'pw-' + username);
}

/** Grants flags to an existing user (admin starts without the discount flag); the next sign-in carries them. */
export async function grantFlags(server, username, flags) {
  const sets = flags.map((f) => {
    if (!/^can_[a-z_]+$/.test(f)) throw new Error(`not a flag: ${f}`);
    return `${f} = 1`;
  }).join(', ');
  await server.sql(`UPDATE user_permission SET ${sets} WHERE user_id = (SELECT id FROM \`user\` WHERE username = ?)`,
    [username]);
}

let receiptSeq = 0;

/**
 * A receipt with its lines, written straight into the database; returns { id, orderCode }.
 * fields: orderCode (default a unique "T..." code), table, userId (default admin's), subtotal,
 * discount, total, status, cancelledAmount (undefined leaves the column default), createdAt
 * (SQL text, default NOW()), statust, serviceType, items: [{ name, quantity, price, status }].
 */
export async function addReceipt(server, fields = {}) {
  const {
    orderCode = `T${String(++receiptSeq).padStart(6, '0')}`, table = 1, userId, subtotal = 0, discount = 0,
    total = 0, status = 'completed', cancelledAmount, createdAt, statust = 'active', serviceType = 'table',
    items = [],
  } = fields;
  const uid = userId ?? (await server.sql("SELECT id FROM `user` WHERE username = 'admin'"))[0].id;
  const cols = ['order_code', 'table_number', 'user_id', 'subtotal', 'discount', 'total', 'status', 'statust',
    'service_type'];
  const values = [orderCode, table, uid, subtotal, discount, total, status, statust, serviceType];
  if (cancelledAmount !== undefined) { cols.push('cancelled_amount'); values.push(cancelledAmount); }
  const res = await server.sql(
    `INSERT INTO receipt (${cols.join(', ')}, created_at) VALUES (${cols.map(() => '?').join(', ')}, ${
      createdAt === undefined ? 'NOW()' : '?'})`,
    createdAt === undefined ? values : [...values, createdAt]);
  for (const item of items) {
    await server.sql(
      'INSERT INTO receipt_item (receipt_id, product_name, quantity, price, status) VALUES (?, ?, ?, ?, ?)',
      [res.insertId, item.name, item.quantity, item.price, item.status ?? 'completed']);
  }
  return { id: res.insertId, orderCode };
}

/** The text of the element with that id in a rendered page (tags inside are dropped). */
export function textById(html, id) {
  const m = html.match(new RegExp(`id="${id}"[^>]*>([\\s\\S]*?)</`));
  return m ? m[1].replace(/<[^>]*>/g, '').trim() : undefined;
}

/** An attribute of the element with that id. */
export function attrById(html, id, attr) {
  const m = html.match(new RegExp(`<[^>]*id="${id}"[^>]*>`));
  const a = m && m[0].match(new RegExp(`${attr}="([^"]*)"`));
  return a ? a[1] : undefined;
}

/** The flashed messages of a page as [category, message] pairs. */
export function flashesOf(html) {
  return [...html.matchAll(/class="alert [^"]* flash"[^>]*data-category="([^"]*)">([^<]*)</g)].map((m) => [m[1], m[2]]);
}

let discountedSeq = 0;

/**
 * The receipt of the corrections' worked figures: subtotal 200, discount 50 (a quarter), total 178
 * (tax 28), cancelled_amount 0, line A 40 x 2 and line B 40 x 3, each of its own "each" product with
 * a stock of 10. Returns { id, orderCode, a, b (the product ids), A, B (the line ids) }.
 */
export async function addDiscountedReceipt(server, catalogue, names) {
  const n = ++discountedSeq;
  const [nameA, nameB] = names ?? [`A${n}`, `B${n}`];
  const a = await addProduct(server, catalogue, { name: nameA, price: 40, stock: 10 });
  const b = await addProduct(server, catalogue, { name: nameB, price: 40, stock: 10 });
  const r = await addReceipt(server, {
    subtotal: 200, discount: 50, total: 178, cancelledAmount: 0,
    items: [{ name: nameA, quantity: 2, price: 40 }, { name: nameB, quantity: 3, price: 40 }],
  });
  const [lineA, lineB] = await server.sql('SELECT id FROM receipt_item WHERE receipt_id = ? ORDER BY id', [r.id]);
  return { ...r, a, b, A: lineA.id, B: lineB.id };
}
