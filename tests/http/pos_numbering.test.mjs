// Receipt codes: a database continues the numbering of the receipts it holds,
// table and counter sales share one gapless sequence, and the receipt preview
// forecasts the code the next sale gets.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, addReceipt, seedCatalogue, signedIn, textById } from '../lib/pos_fixtures.mjs';

let server;
let admin;
let salad;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  const cat = await seedCatalogue(server);
  salad = await addProduct(server, cat, { name: 'Salad', price: 25, stock: 1000 });
});
after(() => server?.stop());

const pad = (n) => 'ZV' + String(n).padStart(6, '0');
const codeOf = (res) => res.json().redirect_url.split('/').pop();

async function tableSale(table) {
  assert.equal((await admin.postJson(`/save_cart/${table}`, { cart: [{ product_name: 'Salad', quantity: 1 }] })).status, 200);
  const res = await admin.postJson(`/checkout/${table}`, {});
  assert.equal(res.status, 200, res.text);
  return codeOf(res);
}

async function counterSale() {
  const res = await admin.postJson('/checkout_american', {
    cart: [{ product_id: salad, product_name: 'Salad', quantity: 1, price: 25 }],
    subtotal: 25, discount_amount: 0, final_total: 25,
  });
  assert.equal(res.status, 200, res.text);
  return codeOf(res);
}

async function forecast(table) {
  assert.equal((await admin.postJson(`/save_cart/${table}`, { cart: [{ product_name: 'Salad', quantity: 1 }] })).status, 200);
  const page = await admin.get(`/receipt/${table}`);
  assert.equal(page.status, 200);
  return textById(page.text, 'order-code');
}

test('a database with 41 receipts continues at 42, and the preview forecasts each next code', async () => {
  // Receipts of every kind that an older database holds, under codes of their own.
  for (let i = 1; i <= 41; i++) {
    await addReceipt(server, { orderCode: `OLD${i}`, table: i % 3 ? 5 : 0, serviceType: i % 3 ? 'table' : 'american',
      status: i % 2 ? 'completed' : 'cancelled' });
  }
  assert.equal(await forecast(900), pad(42));
  assert.equal(await forecast(900), pad(42), 'the forecast reserves nothing');
  assert.equal(await tableSale(901), pad(42));
  assert.equal(await forecast(902), pad(43));
  assert.equal(await counterSale(), pad(43));
  assert.equal(await forecast(903), pad(44));
  assert.equal(await tableSale(904), pad(44));
});

test('a refused sale gives no number away', async () => {
  const [{ last }] = await server.sql('SELECT last_number AS `last` FROM receipt_counter');
  const refused = await admin.postJson('/checkout_american', {
    cart: [{ product_id: salad, product_name: 'Salad', quantity: 1, price: 25 }],
    subtotal: 25, discount_amount: 0, final_total: 30,
  });
  assert.equal(refused.status, 400);
  assert.equal(await counterSale(), pad(last + 1));
});

test('a code that a receipt written another way already holds is passed over', async () => {
  const [{ last }] = await server.sql('SELECT last_number AS `last` FROM receipt_counter');
  await addReceipt(server, { orderCode: pad(last + 1) });
  assert.equal(await counterSale(), pad(last + 2));
  assert.equal(await tableSale(905), pad(last + 3));
});
