// Cancelling receipts and lines, and taking back sold items: the money booked,
// the statuses, the stock put back, and what the dashboard and the receipt page
// then show. The receipt of most cases: subtotal 200, discount 50 (a quarter),
// total 178 (tax 28), line A 40 x 2 and line B 40 x 3.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import {
  addDiscountedReceipt, addProduct, addReceipt, addRecipeLine, seedCatalogue, signedIn, stockOf, userWithFlags,
} from '../lib/pos_fixtures.mjs';

let server;
let admin;
let mgr; // may cancel orders
let cat;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  mgr = await userWithFlags(client, server, admin, 'manager', ['can_cancel_orders', 'can_view_reports']);
  cat = await seedCatalogue(server);
});
after(() => server?.stop());

const standardReceipt = () => addDiscountedReceipt(server, cat);

const cancelLine = (c, r, item) => c.request('POST', `/cancel_receipt_item/${r.orderCode}/${item}`);
const cancelAll = (c, r) => c.request('POST', `/cancel_receipt/${r.orderCode}`);
const giveBack = (c, r, item, body) => c.postJson(`/api/return_receipt_item/${r.orderCode}/${item}`, body);

async function receiptRow(r) {
  const [row] = await server.sql('SELECT total, cancelled_amount, status FROM receipt WHERE id = ?', [r.id]);
  const lines = await server.sql(
    'SELECT quantity, status, cancelled_at IS NOT NULL AS stamped FROM receipt_item WHERE receipt_id = ? ORDER BY id',
    [r.id]);
  return { ...row, lines: lines.map((l) => [l.quantity, l.status, Boolean(l.stamped)]) };
}

async function shownFigures(r) {
  const dash = (await admin.get('/Qormel/Dashboard/dashboard')).text;
  const page = (await admin.get(`/receipt_details/${r.orderCode}`)).text;
  return {
    net: dash.match(/id="total-sales">([^<]*)</)[1],
    tax: Number(page.match(/id="tax-amount" data-value="([^"]*)"/)[1]),
    refunded: page.match(/id="cancelled-amount">([^<]*)</)[1],
  };
}

describe('the money of a correction', () => {
  // The dashboard's figures then cover the case's receipt alone.
  beforeEach(async () => {
    await server.sql('DELETE FROM receipt_item');
    await server.sql('DELETE FROM receipt');
  });

  const OPEN = 'completed';
  const cases = [
    {
      name: 'full cancel',
      steps: [['all', null, 200, { success: true, message: 'Receipt cancelled successfully', cancelled_amount: 150 }]],
      after: { cancelled_amount: 150, status: 'cancelled', lines: [[2, 'cancelled', true], [3, 'cancelled', true]] },
      stock: [12, 13], net: '0.00',
    },
    {
      name: 'line cancel of A',
      steps: [['line', 'A', 200, { success: true }]],
      after: { cancelled_amount: 60, status: 'partially_cancelled', lines: [[2, 'cancelled', true], [3, OPEN, false]] },
      stock: [10, 10], net: '118.00',
    },
    {
      name: 'line cancels of A and B, then a full cancel is refused',
      steps: [['line', 'A', 200], ['line', 'B', 200], ['all', null, 400, { error: 'Receipt already cancelled' }]],
      after: { cancelled_amount: 150, status: 'cancelled', lines: [[2, 'cancelled', true], [3, 'cancelled', true]] },
      stock: [10, 10], net: '0.00',
    },
    {
      name: 'line cancel of A, then the full cancel adds what was still open',
      steps: [['line', 'A', 200], ['all', null, 200, { success: true, message: 'Receipt cancelled successfully', cancelled_amount: 90 }]],
      after: { cancelled_amount: 150, status: 'cancelled', lines: [[2, 'cancelled', true], [3, 'cancelled', true]] },
      stock: [10, 13], net: '0.00',
    },
    {
      name: 'line cancel of A twice',
      steps: [['line', 'A', 200], ['line', 'A', 400, { error: 'Item already cancelled' }]],
      after: { cancelled_amount: 60, status: 'partially_cancelled', lines: [[2, 'cancelled', true], [3, OPEN, false]] },
      stock: [10, 10], net: '118.00',
    },
    {
      name: 'whole return of B',
      steps: [['return', 'B', 200, {
        success: true, message: 'Item cancelled successfully', new_status: 'cancelled', returned_quantity: 3, cancelled_amount: 90,
      }, { new_quantity: 0 }]],
      after: { cancelled_amount: 90, status: 'partially_cancelled', lines: [[2, OPEN, false], [3, 'cancelled', true]] },
      stock: [10, 13], net: '88.00',
    },
    {
      name: 'partial return of B down to 1',
      steps: [['return', 'B', 200, {
        success: true, message: 'Item quantity reduced successfully', new_status: 'modified', old_quantity: 3,
        new_quantity: 1, returned_quantity: 2, cancelled_amount: 60,
      }, { new_quantity: 1 }]],
      after: { cancelled_amount: 60, status: 'partially_cancelled', lines: [[2, OPEN, false], [1, 'modified', false]] },
      stock: [10, 12], net: '118.00',
    },
    {
      name: 'partial return of B, then the rest of B',
      steps: [['return', 'B', 200, undefined, { new_quantity: 1 }], ['return', 'B', 200, undefined, {}]],
      after: { cancelled_amount: 90, status: 'partially_cancelled', lines: [[2, OPEN, false], [1, 'cancelled', true]] },
      stock: [10, 13], net: '88.00',
    },
    {
      name: 'whole returns of A and then B',
      steps: [['return', 'A', 200, undefined, { new_quantity: 0 }], ['return', 'B', 200, undefined, { new_quantity: 0 }]],
      after: { cancelled_amount: 150, status: 'cancelled', lines: [[2, 'cancelled', true], [3, 'cancelled', true]] },
      stock: [12, 13], net: '0.00',
    },
    {
      name: 'partial return of B, then a full cancel takes what is left',
      steps: [['return', 'B', 200, undefined, { new_quantity: 1 }],
        ['all', null, 200, { success: true, message: 'Receipt cancelled successfully', cancelled_amount: 90 }]],
      after: { cancelled_amount: 150, status: 'cancelled', lines: [[2, 'cancelled', true], [1, 'cancelled', true]] },
      stock: [12, 13], net: '0.00',
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const r = await standardReceipt();
      for (const [kind, line, status, answer, body] of c.steps) {
        const res = kind === 'all' ? await cancelAll(mgr, r)
          : kind === 'line' ? await cancelLine(mgr, r, r[line])
            : await giveBack(mgr, r, r[line], body);
        assert.equal(res.status, status, `${kind} ${line}: ${res.text}`);
        if (answer) assert.deepEqual(res.json(), answer);
        // A refund is written as money: 90.0, not 90.
        if (answer?.cancelled_amount) assert.match(res.text, /"cancelled_amount":\d+\.0\b/);
      }
      const row = await receiptRow(r);
      assert.deepEqual(row, { total: 178, ...c.after });
      assert.deepEqual([await stockOf(server, r.a), await stockOf(server, r.b)], c.stock);
      assert.deepEqual(await shownFigures(r), { net: c.net, tax: 28, refunded: c.after.cancelled_amount.toFixed(2) });
    });
  }
});

test('a line cancel stamps local time; the full cancel and the returns stamp UTC', async () => {
  const r1 = await standardReceipt();
  await cancelLine(mgr, r1, r1.A);
  await giveBack(mgr, r1, r1.B, {});
  const [[local], [utc]] = [
    await server.sql('SELECT TIMESTAMPDIFF(SECOND, cancelled_at, NOW()) AS d FROM receipt_item WHERE id = ?', [r1.A]),
    await server.sql('SELECT TIMESTAMPDIFF(SECOND, cancelled_at, UTC_TIMESTAMP()) AS d FROM receipt_item WHERE id = ?', [r1.B]),
  ];
  assert.ok(Math.abs(local.d) < 60 && Math.abs(utc.d) < 60, JSON.stringify([local, utc]));
});

test('the posted quantity kept: its forms, and the refusals that write nothing', async () => {
  const cases = [
    [{}, 200, 'cancelled'],
    [{ new_quantity: -0.5 }, 200, 'cancelled'],
    [{ new_quantity: 2.9 }, 200, 'modified', 2],
    [{ new_quantity: '1' }, 200, 'modified', 1],
    [{ new_quantity: ' +1_0 ' }, 400, 'New quantity must be less than original quantity'],
    [{ new_quantity: '١' }, 200, 'modified', 1],
    [{ new_quantity: true }, 200, 'modified', 1],
    [{ new_quantity: -1 }, 400, 'Quantity cannot be negative'],
    [{ new_quantity: '-99999999999999999999999' }, 400, 'Quantity cannot be negative'],
    [{ new_quantity: 3 }, 400, 'New quantity must be less than original quantity'],
    [{ new_quantity: 5 }, 400, 'New quantity must be less than original quantity'],
    [{ new_quantity: 1e300 }, 400, 'New quantity must be less than original quantity'],
    [{ new_quantity: 18446744073709551615 }, 400, 'New quantity must be less than original quantity'],
    [{ new_quantity: '99999999999999999999999' }, 400, 'New quantity must be less than original quantity'],
  ];
  for (const [body, status, outcome, kept] of cases) {
    const r = await standardReceipt();
    const res = await giveBack(mgr, r, r.B, body);
    const label = JSON.stringify(body);
    assert.equal(res.status, status, `${label}: ${res.text}`);
    const row = await receiptRow(r);
    if (status === 200) {
      assert.equal(res.json().new_status, outcome, label);
      assert.deepEqual(row.lines[1].slice(0, 2), [kept ?? 3, outcome], label);
      assert.equal(await stockOf(server, r.b), 10 + 3 - (kept ?? 0), label);
    } else {
      assert.deepEqual(res.json(), { success: false, error: outcome }, label);
      assert.deepEqual(row, { total: 178, cancelled_amount: 0, status: 'completed', lines: [[2, 'completed', false], [3, 'completed', false]] });
      assert.equal(await stockOf(server, r.b), 10, label);
    }
  }
});

test('a quantity that is no whole number is refused and writes nothing', async () => {
  for (const value of ['1.5', '', null, [1], { n: 1 }, '1__0', '_1']) {
    const r = await standardReceipt();
    const res = await giveBack(mgr, r, r.B, { new_quantity: value });
    assert.equal(res.status, 400, JSON.stringify(value));
    assert.equal(res.json().success, false);
    assert.match(res.json().error, /^new_quantity /);
    assert.equal((await receiptRow(r)).status, 'completed');
    assert.equal(await stockOf(server, r.b), 10);
  }
});

test('refusals of unknown receipts, foreign lines and renamed products', async () => {
  const r = await standardReceipt();
  const other = await standardReceipt();
  const missing = { orderCode: 'NOPE0001' };
  const cases = [
    [cancelAll(mgr, missing), 404, { error: 'Receipt not found' }],
    [cancelLine(mgr, missing, r.A), 404, { error: 'Receipt not found' }],
    [giveBack(mgr, missing, r.A, {}), 404, { success: false, error: 'Receipt not found' }],
    [cancelLine(mgr, r, other.A), 404, { error: 'Item not found' }],
    [giveBack(mgr, r, other.A, {}), 404, { success: false, error: 'Item not found' }],
    [cancelLine(mgr, r, 999999), 404, { error: 'Item not found' }],
  ];
  for (const [pending, status, answer] of cases) {
    const res = await pending;
    assert.equal(res.status, status, res.text);
    assert.deepEqual(res.json(), answer);
  }
  for (const x of [r, other]) assert.equal((await receiptRow(x)).status, 'completed');

  await server.sql('UPDATE product SET name = ? WHERE id = ?', [`renamed-${r.b}`, r.b]);
  const res = await giveBack(mgr, r, r.B, {});
  assert.equal(res.status, 400);
  assert.deepEqual(res.json(), { success: false, error: 'Product not found in System' });
  assert.equal((await receiptRow(r)).status, 'completed');

  // The full cancel still cancels and books the renamed line, with no stock for it.
  const all = await cancelAll(mgr, r);
  assert.equal(all.status, 200);
  assert.deepEqual([await stockOf(server, r.a), await stockOf(server, r.b)], [12, 10]);
  assert.equal((await receiptRow(r)).cancelled_amount, 150);

  const again = await giveBack(mgr, r, r.A, {});
  assert.deepEqual([again.status, again.json()], [400, { success: false, error: 'Item already cancelled' }]);
});

test('only users who may cancel orders correct a receipt', async () => {
  const r = await standardReceipt();
  const waiter = await userWithFlags(client, server, admin, 'waiter-nocancel', ['can_access_tables_section', 'can_view_reports']);
  const cases = [
    [cancelLine(waiter, r, r.A), { error: 'Access denied' }],
    [cancelAll(waiter, r), { error: 'Access denied' }],
    [giveBack(waiter, r, r.B, { new_quantity: 1 }), { success: false, error: 'Access denied' }],
  ];
  for (const [pending, answer] of cases) {
    const res = await pending;
    assert.equal(res.status, 403);
    assert.deepEqual(res.json(), answer);
  }
  assert.deepEqual(await receiptRow(r), {
    total: 178, cancelled_amount: 0, status: 'completed', lines: [[2, 'completed', false], [3, 'completed', false]],
  });

  assert.equal((await cancelLine(mgr, r, r.A)).status, 200);
});

test('stock goes back by the stock rule: recipes, kits without one, and types that move nothing', async () => {
  const r1 = await addProduct(server, cat, { name: 'R-ing', stock: 0, ingredient: true });
  const s1 = await addProduct(server, cat, { name: 'S-ing', stock: 0, ingredient: true });
  const kit = await addProduct(server, cat, { name: 'Recipe kit', type: 'kit', stock: 5 });
  await addRecipeLine(server, kit, r1, 0.25);
  await addRecipeLine(server, kit, s1, 1);
  const bare = await addProduct(server, cat, { name: 'Bare kit', type: 'kit', stock: 5 });
  const odd = await addProduct(server, cat, { name: 'Odd type', type: 'service', stock: 5 });

  const items = [
    { name: 'Recipe kit', quantity: 3, price: 10 },
    { name: 'Bare kit', quantity: 3, price: 10 },
    { name: 'Odd type', quantity: 3, price: 10 },
  ];
  const partial = await addReceipt(server, { subtotal: 90, total: 90, items });
  const [kitLine] = await server.sql('SELECT id FROM receipt_item WHERE receipt_id = ? ORDER BY id', [partial.id]);
  assert.equal((await giveBack(mgr, partial, kitLine.id, { new_quantity: 1 })).status, 200);
  assert.deepEqual([await stockOf(server, r1), await stockOf(server, s1), await stockOf(server, kit)], [0.5, 2, 5]);

  const whole = await addReceipt(server, { subtotal: 90, total: 90, items });
  const res = await cancelAll(mgr, whole);
  assert.deepEqual(res.json(), { success: true, message: 'Receipt cancelled successfully', cancelled_amount: 90 });
  assert.deepEqual(
    await Promise.all([r1, s1, kit, bare, odd].map((p) => stockOf(server, p))),
    [1.25, 5, 5, 8, 5]);
});

test('a receipt of subtotal 0 gives nothing back but its goods; one without lines cancels to 0', async () => {
  const p = await addProduct(server, cat, { name: 'Free lunch', stock: 0 });
  const free = await addReceipt(server, { subtotal: 0, discount: 5, total: 0, items: [{ name: 'Free lunch', quantity: 2, price: 7.5 }] });
  // Never more than what is left of the receipt: nothing was charged for the goods.
  assert.equal((await cancelAll(mgr, free)).json().cancelled_amount, 0);
  assert.equal(await stockOf(server, p), 2);

  const empty = await addReceipt(server, { subtotal: 10, total: 11.4 });
  const res = await cancelAll(mgr, empty);
  assert.equal(res.status, 200);
  assert.match(res.text, /"cancelled_amount":0\}\s*$/);
  assert.deepEqual(await receiptRow(empty), { total: 11.4, cancelled_amount: 0, status: 'cancelled', lines: [] });
});

test('a GET on a correction route changes nothing', async () => {
  const r = await standardReceipt();
  const res = await mgr.get(`/cancel_receipt/${r.orderCode}`);
  assert.match(res.text, /system|خطأ/i);
  assert.equal((await receiptRow(r)).status, 'completed');
});
