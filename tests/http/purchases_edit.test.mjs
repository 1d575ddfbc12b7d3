// Editing stored invoices: stock moves by the stored quantities, the new
// status and amounts, requests that change nothing, refusals, and two edits
// of one invoice at once.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, flashesOf, seedCatalogue, signedIn, stockOf, userWithFlags } from '../lib/pos_fixtures.mjs';
import { insertPurchase, purchaseLines, purchaseRow } from '../lib/purchase_fixtures.mjs';

let server;
let admin;
let buyer;
let cat;
let seq = 0;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  cat = await seedCatalogue(server);
  buyer = await userWithFlags(client, server, admin, 'buyer', ['can_view_purchase_history', 'can_view_purchase_edit']);
});
after(() => server?.stop());

const edit = (body, c = buyer) => c.postJson('/api/update_purchase', body);

/** Products A and B with stocks 100 and 50, and invoice lines A 10 x 2.0, B 5 x 4.0 with a discount of 3. */
async function invoiceAB(fields = {}) {
  const n = ++seq;
  const a = await addProduct(server, cat, { name: `A${n}`, stock: 100 });
  const b = await addProduct(server, cat, { name: `B${n}`, stock: 50 });
  const number = `ED-${n}`;
  await insertPurchase(server, number, {
    supplierId: cat.supplierId, subtotal: 40, discount: 3, tax: 5.6, total: 42.6,
    items: [{ name: `A${n}`, quantity: 10, price: 2.0 }, { name: `B${n}`, quantity: 5, price: 4.0 }], ...fields,
  });
  const [lineA, lineB] = await purchaseLines(server, number);
  return { number, a, b, lineA, lineB };
}

const stocks = async (...ids) => Promise.all(ids.map((id) => stockOf(server, id)));
const amounts = (p) => [p.status, p.subtotal, p.discount, p.tax, p.total];

describe('api_update_purchase', () => {
  test('a changed line and a removed line move stock by their stored quantities and recompute the invoice', async () => {
    const { number, a, b, lineA, lineB } = await invoiceAB();
    // The page's originalQuantity figures are wrong on purpose: the stored 10 and 5 count.
    const res = await edit({
      invoice_number: number,
      updated_items: [{ id: lineA.id, originalQuantity: 7, newQuantity: 8 }],
      deleted_items: [{ id: lineB.id, originalQuantity: 1 }],
    });
    assert.equal(res.status, 200);
    assert.deepEqual(res.json(), { success: true, message: 'Invoice updated successfully', status: 'partially_modified' });
    assert.deepEqual(await stocks(a, b), [98, 45]);
    assert.deepEqual((await purchaseLines(server, number)).map((l) => [l.id, l.quantity]), [[lineA.id, 8]]);
    assert.deepEqual(amounts(await purchaseRow(server, number)), ['partially_modified', 16, 3, 2.24, 18.24]);
  });

  test('removing every line cancels the invoice with zero amounts; its page then refuses it', async () => {
    const { number, a, b, lineA, lineB } = await invoiceAB();
    const res = await edit({ invoice_number: number, deleted_items: [{ id: lineA.id, originalQuantity: 10 }, { id: lineB.id, originalQuantity: 5 }] });
    assert.deepEqual(res.json().status, 'cancelled');
    assert.deepEqual(await stocks(a, b), [90, 45]);
    assert.deepEqual(amounts(await purchaseRow(server, number)), ['cancelled', 0, 3, 0, 0]);
    assert.deepEqual(await purchaseLines(server, number), []);

    const page = await admin.get(`/purchase_details/${number}`);
    assert.deepEqual([page.status, page.location], [302, '/list_purchases']);
    assert.deepEqual(flashesOf((await admin.get('/list_purchases')).text), [['warning', 'This invoice is void and contains no details']]);
    const record = (await admin.get(`/api/purchase_details/${number}`)).json();
    assert.deepEqual([record.status, record.total, record.items], ['cancelled', 0, []]);
  });

  test('a line edited and removed in one request, a nameless product, a shared name and a NULL stock', async () => {
    const { number, a, lineA, lineB } = await invoiceAB();
    // B's product renamed: its line changes without moving any stock.
    await server.sql("UPDATE product SET name = 'renamed' WHERE name = ?", [lineB.product_name]);
    // A second product named like A with a higher id: the lowest id is moved.
    const twin = await addProduct(server, cat, { name: lineA.product_name, stock: 1 });
    await server.sql('UPDATE product SET stock_quantity = NULL WHERE id = ?', [a]);
    const res = await edit({
      invoice_number: number,
      updated_items: [{ id: lineA.id, originalQuantity: 10, newQuantity: 12 }, { id: lineB.id, originalQuantity: 5, newQuantity: 1 }],
      deleted_items: [{ id: lineA.id, originalQuantity: 10 }],
    });
    assert.equal(res.json().status, 'partially_modified');
    // +2 from the edit, then -12 for removing the line as it then stood.
    assert.deepEqual(await stocks(a, twin), [-10, 1]);
    assert.deepEqual((await purchaseLines(server, number)).map((l) => l.quantity), [1]);
    assert.deepEqual(amounts(await purchaseRow(server, number)).slice(0, 2), ['partially_modified', 4]);
  });

  test('a request that changes no line of the invoice writes nothing', async () => {
    const other = await invoiceAB();
    const { number, a, b, lineA } = await invoiceAB({ status: 'partially_modified' });
    const before = amounts(await purchaseRow(server, number));
    for (const [label, body] of [
      ['no lists', {}],
      ['empty lists', { updated_items: [], deleted_items: [] }],
      ['lines of another invoice', { updated_items: [{ id: other.lineA.id, originalQuantity: 10, newQuantity: 1 }],
        deleted_items: [{ id: other.lineB.id, originalQuantity: 5 }] }],
      ['missing lines', { updated_items: [{ id: 999999 }], deleted_items: [{ id: 999998 }] }],
      ['the same quantity', { updated_items: [{ id: lineA.id, originalQuantity: 3, newQuantity: 10 }] }],
    ]) {
      const res = await edit({ invoice_number: number, ...body });
      assert.deepEqual([res.status, res.json().status], [200, 'partially_modified'], label);
      assert.deepEqual(amounts(await purchaseRow(server, number)), before, label);
    }
    assert.deepEqual(await stocks(a, b, other.a, other.b), [100, 50, 100, 50]);
    assert.equal((await purchaseLines(server, other.number)).length, 2);
  });

  test('refusals and failures store nothing', async () => {
    const { number, a, b, lineA, lineB } = await invoiceAB();
    const clerk = await userWithFlags(client, server, admin, 'history-only', ['can_view_purchase_history']);
    const change = { invoice_number: number, deleted_items: [{ id: lineA.id, originalQuantity: 10 }] };
    let res = await edit(change, clerk);
    assert.deepEqual([res.status, res.json()], [403, { error: 'Access denied' }]);

    for (const body of [{}, null, [], '', 0, false, { updated_items: [] }, ['x'], 'no key here']) {
      res = await buyer.request('POST', '/api/update_purchase', { body: JSON.stringify(body), headers: { 'content-type': 'application/json' } });
      assert.deepEqual([res.status, res.json()], [400, { error: 'بيانات غير صالحة' }], JSON.stringify(body));
    }
    res = await edit({ invoice_number: 'NO-SUCH' });
    assert.deepEqual([res.status, res.json()], [404, { error: 'فاتورة الشراء غير موجودة' }]);

    // Bodies the edit cannot use: refused as the client's fault, nothing printed.
    const failures = [
      ['a quantity sent as text', `{"invoice_number":"${number}","updated_items":[{"id":${lineA.id},"originalQuantity":"10","newQuantity":"5"}]}`],
      ['no newQuantity', `{"invoice_number":"${number}","updated_items":[{"id":${lineA.id},"originalQuantity":10}]}`],
      ['an infinite quantity', `{"invoice_number":"${number}","updated_items":[{"id":${lineA.id},"originalQuantity":10,"newQuantity":1e999}]}`],
      ['a removal without originalQuantity', `{"invoice_number":"${number}","updated_items":[{"id":${lineB.id},"originalQuantity":5,"newQuantity":2}],"deleted_items":[{"id":${lineA.id}}]}`],
      ['an entry without id', `{"invoice_number":"${number}","deleted_items":[{"originalQuantity":5}]}`],
      ['entries that are no list', `{"invoice_number":"${number}","deleted_items":{"id":${lineA.id}}}`],
      ['a body naming the key inside a list', '["invoice_number"]'],
    ];
    for (const [label, body] of failures) {
      res = await buyer.request('POST', '/api/update_purchase', { body, headers: { 'content-type': 'application/json' } });
      assert.equal(res.status, 400, label);
      assert.ok(res.json().error, label);
    }
    assert.equal(server.output().filter((l) => l.startsWith('Error updating purchase: ')).length, 0);
    assert.deepEqual(await stocks(a, b), [100, 50]);
    assert.deepEqual(amounts(await purchaseRow(server, number)), ['completed', 40, 3, 5.6, 42.6]);
    assert.deepEqual((await purchaseLines(server, number)).map((l) => l.quantity), [10, 5]);
  });

  test('a removal without originalQuantity is accepted when the line names no product', async () => {
    const { number, lineB } = await invoiceAB();
    await server.sql("UPDATE product SET name = 'gone' WHERE name = ?", [lineB.product_name]);
    const res = await edit({ invoice_number: number, deleted_items: [{ id: lineB.id }] });
    assert.equal(res.json().status, 'partially_modified');
  });

  test('two identical edits at once move the stock once', async () => {
    for (let round = 0; round < 5; round++) {
      const { number, a, b, lineA, lineB } = await invoiceAB();
      const body = {
        invoice_number: number,
        updated_items: [{ id: lineA.id, originalQuantity: 10, newQuantity: 8 }],
        deleted_items: [{ id: lineB.id, originalQuantity: 5 }],
      };
      const results = await Promise.all([edit(body), edit(body)]);
      assert.deepEqual(results.map((r) => r.status), [200, 200]);
      assert.deepEqual(await stocks(a, b), [98, 45]);
      assert.deepEqual(amounts(await purchaseRow(server, number)).slice(0, 2), ['partially_modified', 16]);
    }
  });
});
