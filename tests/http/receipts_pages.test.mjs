// The receipt pages and the receipt record: the preview of an open cart, a
// stored receipt after checkout, the receipt by its order code with its
// cancellation, and the refusals.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import {
  addProduct, addReceipt, attrById, cartLines, flashesOf, grantFlags, seedCatalogue, signedIn, textById,
} from '../lib/pos_fixtures.mjs';

let server;
let admin;
let nextTable = 200;

before(async () => {
  server = await startServer();
  await grantFlags(server, 'admin', ['can_apply_discounts']); // these sales give discounts
  admin = await signedIn(client, server);
  const cat = await seedCatalogue(server);
  await addProduct(server, cat, { name: 'Grill', price: 50, stock: 1000, tax: true });
  await addProduct(server, cat, { name: 'Salad', price: 25, stock: 1000 });
  await addProduct(server, cat, { name: 'Pasta', price: 26.75, stock: 1000 });
});
after(() => server?.stop());

async function tableWith(lines) {
  const table = nextTable++;
  const res = await admin.postJson(`/save_cart/${table}`, { cart: lines });
  assert.equal(res.status, 200, res.text);
  return table;
}

/** The receipt page's lines: name, quantity, price and amount texts, and the line's status. */
function receiptLines(html) {
  return [...html.matchAll(/<tr class="receipt-line[^"]*" data-status="([^"]*)"[\s\S]*?<\/tr>/g)].map((m) => {
    const cells = [...m[0].matchAll(/<td[^>]*>([\s\S]*?)<\/td>/g)].map((c) => c[1].trim());
    const name = m[0].match(/class="line-name">([^<]*)</)[1];
    return { status: m[1], name, quantity: cells[1], price: cells[2], amount: cells[3] };
  });
}

function figures(html) {
  return Object.fromEntries(['subtotal', 'discount', 'tax-amount', 'total'].map((id) => [id, textById(html, id)]));
}

const today = () => server.sql('SELECT DATE_FORMAT(NOW(), "%Y-%m-%d") AS d').then(([r]) => r.d);
const pad = (n) => 'ZV' + String(n).padStart(6, '0');
const receiptCount = () => server.sql('SELECT COUNT(*) AS n FROM receipt').then(([r]) => r.n);

describe('receipt of a table', () => {
  test('an open cart without any receipt: a preview marked as unpaid, with the next order code as a forecast, and nothing is written', async () => {
    for (let i = 0; i < 5; i++) await addReceipt(server, { table: 90 + i });
    const table = await tableWith([{ product_name: 'Grill', quantity: 2 }, { product_name: 'Salad', quantity: 1 }]);
    const before = await cartLines(server, table);
    const first = await admin.get(`/receipt/${table}`);
    assert.equal(first.status, 200);
    assert.equal(textById(first.text, 'order-code'), pad(6)); // five receipts so far
    // Nothing is paid and the code is only a forecast: the page says both.
    assert.equal(textById(first.text, 'preview-stamp'), 'معاينة — لم تُدفع بعد، ليست فاتورة');
    assert.equal(textById(first.text, 'order-code-label'), 'الرقم المتوقع (غير محجوز)');
    assert.equal(textById(first.text, 'table-number'), String(table));
    assert.equal(textById(first.text, 'cashier'), 'admin');
    assert.equal(textById(first.text, 'receipt-date'), await today());
    assert.match(textById(first.text, 'receipt-time'), /^([01]\d|2[0-3]):[0-5]\d:[0-5]\d$/);
    assert.deepEqual(receiptLines(first.text), [
      { status: '', name: 'Grill', quantity: '2', price: '50.00', amount: '100.00' },
      { status: '', name: 'Salad', quantity: '1', price: '25.00', amount: '25.00' },
    ]);
    // 14 % of the taxed line only; the preview takes no discount.
    assert.deepEqual(figures(first.text), { subtotal: '125.00', discount: '0.00', 'tax-amount': '14.00', total: '139.00' });
    assert.equal(attrById(first.text, 'discount', 'data-value'), '0');
    assert.equal(textById(first.text, 'business-name'), 'ZV');
    assert.equal(textById(first.text, 'business-address'), 'Cairo');
    assert.equal(first.text.includes('id="cancelled-stamp"'), false);

    const second = await admin.get(`/receipt/${table}`);
    assert.equal(textById(second.text, 'order-code'), pad(6));
    assert.equal(await receiptCount(), 5);
    assert.deepEqual(await cartLines(server, table), before);
  });

  test('after checkout: the stored receipt, also while the table has a new open order', async () => {
    const table = await tableWith([{ product_name: 'Pasta', quantity: 1 }]);
    const out = await admin.postJson(`/checkout/${table}`, { discount_percent: 10 });
    assert.equal(out.status, 200, out.text);
    const code = out.json().redirect_url.split('/').pop();
    await admin.postJson(`/save_cart/${table}`, { cart: [{ product_name: 'Grill', quantity: 1 }] });

    const page = await admin.get(`/receipt/${table}`);
    assert.equal(page.status, 200);
    assert.equal(textById(page.text, 'order-code'), code);
    assert.equal(page.text.includes('id="preview-stamp"'), false);
    assert.equal(textById(page.text, 'order-code-label'), 'رقم الفاتورة');
    assert.deepEqual(receiptLines(page.text), [
      { status: 'completed', name: 'Pasta', quantity: '1', price: '26.75', amount: '26.75' },
    ]);
    // Stored in cents: discount 2.68 (the tie of 2.675 goes up), total 24.07, no tax.
    assert.deepEqual(figures(page.text), { subtotal: '26.75', discount: '2.68', 'tax-amount': '0.00', total: '24.07' });
    assert.equal(Number(attrById(page.text, 'tax-amount', 'data-value')), 0);
    assert.equal(attrById(page.text, 'total', 'data-value'), '24.07');
  });

  test('the same stored receipt in 24-hour time on the table page and in 12-hour time by its code', async () => {
    const { orderCode } = await addReceipt(server, {
      table: 77, subtotal: 40, total: 40, createdAt: '2025-03-07 14:05:09', items: [{ name: 'Tea', quantity: 4, price: 10 }],
    });
    const byTable = await admin.get('/receipt/77');
    const byCode = await admin.get(`/receipt_details/${orderCode}`);
    for (const page of [byTable, byCode]) {
      assert.equal(page.status, 200);
      assert.equal(textById(page.text, 'order-code'), orderCode);
      assert.equal(textById(page.text, 'receipt-date'), '2025-03-07');
    }
    assert.equal(textById(byTable.text, 'receipt-time'), '14:05:09');
    assert.equal(textById(byCode.text, 'receipt-time'), '02:05 PM');
  });

  test('a table with neither receipt nor cart: the flashed message and the table-service page', async () => {
    const res = await admin.get(`/receipt/${nextTable++}`);
    assert.equal(res.status, 302);
    assert.equal(res.location, '/POS/pos');
    assert.deepEqual(flashesOf((await admin.get('/POS/pos')).text), [['error', 'لا توجد فاتورة لهذه الطاولة']]);
  });
});

describe('receipt by order code', () => {
  test('cancellation: every line is listed with its status, and the page says whether it was cancelled', async () => {
    const cases = [
      ['completed', ['completed', 'completed'], false],
      ['partially_cancelled', ['completed', 'cancelled'], true],
      ['cancelled', ['cancelled', 'cancelled'], true],
    ];
    for (const [status, lineStatuses, cancelled] of cases) {
      const { orderCode } = await addReceipt(server, {
        table: 5, subtotal: 70, total: 70, status,
        items: [{ name: 'Soup', quantity: 2, price: 10, status: lineStatuses[0] },
          { name: 'Fish', quantity: 1, price: 50, status: lineStatuses[1] }],
      });
      const page = await admin.get(`/receipt_details/${orderCode}`);
      assert.equal(page.status, 200);
      assert.deepEqual(receiptLines(page.text).map((l) => [l.status, l.quantity]),
        [[lineStatuses[0], '2'], [lineStatuses[1], '1']], status);
      assert.equal(page.text.includes('id="cancelled-stamp"'), cancelled, status);
    }
  });

  test('stored names are escaped on the page', async () => {
    const { orderCode } = await addReceipt(server, {
      subtotal: 1, total: 1, items: [{ name: '<img src=x onerror=alert(1)>', quantity: 1, price: 1 }],
    });
    const page = await admin.get(`/receipt_details/${orderCode}`);
    assert.equal(page.text.includes('<img src=x'), false);
    assert.equal(receiptLines(page.text)[0].name, '&lt;img src=x onerror=alert(1)&gt;');
  });

  test('an unknown order code: the flashed message and the table-service page', async () => {
    const res = await admin.get('/receipt_details/NOPE0001');
    assert.equal(res.status, 302);
    assert.equal(res.location, '/POS/pos');
    assert.deepEqual(flashesOf((await admin.get('/POS/pos')).text), [['error', 'الفاتورة غير موجودة']]);
  });
});

describe('receipt record', () => {
  test('figures and formats: tax always 0.0, the stored amounts, every line with its status', async () => {
    const { orderCode } = await addReceipt(server, {
      table: 12, subtotal: 57, discount: 0, total: 64.98, status: 'partially_cancelled', cancelledAmount: 7,
      createdAt: '2025-03-07 09:04:59',
      items: [{ name: 'Grill', quantity: 1, price: 50 }, { name: 'Tea', quantity: 1, price: 7, status: 'cancelled' }],
    });
    const res = await admin.get(`/api/receipt_details/${orderCode}`);
    assert.equal(res.status, 200);
    const body = res.json();
    const ids = (await server.sql('SELECT id FROM receipt_item WHERE receipt_id = (SELECT id FROM receipt WHERE order_code = ?) ORDER BY id', [orderCode])).map((r) => r.id);
    assert.deepEqual(body, {
      order_code: orderCode, table_number: 12, subtotal: 57, tax: 0, discount: 0, total: 64.98,
      cancelled_amount: 7, status: 'partially_cancelled', created_at: '2025-03-07 09:04',
      items: [
        { id: ids[0], product_name: 'Grill', quantity: 1, price: 50, status: 'completed',
          sold_quantity: 1, returned_quantity: 0, cancelled_quantity: 0 },
        { id: ids[1], product_name: 'Tea', quantity: 1, price: 7, status: 'cancelled',
          sold_quantity: 1, returned_quantity: 0, cancelled_quantity: 1 },
      ],
    });
    assert.deepEqual(Object.keys(body), ['order_code', 'table_number', 'subtotal', 'tax', 'discount', 'total',
      'cancelled_amount', 'status', 'created_at', 'items']);
    // Floating-point amounts stay floating point in the text; tax is 0.0 whatever the receipt's tax.
    assert.match(res.text, /"subtotal":57\.0,"tax":0\.0,"discount":0\.0,/);
    assert.match(res.text, /"cancelled_amount":7\.0,/);
  });

  test('cancelled_amount is the integer 0 when it is zero or empty', async () => {
    for (const cancelledAmount of [0, null, undefined]) {
      const { orderCode } = await addReceipt(server, { subtotal: 5, total: 5, cancelledAmount });
      const res = await admin.get(`/api/receipt_details/${orderCode}`);
      assert.match(res.text, /"cancelled_amount":0,/, String(cancelledAmount));
    }
  });

  test('an unknown order code: 404 with the message', async () => {
    const res = await admin.get('/api/receipt_details/NOPE0001');
    assert.equal(res.status, 404);
    assert.deepEqual(res.json(), { error: 'الفاتورة غير موجودة' });
  });
});
