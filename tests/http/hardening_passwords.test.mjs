// Password checks and what a session proves: every check waits on the one bounded
// password lane, a full lane refuses a line removal and a sign-in at once as a busy
// system, wrong manager passwords in a row have that user's next removals answered
// at once with how long to wait until its wait is over (none is held), failed
// sign-ins keep the cookie small, and a session belongs to the user row it was
// issued for. (How fast the removal flood is answered is measured
// by bench/removal_flood.mjs.)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import mysql from 'mysql2/promise';
import { client, startServer, testDbSettings } from '../lib/harness.mjs';
import { openScreen } from '../lib/realtime_screens.mjs';
import {
  addProduct, cartLines, flashesOf, seedCatalogue, signedIn, stockOf, userWithFlags,
} from '../lib/pos_fixtures.mjs';

const REFUSED = 'كلمة مرور المدير غير صحيحة أو ليس لديه صلاحية إلغاء';
const WRONG = 'Username or Password is incorrect';
const BUSY = 'النظام مشغول الآن، يرجى المحاولة مرة أخرى بعد لحظات';
const TOO_MANY = /^محاولات كثيرة جدًا، يرجى المحاولة مرة أخرى بعد (\d+) ثانية$/;
// Four checks run, 128 wait; 16 of those places are kept for browsers that signed in
// as the typed name before, so for anyone else the lane is full from the 117th. Of
// the rest, 32 are kept for clean clients, each holding one at a time: with 4 from
// each of 32 addresses, one of each takes a kept place and the others fill the 84
// ordinary ones.
const LANE_HOLDS = 116;
const PER_ADDRESS = 4;
const ADDRESSES = Array.from({ length: 32 }, (_, i) => `127.0.0.${10 + i}`);

let server;
let admin;
let cat;
let tableSeq = 300;

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  cat = await seedCatalogue(server);
  await userWithFlags(client, server, admin, 'boss', ['can_cancel_orders']);
});
after(() => server?.stop());

/** A saved line of 2 units on a fresh table, saved by `waiter`. */
async function savedLine(waiter) {
  const table = ++tableSeq;
  const name = `Dish ${table}`;
  const id = await addProduct(server, cat, { name, stock: 10 });
  const res = await waiter.postJson(`/save_cart/${table}`, { cart: [{ product_name: name, quantity: 2 }] });
  assert.equal(res.status, 200, res.text);
  return { table, id };
}

const removal = (line, password) => ({
  product_id: line.id, table_number: line.table, quantity: 2, manager_password: password, manager_username: 'boss',
});

test('a full password lane refuses a removal at once, without a check, while the workers still answer', async () => {
  const waiter = await userWithFlags(client, server, admin, 'lane_waiter', ['can_access_tables_section']);
  const line = await savedLine(waiter);
  // Holding the user table stops every check on the lane at its first query.
  const holder = await mysql.createConnection({ ...testDbSettings(), database: server.dbName });
  let signins;
  try {
    await holder.query('LOCK TABLES `user` WRITE');
    const overflow = [];
    const sent = ADDRESSES.length * PER_ADDRESS;
    signins = ADDRESSES.flatMap((from) => Array.from({ length: PER_ADDRESS }, async () => {
      const visitor = client(server, { from });
      const res = await visitor.login('nobody', 'wrong');
      overflow.push(res);
      return { res, visitor };
    }));
    // Sign-ins beyond what the lane holds come back at once: the lane is full.
    while (overflow.length < sent - LANE_HOLDS) await new Promise((r) => setTimeout(r, 20));
    // The right password is not called wrong: the system is busy.
    const refused = await waiter.postJson('/delete_saved_product', removal(line, 'pw-boss'));
    assert.deepEqual([refused.status, refused.json()], [503, { error: BUSY }]);
    const stranger = client(server, { from: '127.0.0.99' });
    assert.equal((await stranger.login('admin', 'admin-test-pass')).location, '/login');
    assert.deepEqual(flashesOf((await stranger.get('/login')).text), [['warning', BUSY]]);
    assert.equal(overflow.length, sent - LANE_HOLDS, 'the lane was still held when the removal was answered');
    // The workers are not taken by any of it.
    assert.equal((await client(server).get('/login')).status, 200);
  } finally {
    await holder.query('UNLOCK TABLES');
    await holder.end();
  }
  const told = new Set();
  for (const { res, visitor } of await Promise.all(signins)) {
    assert.equal(res.location, '/login');
    for (const [, message] of flashesOf((await visitor.get('/login')).text)) told.add(message);
  }
  // Those the lane held were checked; those it had no room for were told it is busy.
  assert.deepEqual([...told].sort(), [WRONG, BUSY].sort());
  assert.deepEqual(await cartLines(server, line.table), [{ product_id: line.id, quantity: 2, price: 10 }]);
  assert.equal(await stockOf(server, line.id), 8);

  // Once the lane is free, the right password removes the line.
  const done = await waiter.postJson('/delete_saved_product', removal(line, 'pw-boss'));
  assert.equal(done.status, 200, done.text);
  assert.deepEqual(await cartLines(server, line.table), []);
  assert.equal(await stockOf(server, line.id), 10);
});

test('wrong manager passwords in a row are answered at once, past the free ones with the wait; others go on', async () => {
  const slow = await userWithFlags(client, server, admin, 'slow_waiter', ['can_access_tables_section']);
  const other = await userWithFlags(client, server, admin, 'other_waiter', ['can_access_tables_section']);
  const line = await savedLine(slow);
  const otherLine = await savedLine(other);

  // Eight wrong passwords, one after another: each is answered (within a ceiling far
  // above the fraction of a second it takes; a held one is told by its status, as a
  // check after the wait would refuse it with 403). The first two are checked and
  // refused; after them the waiter must wait 1 s, and
  // until it is over it is told so at once, without a check.
  const answers = [];
  for (let i = 0; i < 8; i++) {
    const started = Date.now();
    const res = await slow.postJson('/delete_saved_product', removal(line, `guess-${i}`));
    const took = Date.now() - started;
    assert.ok(took < 30_000, `answer ${i + 1} took ${took} ms`);
    answers.push([res.status, res.json().error]);
  }
  assert.deepEqual(answers.slice(0, 2), [[403, REFUSED], [403, REFUSED]]);
  for (const [status, error] of answers.slice(2)) {
    // Checked again only if the machine stalled past the wait.
    if (status === 403) assert.equal(error, REFUSED);
    else assert.ok(status === 429 && Number(TOO_MANY.exec(error)?.[1]) >= 1, `${status} ${error}`);
  }
  const told = answers.filter(([status]) => status === 429);
  assert.ok(told.length >= 3, JSON.stringify(answers));

  // Meanwhile another waiter's removal and the sales are served.
  const others = await other.postJson('/delete_saved_product', removal(otherLine, 'pw-boss'));
  assert.equal(others.status, 200, others.text);
  const sale = await slow.get(`/get_cart_items/${line.table}`);
  assert.equal(sale.json().cart.length, 1, 'nothing was removed');

  // Once the wait told is over, the right password removes the line.
  const wait = Number(TOO_MANY.exec(told.at(-1)[1])[1]);
  await new Promise((r) => setTimeout(r, 1000 * wait));
  const done = await slow.postJson('/delete_saved_product', removal(line, 'pw-boss'));
  assert.equal(done.status, 200, done.text);
  assert.deepEqual(await cartLines(server, line.table), []);
  assert.equal(await stockOf(server, line.id), 10);
});

test('50 failed sign-ins leave a small cookie holding the newest few messages', async () => {
  const visitor = client(server, { from: '127.0.0.7' });
  for (let i = 0; i < 50; i++) assert.equal((await visitor.login('admin', `wrong-${i}`)).location, '/login');
  const cookie = visitor.cookies().session;
  assert.ok(cookie.length < 1000, `cookie of ${cookie.length} characters`);
  const flashes = flashesOf((await visitor.get('/login')).text);
  assert.ok(flashes.length >= 1 && flashes.length <= 5, `${flashes.length} messages`);
  // Wrong passwords, or, once the address has failed too often in a row, too many attempts.
  for (const [category, message] of flashes) {
    assert.ok((category === 'error' && message === WRONG) || (category === 'warning' && TOO_MANY.test(message)),
      `${category} ${message}`);
  }
  assert.deepEqual(flashesOf((await visitor.get('/login')).text), []);
});

test('a session belongs to its user row: a new user of the same name is not reached by the old cookie', async () => {
  const flags = ['can_access_tables_section'];
  const old = await userWithFlags(client, server, admin, 'reborn', flags);
  const oldCookie = old.jar.header();
  const asOld = () => ({ jar: { header: () => oldCookie } });
  const screen = await openScreen(server, asOld(), ['websocket']);
  screen.socket.disconnect();
  assert.equal((await old.get('/POS/pos')).status, 200);

  assert.equal((await admin.delete('/users/delete/reborn')).status, 200);
  const created = await admin.postJson('/users', { username: 'reborn', password: 'pw-new', permissions: { can_view_reports: true } });
  assert.equal(created.status, 200, created.text);

  // Pages, JSON routes and the real-time channel all treat the old cookie as signed out.
  for (const path of ['/POS/pos', '/get_cart_items/1', '/Qormel/Dashboard/dashboard']) {
    const res = await client(server).get(path, { headers: { cookie: oldCookie } });
    assert.deepEqual([res.status, res.location], [302, '/login'], path);
    assert.match(res.headers.get('set-cookie') || '', /session=;/, path);
  }
  for (const transports of [['websocket'], ['polling']]) {
    await assert.rejects(openScreen(server, asOld(), transports), transports.join());
  }

  // The new user signs in and is reached as itself.
  const fresh = await signedIn(client, server, 'reborn', 'pw-new');
  assert.equal((await fresh.get('/Qormel/Dashboard/dashboard')).status, 200);
  const screen2 = await openScreen(server, fresh, ['polling']);
  screen2.socket.disconnect();
});
