// A flood of anonymous sign-ins with wrong passwords must not starve the sales:
// saving and reading a table's cart keep answering while it lasts, and every
// flooded sign-in still gets the ordinary wrong-credentials answer. (How fast they
// answer is measured by bench/signin_flood.mjs.)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, flashesOf, seedCatalogue, signedIn } from '../lib/pos_fixtures.mjs';

const FLOODERS = 200;

let server;

before(async () => {
  server = await startServer();
});

after(() => server?.stop());

test('save_cart and get_cart_items keep answering during a flood of 200 wrong passwords', async () => {
  const catalogue = await seedCatalogue(server);
  await addProduct(server, catalogue, { name: 'Flood tea', price: 5, stock: 1000 });
  const waiter = await signedIn(client, server);

  let flooding = true;
  const answers = [];
  // Wrong passwords of an existing user: each one costs a password check.
  const flooders = Array.from({ length: FLOODERS }, async (_, i) => {
    const visitor = client(server);
    while (flooding) {
      const res = await visitor.login('admin', `wrong${i}`);
      answers.push([res.status, res.location]);
    }
    return visitor;
  });

  // Let the flood fill the sign-in queue first.
  while (answers.length < FLOODERS) await new Promise((r) => setTimeout(r, 20));
  for (let round = 1; round <= 10; round++) {
    const saved = await waiter.postJson('/save_cart/7', { cart: [{ product_name: 'Flood tea', quantity: round }] });
    assert.equal(saved.status, 200, saved.text);
    const read = await waiter.get('/get_cart_items/7');
    assert.equal(read.status, 200, read.text);
    assert.equal(read.json().cart[0].quantity, round);
  }
  // The queue was full, and the overflow was turned away without a check.
  await server.waitForLine(/^Sign-in queue full: \d+ sign-ins refused without a check$/);
  flooding = false;
  const visitors = await Promise.all(flooders);

  assert.ok(answers.length >= 2 * FLOODERS);
  for (const [status, location] of answers) {
    assert.equal(status, 302);
    assert.equal(location, '/login');
  }
  // Whether checked or turned away by the full queue, each sign-in reads as a wrong password.
  for (const visitor of visitors.slice(0, 20)) {
    const flashes = flashesOf((await visitor.get('/login')).text);
    assert.ok(flashes.length > 0);
    for (const flash of flashes) assert.deepEqual(flash, ['error', 'Username or Password is incorrect']);
  }
  assert.equal((await client(server).login('admin', 'admin-test-pass')).location, '/Qormel/Dashboard/dashboard');
});
