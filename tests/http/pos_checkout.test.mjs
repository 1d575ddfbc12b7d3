// Table checkout: the stored receipt, its figures and lines, the order code,
// the discount rules and the refusals.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer, waitUntil } from '../lib/harness.mjs';
import { addProduct, cartLines, grantFlags, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';

let server;
let admin;
let cat;
let adminId;
let nextTable = 100;

before(async () => {
  server = await startServer();
  await grantFlags(server, 'admin', ['can_apply_discounts']); // these sales give discounts
  admin = await signedIn(client, server);
  cat = await seedCatalogue(server);
  [{ id: adminId }] = await server.sql("SELECT id FROM `user` WHERE username = 'admin'");
});
after(() => server?.stop());

/** A fresh table holding the given lines; returns its number. */
async function tableWith(lines) {
  const table = nextTable++;
  const res = await admin.postJson(`/save_cart/${table}`, { cart: lines });
  assert.equal(res.status, 200, res.text);
  return table;
}

const checkout = (table, body) => body === undefined
  ? admin.request('POST', `/checkout/${table}`)
  : admin.postJson(`/checkout/${table}`, body);

async function receiptOf(url) {
  const code = url.split('/').pop();
  const [receipt] = await server.sql('SELECT * FROM receipt WHERE order_code = ?', [code]);
  const items = await server.sql(
    'SELECT product_name, quantity, price, status, cancelled_at FROM receipt_item WHERE receipt_id = ? ORDER BY id',
    [receipt.id]);
  return { receipt, items };
}

describe('checkout', () => {
  let mint;
  before(async () => {
    await addProduct(server, cat, { name: 'Grill', price: 50, stock: 1000, tax: true });
    await addProduct(server, cat, { name: 'Salad', price: 25, stock: 1000 });
    await addProduct(server, cat, { name: 'Pasta', price: 26.75, stock: 1000 });
    mint = await addProduct(server, cat, { name: 'Mint', price: 0.1, stock: 1000 });
    await addProduct(server, cat, { name: 'Wrap', price: 12.5, stock: 1000 });
  });

  test('two lines with 20 %: tax on the undiscounted taxed line; one receipt; the cart is emptied', async () => {
    const table = await tableWith([{ product_name: 'Grill', quantity: 2 }, { product_name: 'Salad', quantity: 1 }]);
    const res = await checkout(table, { discount_percent: 20 });
    assert.equal(res.status, 200);
    const body = res.json();
    assert.deepEqual(Object.keys(body), ['success', 'redirect_url', 'revision']);
    assert.equal(body.success, true);
    assert.match(body.redirect_url, /^\/receipt_details\/ZV\d{6}$/);

    const { receipt, items } = await receiptOf(body.redirect_url);
    assert.equal(receipt.table_number, table);
    assert.equal(receipt.user_id, adminId);
    assert.equal(receipt.subtotal, 125.0);
    assert.equal(receipt.discount, 25.0);
    assert.equal(receipt.total, 114.0); // 125 - 25 + 0.14 * 100
    assert.equal(receipt.service_type, 'table');
    assert.equal(receipt.status, 'completed');
    assert.equal(receipt.statust, 'active');
    assert.equal(receipt.cancelled_amount, 0);
    assert.deepEqual(items, [
      { product_name: 'Grill', quantity: 2, price: 50, status: 'completed', cancelled_at: null },
      { product_name: 'Salad', quantity: 1, price: 25, status: 'completed', cancelled_at: null },
    ]);
    assert.deepEqual(await cartLines(server, table), []);

    // The stamp is the server's local time.
    const [{ drift }] = await server.sql(
      'SELECT ABS(TIMESTAMPDIFF(SECOND, created_at, NOW())) AS drift FROM receipt WHERE id = ?', [receipt.id]);
    assert.ok(drift < 60, `created_at is ${drift} s away from local time`);

    const again = await checkout(table, { discount_percent: 20 });
    assert.equal(again.status, 400);
    assert.deepEqual(again.json(), { error: 'Cart is empty' });
  });

  test('the stored figures are whole cents: the tie of the discount goes up, the total is subtotal - discount + tax', async () => {
    const table = await tableWith([{ product_name: 'Pasta', quantity: 1 }]);
    const { receipt } = await receiptOf((await checkout(table, { discount_percent: 10 })).json().redirect_url);
    assert.equal(receipt.subtotal, 26.75);
    assert.equal(receipt.discount, 2.68);
    assert.equal(receipt.total, 24.07);
  });

  test('ten lines of 0.10 sum to exactly 1.0', async () => {
    const table = nextTable++;
    for (let i = 0; i < 10; i++) {
      await server.sql('INSERT INTO cart_item (table_number, product_id, quantity, price) VALUES (?, ?, 1, 0.1)',
        [table, mint]);
    }
    const { receipt, items } = await receiptOf((await checkout(table)).json().redirect_url);
    assert.equal(receipt.subtotal, 1.0);
    assert.equal(items.length, 10);
  });

  test('discount_percent: what counts as no discount, as a number, and what is refused', async () => {
    const cases = [
      ['absent', {}, 200, 0],
      ['no body at all', undefined, 200, 0],
      ['null body', null, 200, 0],
      ['zero', { discount_percent: 0 }, 200, 0],
      ['negative', { discount_percent: -15 }, 200, 0],
      ['not-a-number text', { discount_percent: 'nan' }, 200, 0],
      ['a number in text', { discount_percent: ' 1_5 ' }, 200, 3.75],
      ['true', { discount_percent: true }, 200, 0.25],
      ['exactly 100', { discount_percent: 100 }, 200, 25],
      ['above 100', { discount_percent: 150 }, 400, 'Invalid discount'],
      ['infinite', { discount_percent: 'Infinity' }, 400, 'Invalid discount'],
      ['minus infinite', { discount_percent: '-inf' }, 400, 'Invalid discount'],
      ['null', { discount_percent: null }, 400, 'discount_percent must be a number or a number in text, not null'],
      ['other text', { discount_percent: 'ten' }, 400, 'discount_percent is not a number: "ten"'],
      ['a list', [1], 400, 'The request body is not a JSON object'],
      ['a revision that is no whole number', { revision: '3' }, 400, 'revision must be a whole number'],
    ];
    for (const [name, body, status, expected] of cases) {
      const table = await tableWith([{ product_name: 'Salad', quantity: 1 }]);
      const res = await checkout(table, body);
      assert.equal(res.status, status, `${name}: ${res.text}`);
      if (status === 200) {
        const { receipt } = await receiptOf(res.json().redirect_url);
        assert.equal(receipt.discount, expected, name);
        assert.equal(receipt.total, 25 - expected, name);
      } else {
        if (expected) assert.deepEqual(res.json(), { error: expected }, name);
        else assert.ok(res.json().error, name);
        assert.equal((await cartLines(server, table)).length, 1, `${name}: the cart stays`);
      }
    }
    // The body is read before the cart: a broken discount on an empty table is refused, not "Cart is empty".
    assert.deepEqual((await checkout(nextTable++, { discount_percent: null })).json(),
      { error: 'discount_percent must be a number or a number in text, not null' });
    assert.equal((await checkout(nextTable++, { discount_percent: 150 })).status, 400);
  });

  test('receipt lines keep the unit price of the cart and the name of the product at checkout', async () => {
    const table = await tableWith([{ product_name: 'Wrap', quantity: 3 }]);
    await server.sql("UPDATE product SET name = 'Wrap XL', selling_price = 99 WHERE name = 'Wrap'");
    const { receipt, items } = await receiptOf((await checkout(table)).json().redirect_url);
    assert.deepEqual(items.map((i) => [i.product_name, i.quantity, i.price]), [['Wrap XL', 3, 12.5]]);
    assert.equal(receipt.subtotal, 37.5);
  });

  test('checkout needs the table-service flag', async () => {
    const table = await tableWith([{ product_name: 'Salad', quantity: 1 }]);
    const clerk = await userWithFlags(client, server, admin, 'viewer', ['can_view_reports']);
    const res = await clerk.postJson(`/checkout/${table}`, {});
    assert.equal(res.status, 403);
    assert.deepEqual(res.json(), { error: 'Access denied' });
    assert.equal((await cartLines(server, table)).length, 1);
  });
});

describe("a table's revision", () => {
  const revisionOf = async (table) => (await admin.get(`/get_cart_items/${table}`)).json().revision;

  test('every change of its lines or status raises it; a refused save, a save that changes nothing and ending the receipt do not', async () => {
    await grantFlags(server, 'admin', ['can_cancel_orders']);
    const table = nextTable++;
    const [{ id: salad }] = await server.sql("SELECT id FROM product WHERE name = 'Salad'");
    const broth = await addProduct(server, cat, { name: 'Broth', price: 9, stock: 1000 });
    const save = (cart) => () => admin.postJson(`/save_cart/${table}`, { cart });
    const steps = [
      ['a table never changed', null, 0],
      ['a save that stores lines', save([{ product_name: 'Salad', quantity: 3 }, { product_name: 'Broth', quantity: 1 }]), 1],
      ['a refused save', save([{ product_name: 'No such dish', quantity: 1 }]), 1],
      ['a save of nothing', save([]), 1],
      ['a line posted with nothing added', save([{ product_name: 'Salad', quantity: 3, seen_quantity: 3 }]), 1],
      ['a replacing line at the stored quantity', save([{ product_name: 'Salad', quantity: 3 }]), 1],
      ['both kinds at once', save([{ product_name: 'Broth', quantity: 1 }, { product_name: 'Salad', quantity: 5, seen_quantity: 5 }]), 1],
      ['a line at the stored quantity whose price changed since', async () => {
        await server.sql('UPDATE product SET selling_price = 11 WHERE id = ?', [broth]);
        await save([{ product_name: 'Broth', quantity: 1, seen_quantity: 1 }])();
      }, 2],
      ['a manager\'s removal', () => admin.postJson('/delete_saved_product', {
        product_id: salad, table_number: table, quantity: 1, manager_username: 'admin', manager_password: 'admin-test-pass',
      }), 3],
      ['a checkout', () => admin.postJson(`/checkout/${table}`, {}), 4],
      ['ending its receipt', async () => {
        const [{ order_code: code }] = await server.sql(
          'SELECT order_code FROM receipt WHERE table_number = ? ORDER BY id DESC LIMIT 1', [table]);
        assert.equal((await admin.postJson(`/end_table/${table}/${code}`, {})).status, 200);
      }, 4],
    ];
    for (const [name, send, revision] of steps) {
      if (send) await send();
      assert.equal(await revisionOf(table), revision, name);
    }
    assert.deepEqual((await cartLines(server, table)), [], 'checked out');
  });

  test("a save answers the table as stored after it, and a save sent again answers the table as it is now", async () => {
    const table = nextTable++;
    const saveId = `again-${table}-0123456789`;
    const first = await admin.postJson(`/save_cart/${table}`, { cart: [{ product_name: 'Salad', quantity: 2 }], save_id: saveId });
    assert.equal(first.status, 200, first.text);
    const stored = await admin.get(`/get_cart_items/${table}`);
    assert.deepEqual(first.json(), { ...stored.json(), message: 'Cart saved successfully', status: 'occupied' });
    assert.deepEqual(first.json().cart.map((l) => [l.product_name, l.quantity, l.total]), [['Salad', 2, 50]]);
    assert.equal(first.json().revision, 1);

    // Another screen adds a line; the first save arrives again.
    await admin.postJson(`/save_cart/${table}`, { cart: [{ product_name: 'Grill', quantity: 1, seen_quantity: 0 }] });
    const again = await admin.postJson(`/save_cart/${table}`, { cart: [{ product_name: 'Salad', quantity: 2 }], save_id: saveId });
    assert.equal(again.status, 200, again.text);
    assert.deepEqual(again.json().cart.map((l) => [l.product_name, l.quantity]), [['Salad', 2], ['Grill', 1]]);
    assert.deepEqual([again.json().total, again.json().revision, again.json().status], [100, 2, 'occupied']);
  });

  test("the tables' state: every open table's lines and every table's revision, as each table's own read gives them", async () => {
    const open = await tableWith([{ product_name: 'Salad', quantity: 1 }, { product_name: 'Grill', quantity: 2 }]);
    const emptied = await tableWith([{ product_name: 'Salad', quantity: 1 }]);
    assert.equal((await checkout(emptied, {})).status, 200);
    const res = await admin.get('/get_tables_state');
    assert.equal(res.status, 200, res.text);
    const state = res.json();
    for (const table of [open, emptied]) {
      const own = (await admin.get(`/get_cart_items/${table}`)).json();
      assert.deepEqual(state.tables_cart[table] ?? [], own.cart.map(({ total, ...line }) => line), `lines of ${table}`);
      assert.equal(state.revisions[table], own.revision, `revision of ${table}`);
    }
    assert.equal(state.revisions[emptied], 2, 'a table checked out keeps its revision');
    assert.equal(state.tables_cart[nextTable], undefined, 'a table never used');
    assert.equal((await client(server).get('/get_tables_state')).status, 302, 'signed out');
  });

  test('a checkout bills only the state its page showed: another revision is answered 409 with the table as it is now', async () => {
    const table = await tableWith([{ product_name: 'Salad', quantity: 1 }]);
    const shown = await revisionOf(table);
    // Another screen adds a dish after this one's confirmation was built.
    assert.equal((await admin.postJson(`/save_cart/${table}`, {
      cart: [{ product_name: 'Salad', quantity: 2, seen_quantity: 1 }, { product_name: 'Grill', quantity: 1, seen_quantity: 0 }],
    })).status, 200);
    const stale = await checkout(table, { discount_percent: 0, revision: shown });
    assert.equal(stale.status, 409, stale.text);
    const now = stale.json();
    assert.equal(now.revision, shown + 1);
    assert.deepEqual(now.cart.map((l) => [l.product_name, l.quantity]), [['Salad', 2], ['Grill', 1]]);
    assert.equal(now.total, 100);
    assert.equal((await server.sql('SELECT COUNT(*) AS n FROM receipt WHERE table_number = ?', [table]))[0].n, 0);
    assert.equal((await cartLines(server, table)).length, 2, 'nothing billed, nothing taken off');

    const billed = await checkout(table, { discount_percent: 0, revision: now.revision });
    assert.equal(billed.status, 200, billed.text);
    assert.equal(billed.json().revision, now.revision + 1);
    const { receipt } = await receiptOf(billed.json().redirect_url);
    assert.equal(receipt.subtotal, 100);
    // A table checked out meanwhile: 409 with no lines, never "Cart is empty" billed twice.
    const again = await checkout(table, { revision: now.revision });
    assert.equal(again.status, 409);
    assert.deepEqual([again.json().cart, again.json().revision], [[], now.revision + 1]);
  });
});

describe('a database failure behind the generic message', () => {
  let broken;
  let waiter;
  let soup;
  before(async () => {
    broken = await startServer();
    waiter = await signedIn(client, broken);
    soup = await addProduct(broken, await seedCatalogue(broken), { name: 'Soup', price: 8, stock: 100 });
  });
  after(() => broken?.stop());

  test('save_cart, checkout and checkout_american answer it and print the cause', async () => {
    assert.equal((await waiter.postJson('/save_cart/7', { cart: [{ product_name: 'Soup', quantity: 1 }] })).status, 200);
    await broken.sql('RENAME TABLE receipt TO receipt_gone, cart_item TO cart_item_gone');
    const requests = [
      ['checkout', () => waiter.postJson('/checkout/7', {})],
      ['checkout_american', () => waiter.postJson('/checkout_american', {
        cart: [{ product_id: soup, product_name: 'Soup', quantity: 1, price: 8 }], subtotal: 8, discount_amount: 0,
        final_total: 8,
      })],
      ['save_cart', () => waiter.postJson('/save_cart/8', { cart: [{ product_name: 'Soup', quantity: 1 }] })],
    ];
    for (const [name, send] of requests) {
      const count = broken.output().length;
      const res = await send();
      assert.equal(res.status, 500, `${name}: ${res.text}`);
      assert.deepEqual(res.json(), { error: 'حدث خطأ في النظام. يرجى المحاولة مرة أخرى.' }, name);
      const since = () => broken.output().slice(count);
      await waitUntil(() => since().some((l) => /doesn't exist/.test(l)));
      assert.ok(since().some((l) => /(receipt|cart_item)' doesn't exist/.test(l)), `${name}: ${since().join('\n')}`);
    }
  });
});
