// The login guard while the database fails: a session that cannot be read is a
// failure of the request, answered as such, and never a sign-out.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import mysql from 'mysql2/promise';
import { client, startServer, testDbSettings } from '../lib/harness.mjs';
import { addProduct, addTables, seedCatalogue, signedIn } from '../lib/pos_fixtures.mjs';

const GENERIC_ERROR = 'حدث خطأ في النظام. يرجى المحاولة مرة أخرى.';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let server;
let cat;

before(async () => {
  server = await startServer();
  cat = await seedCatalogue(server);
});
after(() => server?.stop());

// An answer that signs the visitor out: sent to the sign-in page, or its session cookie cleared.
function signsOut(res) {
  return res.location === '/login' || /(^|[\s,])session=;/.test(res.headers.get('set-cookie') || '');
}

test('a user table that cannot be read: JSON calls get 503, pages the error page, and the session is kept', async () => {
  await addTables(server, [21]);
  const waiter = await signedIn(client, server);
  const html = { accept: 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8' };
  const cases = [
    ['a table save', 'POST', '/save_cart/21', { body: '{"cart":[]}', headers: { 'content-type': 'application/json' } }, 'json'],
    ['a JSON read', 'GET', '/get_table_statistics', {}, 'json'],
    ['a JSON body that accepts HTML', 'POST', '/save_cart/21',
      { body: '{"cart":[]}', headers: { ...html, 'content-type': 'application/json' } }, 'json'],
    ['a page', 'GET', '/POS/pos', { headers: html }, 'page'],
    ['a form the browser posts', 'POST', '/settings',
      { body: 'company_name=x', headers: { ...html, 'content-type': 'application/x-www-form-urlencoded' } }, 'page'],
  ];
  await server.sql('RENAME TABLE `user` TO user_away');
  try {
    for (const [name, method, path, options, kind] of cases) {
      const res = await waiter.request(method, path, options);
      assert.equal(res.headers.get('set-cookie'), null, `${name}: the session cookie is left alone`);
      if (kind === 'json') {
        assert.equal(res.status, 503, `${name}: ${res.status} ${res.location ?? ''}`);
        assert.deepEqual(res.json(), { error: GENERIC_ERROR }, name);
      } else {
        assert.equal(res.status, 302, name);
        assert.equal(res.location, `/system-error?message=${encodeURIComponent(GENERIC_ERROR)}`, name);
      }
    }
  } finally {
    await server.sql('RENAME TABLE user_away TO `user`');
  }
  const res = await waiter.postJson('/save_cart/21', { cart: [] });
  assert.equal(res.status, 200, 'still signed in once the table is back');
});

test('connections cut under table saves: failures are answered as failures, the waiters stay signed in', async () => {
  const tables = [11, 12, 13, 14, 15, 16];
  await addTables(server, tables);
  await addProduct(server, cat, { name: 'Cut Tea', price: 5, stock: 1_000_000 });
  const waiters = [];
  // One after another: sign-ins all at once would be turned away as a flood.
  for (const _ of tables) waiters.push(await signedIn(client, server));

  // Everything the server holds open on its database is killed every 100-150 ms.
  const killer = await mysql.createConnection(testDbSettings());
  let cutting = true;
  let cuts = 0;
  const cutter = (async () => {
    while (cutting) {
      const [rows] = await killer.query(
        'SELECT ID AS id FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID()', [server.dbName]);
      for (const { id } of rows) {
        try {
          await killer.query('KILL CONNECTION ?', [id]);
          cuts++;
        } catch {
          // Gone by itself meanwhile.
        }
      }
      await sleep(100 + Math.random() * 50);
    }
  })();

  const answers = [];
  const end = Date.now() + 4000;
  try {
    await Promise.all(waiters.map(async (waiter, i) => {
      for (let n = 1; Date.now() < end; n++) {
        const res = await waiter.postJson(`/save_cart/${tables[i]}`, { cart: [{ product_name: 'Cut Tea', quantity: n }] });
        answers.push(res);
      }
    }));
  } finally {
    cutting = false;
    await cutter;
    await killer.end();
  }

  const failed = answers.filter((res) => res.status !== 200);
  assert.ok(cuts > 0 && failed.length > 0, `no failure provoked: ${cuts} cuts, ${answers.length} answers`);
  const signedOut = answers.filter(signsOut);
  assert.deepEqual(signedOut.map((res) => `${res.status} ${res.location}`), [],
    `${signedOut.length} of ${failed.length} failed saves signed the waiter out`);
  for (const res of failed) {
    assert.ok([500, 503].includes(res.status), `a failed save answered ${res.status} ${res.location ?? ''}`);
    assert.deepEqual(res.json(), { error: GENERIC_ERROR });
  }
  // Each waiter is still signed in once the database holds again (a connection
  // the pool kept may have been cut while idle: it fails one request, as above).
  for (const [i, waiter] of waiters.entries()) {
    let res;
    for (let attempt = 0; attempt < 50 && res?.status !== 200; attempt++) {
      res = await waiter.postJson(`/save_cart/${tables[i]}`, { cart: [] });
      assert.ok(!signsOut(res), `${res.status} ${res.location}`);
    }
    assert.equal(res.status, 200, res.text);
  }
});
