// A flood of anonymous sign-ins with wrong passwords must not starve the sales nor
// lock the other tills out: saving and reading a table's cart keep answering while
// it lasts, a sign-in from another address gets in, every flooded sign-in is
// answered either as a wrong password or, when it was turned away without a check,
// as a busy server. Repeated failures of one address are slowed down without
// holding anyone else back. (How fast they answer is measured by
// bench/signin_flood.mjs.)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, flashesOf, seedCatalogue, signedIn } from '../lib/pos_fixtures.mjs';

const FLOODERS = 200;
const WRONG = ['error', 'Username or Password is incorrect'];
const BUSY = ['warning', 'النظام مشغول الآن، يرجى المحاولة مرة أخرى بعد لحظات'];
const DASHBOARD = '/Qormel/Dashboard/dashboard';

let server;

before(async () => {
  server = await startServer();
});

after(() => server?.stop());

test('during a flood of 200 wrong passwords from one address, sales go on and another till signs in', async () => {
  const catalogue = await seedCatalogue(server);
  await addProduct(server, catalogue, { name: 'Flood tea', price: 5, stock: 1000 });
  const waiter = await signedIn(client, server);

  let flooding = true;
  const answers = [];
  // Wrong passwords of an existing user: each one checked costs a password check.
  const flooders = Array.from({ length: FLOODERS }, async (_, i) => {
    const visitor = client(server);
    while (flooding) {
      const res = await visitor.login('admin', `wrong${i}`);
      answers.push([res.status, res.location]);
    }
    return visitor;
  });

  // Let the flood fill its share of the sign-in lane first.
  while (answers.length < FLOODERS) await new Promise((r) => setTimeout(r, 20));
  for (let round = 1; round <= 10; round++) {
    const saved = await waiter.postJson('/save_cart/7', { cart: [{ product_name: 'Flood tea', quantity: round }] });
    assert.equal(saved.status, 200, saved.text);
    const read = await waiter.get('/get_cart_items/7');
    assert.equal(read.status, 200, read.text);
    assert.equal(read.json().cart[0].quantity, round);
  }
  // The flooded name's own user, at another till, is let in meanwhile; a wrong
  // password there is told so, not that the server is busy.
  const till = client(server, { from: '127.0.0.2' });
  const mistyped = await till.login('admin', 'not-quite');
  assert.equal(mistyped.location, '/login');
  assert.deepEqual(flashesOf((await till.get('/login')).text), [WRONG]);
  assert.equal((await till.login('admin', 'admin-test-pass')).location, DASHBOARD);
  assert.equal((await till.get(DASHBOARD)).status, 200);

  // The overflow was turned away without a check, with a line a second at most.
  await server.waitForLine(/^Sign-ins turned away without a check: \d+$/);
  flooding = false;
  const visitors = await Promise.all(flooders);

  assert.ok(answers.length >= 2 * FLOODERS);
  for (const [status, location] of answers) {
    assert.equal(status, 302);
    assert.equal(location, '/login');
  }
  // A checked sign-in reads as a wrong password; one turned away says the server is busy.
  const seen = new Set();
  for (const visitor of visitors.slice(0, 20)) {
    const flashes = flashesOf((await visitor.get('/login')).text);
    assert.ok(flashes.length > 0);
    for (const flash of flashes) {
      assert.ok([WRONG, BUSY].some((f) => f[1] === flash[1] && f[0] === flash[0]), flash.join(': '));
      seen.add(flash[1]);
    }
  }
  assert.ok(seen.has(BUSY[1]), 'no flooded sign-in was told the server is busy');
});

test('wrong passwords in a row from one address slow that address down, and only it', async () => {
  const guesser = client(server, { from: '127.0.0.3' });
  const told = [];
  // One after another: the first ones are checked (the later of them after a short
  // wait), then the address is turned away without a check until its wait is over,
  // even with the right password.
  for (let i = 0; i < 10; i++) {
    assert.equal((await guesser.login('admin', `guess-${i}`)).location, '/login');
    told.push(...flashesOf((await guesser.get('/login')).text));
  }
  assert.deepEqual(told.slice(0, 6), Array(6).fill(WRONG), 'slips of typing are checked at once');
  assert.deepEqual(told.at(-1), BUSY);
  assert.equal((await guesser.login('admin', 'admin-test-pass')).location, '/login');
  assert.deepEqual(flashesOf((await guesser.get('/login')).text), [BUSY]);

  // Another address signs in to the same name, and with another name, at once or
  // after a short wait, never turned away.
  const till = client(server, { from: '127.0.0.4' });
  assert.equal((await till.login('admin', 'admin-test-pass')).location, DASHBOARD);
  assert.deepEqual(flashesOf((await till.get(DASHBOARD)).text), []);
});
