// A flood of anonymous sign-ins with wrong passwords must not starve the sales nor
// lock the other tills out: saving and reading a table's cart keep answering while
// it lasts, a sign-in from another address gets in, every flooded sign-in is
// answered either as a wrong password or, when it was turned away without a check,
// as a busy server or too many attempts. Repeated failures of one address are
// slowed down, told how long to wait, without holding anyone else back; a till with
// a clean record gets in while hundreds of addresses fail, and a till that signed in
// before gets in while ever-new addresses flood the lane, though guessing another
// user's password there meets the waits it meets anywhere. (How fast they answer is
// measured by bench/signin_flood.mjs.)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, flashesOf, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';

const FLOODERS = 200;
const WRONG = ['error', 'Username or Password is incorrect'];
const BUSY = ['warning', 'النظام مشغول الآن، يرجى المحاولة مرة أخرى بعد لحظات'];
const TOO_MANY = /^محاولات كثيرة جدًا، يرجى المحاولة مرة أخرى بعد (\d+) ثانية$/;
const DASHBOARD = '/Qormel/Dashboard/dashboard';

// A flash of a sign-in turned away for its own address's failures: the seconds to wait, or null.
function secondsToWait([category, message]) {
  const m = category === 'warning' && TOO_MANY.exec(message);
  return m ? Number(m[1]) : null;
}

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
  // A checked sign-in reads as a wrong password; one turned away says the server is
  // busy or, once the address has failed too often, how long it must wait.
  const seen = new Set();
  for (const visitor of visitors.slice(0, 20)) {
    const flashes = flashesOf((await visitor.get('/login')).text);
    assert.ok(flashes.length > 0);
    for (const flash of flashes) {
      const known = [WRONG, BUSY].some((f) => f[1] === flash[1] && f[0] === flash[0]);
      assert.ok(known || secondsToWait(flash) !== null, flash.join(': '));
      seen.add(flash[1]);
    }
  }
  assert.ok([...seen].some((m) => TOO_MANY.test(m)), 'no flooded sign-in was told to wait');
});

test('wrong passwords in a row from one address slow that address down, and only it', async () => {
  const guesser = client(server, { from: '127.0.0.3' });
  const told = [];
  // One after another: the first ones are checked (the later of them after a short
  // wait), then the address is turned away without a check until its wait is over,
  // even with the right password, and told so with the seconds left: the server is
  // not busy.
  for (let i = 0; i < 10; i++) {
    assert.equal((await guesser.login('admin', `guess-${i}`)).location, '/login');
    told.push(...flashesOf((await guesser.get('/login')).text));
  }
  assert.deepEqual(told.slice(0, 6), Array(6).fill(WRONG), 'slips of typing are checked at once');
  // After eight failures the next check may run 4 s after the last, longer than a
  // sign-in is held: turned away, told the seconds left of the wait its failures
  // earned (checked again only where a busy machine took longer than the wait).
  const wait = (failures) => Math.min(30, 2 ** (failures - 6));
  let failures = 0;
  for (const flash of told) {
    if (flash[1] === WRONG[1]) failures++;
    else assert.ok(secondsToWait(flash) >= 1 && secondsToWait(flash) <= wait(failures), told.join(' | '));
  }
  assert.ok(failures < told.length, `every one checked: ${told.join(' | ')}`);
  assert.equal((await guesser.login('admin', 'admin-test-pass')).location, '/login');
  const [again] = flashesOf((await guesser.get('/login')).text);
  assert.ok(secondsToWait(again) >= 1 && secondsToWait(again) <= wait(failures), again.join(': '));

  // Another address signs in to the same name, and with another name, at once or
  // after a short wait, never turned away.
  const till = client(server, { from: '127.0.0.4' });
  assert.equal((await till.login('admin', 'admin-test-pass')).location, DASHBOARD);
  assert.deepEqual(flashesOf((await till.get(DASHBOARD)).text), []);
});

test('a till with a clean record signs in while 200 other addresses keep failing', async () => {
  // The flooded address of the first test is still waiting: the administrator signs in from another.
  const fromOffice = (s) => client(s, { from: '127.0.2.100' });
  await userWithFlags(client, server, await signedIn(fromOffice, server), 'till', []);
  const addresses = Array.from({ length: 200 }, (_, i) => `127.0.1.${1 + i}`);
  // Until its first wrong password an address is as clean as a till: each one fails
  // once first, in rounds the lane holds.
  for (let i = 0; i < addresses.length; i += 100) {
    await Promise.all(addresses.slice(i, i + 100).map(async (from) => {
      const visitor = client(server, { from });
      await visitor.login(`guess-${from}`, 'first-guess');
      assert.deepEqual(flashesOf((await visitor.get('/login')).text), [WRONG], from);
    }));
  }
  let flooding = true;
  // Then two connections from each address post wrong passwords as fast as they are
  // answered, each for a name of its own (no name's wait holds them back).
  const flooders = Array.from({ length: 2 * addresses.length }, async (_, i) => {
    const visitor = client(server, { from: addresses[i % addresses.length] });
    while (flooding) await visitor.login(`guess-${addresses[i % addresses.length]}`, `flood-${i}`);
  });
  try {
    // The lane has turned sign-ins away: it is full.
    const from = server.output().length;
    const turnedAway = () => server.output().slice(from).some((l) => /^Sign-ins turned away without a check: \d+$/.test(l));
    while (!turnedAway()) await new Promise((r) => setTimeout(r, 20));
    for (const n of [1, 2, 3]) {
      const till = client(server, { from: `127.0.2.${n}` });
      const res = await till.login('till', 'pw-till');
      const flashes = res.location === DASHBOARD ? [] : flashesOf((await till.get('/login')).text);
      assert.equal(res.location, DASHBOARD, `till ${n}: ${flashes.join(' | ')}`);
    }
  } finally {
    flooding = false;
    await Promise.all(flooders);
  }
});

// Loopback addresses nobody used before, one per call: 127.10.0.1, 127.10.0.2, ...
let freshSeq = 0;
function freshAddress() {
  const n = freshSeq++;
  return `127.${10 + (n >> 16)}.${(n >> 8) & 255}.${1 + (n & 255) % 254}`;
}

test('a till that signed in before gets in within seconds while ever-new addresses flood the lane', async () => {
  await userWithFlags(client, server, await signedIn((s) => client(s, { from: '127.0.3.100' }), server), 'regular', []);
  const till = client(server, { from: '127.0.3.1' });
  assert.equal((await till.login('regular', 'pw-regular')).location, DASHBOARD);
  assert.equal((await till.get('/logout')).location.split('?')[0], '/login');

  // Every flooded sign-in comes from an address and for a name nobody failed with
  // before, so each looks as clean as a till's. `waiting`: those sent and not answered.
  let flooding = true;
  const waiting = new Set();
  const flooders = Array.from({ length: 160 }, async () => {
    while (flooding) {
      const n = freshSeq;
      const signIn = client(server, { from: freshAddress() }).login(`fresh-${n}`, 'guess');
      waiting.add(signIn);
      await signIn.finally(() => waiting.delete(signIn));
    }
  });
  try {
    const from = server.output().length;
    const turnedAway = () => server.output().slice(from).some((l) => /^Sign-ins turned away without a check: \d+$/.test(l));
    while (!turnedAway()) await new Promise((r) => setTimeout(r, 20));
    for (let round = 1; round <= 3; round++) {
      // It goes first, however fast the machine: most of the flood's sign-ins that were
      // waiting when it was sent still wait when it is answered (behind them, none would).
      const before = [...waiting];
      const started = Date.now();
      const res = await till.login('regular', 'pw-regular');
      const took = Date.now() - started;
      const overtaken = before.filter((signIn) => waiting.has(signIn)).length;
      const flashes = res.location === DASHBOARD ? [] : flashesOf((await till.get('/login')).text);
      assert.equal(res.location, DASHBOARD, `round ${round}: ${flashes.join(' | ')}`);
      assert.ok(overtaken >= before.length / 2, `round ${round}: ${overtaken} of the ${before.length} waiting before it still wait`);
      assert.ok(took < 60_000, `round ${round} took ${took} ms`);
      await till.get('/logout');
    }
  } finally {
    flooding = false;
    await Promise.all(flooders);
  }
});

test('a sign-in marks its browser for its user row only; the mark lets that till past its address\'s wait', async () => {
  const admin = await signedIn((s) => client(s, { from: '127.0.4.100' }), server);
  await userWithFlags(client, server, admin, 'marked', []);
  await userWithFlags(client, server, admin, 'reborn_till', []);
  const tillAddress = '127.0.4.1';
  const till = client(server, { from: tillAddress });
  assert.equal((await till.login('reborn_till', 'pw-reborn_till')).location, DASHBOARD);
  const signedInAs = await till.login('marked', 'pw-marked');
  assert.equal(signedInAs.location, DASHBOARD);
  const [mark] = signedInAs.headers.getSetCookie().filter((c) => c.startsWith('device='));
  assert.match(mark, /^device=[\w-]+\.[\w-]+; Max-Age=34560000; HttpOnly; Path=\/login; SameSite=Lax$/);
  // Sign-out leaves it.
  await till.get('/logout');
  assert.ok(till.cookies().device);

  // The user it was earned for is deleted and made again: another row.
  assert.equal((await admin.delete('/users/delete/reborn_till')).status, 200);
  assert.equal((await admin.postJson('/users', { username: 'reborn_till', password: 'pw-reborn_till', permissions: {} })).status, 200);

  // Another browser at the till's address guesses until the address must wait
  // several seconds (the wait after nine failures in a row).
  const guesser = client(server, { from: tillAddress });
  for (let i = 0; ; i++) {
    await guesser.login('nobody-here', `guess-${i}`);
    const [told] = flashesOf((await guesser.get('/login')).text);
    if ((secondsToWait(told) ?? 0) >= 6) break;
    if (secondsToWait(told)) await new Promise((r) => setTimeout(r, 1000 * secondsToWait(told)));
  }
  const device = till.cookies().device;
  const [body, signature] = device.split('.');
  const tampered = `${body.slice(0, -2)}${body.at(-2) === 'A' ? 'B' : 'A'}${body.at(-1)}.${signature}`;
  const cases = [
    ['no mark', 'marked', 'pw-marked', ''],
    ['a mark whose signature does not hold', 'marked', 'pw-marked', `device=${tampered}`],
    ['another name than its users\'', 'admin', 'admin-test-pass', `device=${device}`],
    ['a user deleted and made again', 'reborn_till', 'pw-reborn_till', `device=${device}`],
  ];
  for (const [what, name, password, cookie] of cases) {
    const other = client(server, { from: tillAddress });
    const res = await other.request('POST', '/login', {
      body: new URLSearchParams({ username: name, password }).toString(),
      headers: { 'content-type': 'application/x-www-form-urlencoded', ...(cookie ? { cookie } : {}) },
    });
    assert.equal(res.location, '/login', what);
    const flashes = flashesOf((await other.get('/login')).text);
    assert.equal(flashes.length, 1, what);
    assert.ok(secondsToWait(flashes[0]) !== null, `${what}: ${flashes[0].join(': ')}`);
  }
  // Nor is it a session.
  const asSession = await client(server).get(DASHBOARD, { headers: { cookie: `session=${device}` } });
  assert.equal(asSession.location, '/login');

  // The till itself is checked at once, and gets in.
  assert.equal((await till.login('marked', 'pw-marked')).location, DASHBOARD);
});

test('on a shared till, wrong passwords for another user meet the waits they meet without the mark; the till\'s own user still goes first', async () => {
  await userWithFlags(client, server, await signedIn((s) => client(s, { from: '127.0.5.100' }), server), 'sharer', []);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const cases = [
    { what: 'a browser the administrator signed in on', adminSignedIn: true, till: '127.0.5.1', elsewhere: '127.0.5.2' },
    { what: 'a browser without the administrator\'s mark', adminSignedIn: false, till: '127.0.5.3', elsewhere: '127.0.5.4' },
  ];
  for (const { what, adminSignedIn, till, elsewhere } of cases) {
    const browser = client(server, { from: till });
    // The same browser (its cookies) at another address, or at the till in a tab of its own.
    const sameBrowser = (from) => {
      const tab = client(server, { from });
      tab.jar.cookies = new Map(browser.jar.cookies);
      return tab;
    };
    if (adminSignedIn) {
      assert.equal((await browser.login('admin', 'admin-test-pass')).location, DASHBOARD, what);
      await browser.get('/logout');
    }
    assert.equal((await browser.login('sharer', 'pw-sharer')).location, DASHBOARD, what);

    // The user holding the browser guesses the administrator's password: seven at once
    // (within what one client may have on the lane), and seven more once the wait of
    // the first seven is over. Each is checked.
    for (const round of [1, 2]) {
      const told = await Promise.all(Array.from({ length: 7 }, async (_, i) => {
        const tab = sameBrowser(till);
        assert.equal((await tab.login('admin', `guess-${round}-${i}`)).location, '/login');
        return flashesOf((await tab.get('/login')).text);
      }));
      assert.deepEqual(told, Array(7).fill([WRONG]), `${what}, round ${round}`);
      if (round === 1) await sleep(3000); // the wait after seven failures is 2 s
    }
    // Its own sign-in, from another address, clears its own failures there, not the
    // administrator's: the next guess at the till waits for the till's fourteen failures
    // (30 s), and is turned away.
    assert.equal((await sameBrowser(elsewhere).login('sharer', 'pw-sharer')).location, DASHBOARD, what);
    const guess = sameBrowser(till);
    await guess.get('/login');
    assert.equal((await guess.login('admin', 'guess-3')).location, '/login', what);
    const [told] = flashesOf((await guess.get('/login')).text);
    assert.ok(secondsToWait(told) > 3, `${what}: ${told.join(': ')}`);

    // The user whose own sign-ins on it have not failed gets past the till's wait.
    const own = sameBrowser(till);
    assert.equal((await own.login('sharer', 'pw-sharer')).location, DASHBOARD, what);
  }
});
