// Reading purchases: the list page and its JSON, the invoice page and its
// record, and where purchases meet the dashboard.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, flashesOf, seedCatalogue, signedIn, textById, userWithFlags } from '../lib/pos_fixtures.mjs';
import { insertPurchase, savePurchase } from '../lib/purchase_fixtures.mjs';

let server;
let admin;
let buyer;
let cat;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  cat = await seedCatalogue(server);
  buyer = await userWithFlags(client, server, admin, 'buyer', ['can_view_purchase_history', 'can_view_purchase_edit']);
});
after(() => server?.stop());

/** A purchase whose supplier id names no supplier (the foreign key is bypassed on purpose). */
async function orphanPurchase(number, date) {
  const conn = await server.db.pool.getConnection();
  try {
    await conn.query('SET FOREIGN_KEY_CHECKS = 0');
    const [[{ id }]] = await conn.query("SELECT id FROM `user` WHERE username = 'admin'");
    await conn.query(
      `INSERT INTO purchase (invoice_number, supplier_id, user_id, date, subtotal, discount, tax, total, status)
       VALUES (?, 999999, ?, ?, 0, 0, 0, 7, 'completed')`, [number, id, date]);
    await conn.query('SET FOREIGN_KEY_CHECKS = 1');
  } finally {
    conn.release();
  }
}

const unescape = (t) => t.replace(/&(quot|#39|lt|gt|amp);/g, (_, e) => ({ quot: '"', '#39': "'", lt: '<', gt: '>', amp: '&' })[e]);

describe('purchases list', () => {
  test('an empty list', async () => {
    assert.deepEqual((await buyer.get('/api/purchases')).json(), []);
    const page = await buyer.get('/list_purchases');
    assert.equal(page.status, 200);
    assert.match(page.text, /id="no-purchases"/);
  });

  test('the page lists by date, the JSON by id, every status, with supplier names and users as names only', async () => {
    const a = await insertPurchase(server, 'L-OLD', { supplierId: cat.supplierId, date: '2024-03-01 23:59:00', total: 10 });
    const b = await insertPurchase(server, 'L-NEW', { supplierId: cat.supplierId, date: '2024-05-01 08:00:00', total: 20.5, status: 'cancelled' });
    await orphanPurchase('L-ORPHAN', '2024-04-01 10:00:00');

    const json = (await buyer.get('/api/purchases')).json();
    assert.deepEqual(json.map((p) => p.invoice_number), ['L-ORPHAN', 'L-NEW', 'L-OLD']);
    assert.deepEqual(json[2], { id: a, invoice_number: 'L-OLD', date: '2024-03-01', supplier_id: cat.supplierId,
      supplier_name: 'Supplier main', total: 10, status: 'completed' });
    assert.deepEqual([json[1].id, json[1].status, json[1].total], [b, 'cancelled', 20.5]);
    assert.deepEqual([json[0].supplier_id, json[0].supplier_name], [999999, '']);

    const page = (await buyer.get('/list_purchases')).text;
    const order = [...page.matchAll(/<tr data-invoice="([^"]*)">/g)].map((m) => m[1]);
    assert.deepEqual(order, ['L-NEW', 'L-ORPHAN', 'L-OLD']);
    assert.match(page, /<td class="d-none d-md-table-cell">admin<\/td>/);
    const [{ password }] = await server.sql("SELECT password FROM `user` WHERE username = 'admin'");
    assert.ok(!page.includes(password), 'no password hash on the page');
    // A cancelled invoice has no details link and no edit button.
    const cancelledRow = page.match(/<tr data-invoice="L-NEW">[\s\S]*?<\/tr>/)[0];
    assert.ok(!/view-purchase|edit-purchase/.test(cancelledRow));
    assert.match(page, /id="export-form"/);
    assert.match(page, /class="btn btn-sm btn-outline-secondary edit-purchase"/);

    // Without the purchase flags the list is still readable, without export and edit.
    const plain = (await admin.get('/list_purchases')).text;
    assert.ok(!plain.includes('id="export-form"') && !plain.includes('edit-purchase'));
    await server.sql("DELETE FROM purchase WHERE invoice_number LIKE 'L-%'");
  });
});

describe('purchase details', () => {
  test('the invoice page shows the lines, their sum, the stored amounts and the mail contacts', async () => {
    const flour = await addProduct(server, cat, { name: 'Flour <fine>', stock: 0 });
    await server.sql("INSERT INTO email_contact (name, email) VALUES ('Accounts', 'accounts@example.com')");
    // Stored before amounts were worked out from the lines: read as they are.
    await insertPurchase(server, 'D-1', { supplierId: cat.supplierId, subtotal: 500, discount: 1.5, tax: 1.47, total: 10.07,
      items: [{ name: 'Flour <fine>', quantity: 2.5, price: 4 }, { name: 'Flour <fine>', quantity: 1, price: 0.1 }] });
    const res = await buyer.get('/purchase_details/D-1');
    assert.equal(res.status, 200);
    const html = res.text;
    assert.equal(textById(html, 'invoice-number'), 'D-1');
    assert.deepEqual(['invoice-subtotal', 'invoice-discount', 'invoice-tax', 'invoice-total'].map((id) => textById(html, id)),
      ['10.10', '1.50', '1.47', '10.07']);
    assert.deepEqual([...html.matchAll(/<td class="line-name" dir="auto">([^<]*)<\/td><td class="line-quantity">([^<]*)</g)].map((m) => [unescape(m[1]), m[2]]),
      [['Flour <fine>', '2.5'], ['Flour <fine>', '1']]);
    assert.match(html, /<option value="accounts@example.com">Accounts<\/option>/);
    assert.match(html, /<script src="\/static\/js\/purchase_details.js">/);
  });

  test('an unknown invoice: the page goes back to the list with an error, the record answers 404', async () => {
    const res = await buyer.get('/purchase_details/NOPE');
    assert.deepEqual([res.status, res.location], [302, '/list_purchases']);
    assert.deepEqual(flashesOf((await buyer.get('/list_purchases')).text), [['error', 'فاتورة الشراء غير موجودة']]);
    const record = await buyer.get('/api/purchase_details/NOPE');
    assert.deepEqual([record.status, record.json()], [404, { error: 'فاتورة الشراء غير موجودة' }]);
  });

  test('the record finds each line\'s product by name, the lowest id first, and names an unknown supplier', async () => {
    const first = await addProduct(server, cat, { name: 'Twin' });
    await addProduct(server, cat, { name: 'Twin' });
    await insertPurchase(server, 'R-1', { supplierId: cat.supplierId, date: '2024-03-01 23:59:00', total: 9.5, status: 'partially_modified',
      items: [{ name: 'Twin', quantity: 3, price: 0.1 }, { name: 'Nobody', quantity: 1, price: 2 }] });
    const record = (await buyer.get('/api/purchase_details/R-1')).json();
    const lineIds = (await server.sql("SELECT i.id FROM purchase_item i JOIN purchase p ON p.id = i.purchase_id WHERE p.invoice_number = 'R-1' ORDER BY i.id")).map((r) => r.id);
    assert.deepEqual(record, {
      id: record.id, invoice_number: 'R-1', date: '2024-03-01', supplier_id: cat.supplierId, supplier_name: 'Supplier main',
      total: 9.5, status: 'partially_modified',
      items: [
        { id: lineIds[0], product_id: first, product_name: 'Twin', quantity: 3, unit_price: 0.1, total: 0.3 },
        { id: lineIds[1], product_id: null, product_name: 'Nobody', quantity: 1, unit_price: 2, total: 2 },
      ],
    });
    await orphanPurchase('R-2', '2024-03-02 10:00:00');
    assert.equal((await buyer.get('/api/purchase_details/R-2')).json().supplier_name, 'غير معروف');
  });
});

describe('purchases and the dashboard', () => {
  test('a user whose first flag is a purchase flag lands on the purchases list', async () => {
    for (const [i, flags] of [['can_view_purchase_history'], ['can_view_purchase_edit', 'can_manage_settings']].entries()) {
      const c = await userWithFlags(client, server, admin, `lander${i}`, flags);
      const res = await c.get('/Qormel/Dashboard/dashboard');
      assert.deepEqual([res.status, res.location], [302, '/list_purchases'], flags.join());
    }
  });

  test('today\'s saved purchases count in the dashboard\'s figures, a cancelled one does not', async () => {
    const figures = async () => {
      const html = (await admin.get('/Qormel/Dashboard/dashboard')).text;
      return JSON.parse(unescape(html.match(/id="dashboard" data-figures="([^"]*)"/)[1]));
    };
    const before = (await figures()).total_purchases;
    const p = await addProduct(server, cat, { name: 'Dash' });
    await savePurchase(admin, 'DASH-1', cat.supplierId, [{ id: p, quantity: 1, price: 30 }], { tax: 4.2, total: 34.2 });
    await savePurchase(admin, 'DASH-2', cat.supplierId, [{ id: p, quantity: 1, price: 5 }], { total: 5 });
    await server.sql("UPDATE purchase SET status = 'cancelled' WHERE invoice_number = 'DASH-2'");
    const after = await figures();
    assert.equal(after.total_purchases - before, 34.2);
    assert.equal(after.monthly_purchases[new Date().getMonth()] >= 34.2, true);
  });
});
