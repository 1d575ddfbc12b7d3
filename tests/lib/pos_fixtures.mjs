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
