// Sales during a sign-in flood: one waiter saves a table's order and reads it back
// (save_cart, get_cart_items) one request after another, first on an idle server,
// then while many anonymous clients post wrong passwords for an existing user to
// /login as fast as they are answered (each one costs a password check). The flood
// runs in a thread of its own, so its answers do not delay the measuring client. Reports the median and 99th percentile of each, idle and flooded,
// and how many sign-ins per second the flood got answered. Then, with the flood still
// on, `--tills` other tills (each from a loopback address of its own, as the
// flooders share one) sign in with the right password one after another: how
// many got in, and how long each waited.
//
//   node bench/signin_flood.mjs [--flooders 200] [--rounds 200] [--tills 10]
//   node bench/signin_flood.mjs --addresses 249 --till-seconds 60 [--rounds 50]
//   node bench/signin_flood.mjs --fresh 160 --till-seconds 60 [--rounds 50]
//
// With --addresses the flood comes from that many loopback addresses
// (127.0.0.2 on), two connections each (--flooders is then ignored), and for
// --till-seconds tills with a clean record (an address of their own each, a user
// of their own that never failed) sign in one after another: how many got in.
//
// With --fresh N, N connections flood, each sign-in from a loopback address nobody
// used before (127.10.0.1 on) and for a name nobody typed before, so each looks as
// clean as a till; a known till (one browser that signed in as its user before the
// flood, and signed out) signs in and out again one after another for --till-seconds:
// how many of its sign-ins got in, and how long each took.
//
// It starts build/pos-server (or POS_SERVER_BIN) on a fresh database through the
// test harness (POS_TEST_DB_* must be set).
import { parseArgs } from 'node:util';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { client, startServer } from '../tests/lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn } from '../tests/lib/pos_fixtures.mjs';
import { measure, now, row } from './sales_probe.mjs';

const DASHBOARD = '/Qormel/Dashboard/dashboard';

const { values } = parseArgs({
  options: {
    flooders: { type: 'string', default: '200' },
    rounds: { type: 'string', default: '200' },
    tills: { type: 'string', default: '10' },
    addresses: { type: 'string', default: '0' },
    fresh: { type: 'string', default: '0' },
    'till-seconds': { type: 'string', default: '60' },
  },
});
const addresses = Number(values.addresses);
const fresh = Number(values.fresh);
const tillSeconds = Number(values['till-seconds']);
const tills = Number(values.tills);
const flooders = fresh || (addresses ? 2 * addresses : Number(values.flooders));
const rounds = Number(values.rounds);

// The flood: every client signs in again as soon as it is answered, until told to stop.
async function floodThread() {
  let flooding = true;
  let answered = 0;
  parentPort.on('message', () => (flooding = false));
  const report = setInterval(() => parentPort.postMessage(answered), 100);
  const { addresses: spread, fresh: everNew } = workerData;
  let seq = 0;
  await Promise.all(Array.from({ length: workerData.flooders }, async (_, i) => {
    const visitor = spread ? client(workerData.baseUrl, { from: `127.0.0.${2 + (i % spread)}` }) : client(workerData.baseUrl);
    while (flooding) {
      if (everNew) {
        const n = seq++;
        const from = `127.${10 + (n >> 16)}.${(n >> 8) & 255}.${1 + (n & 255) % 254}`;
        await client(workerData.baseUrl, { from }).login(`fresh-${n}`, 'wrong');
      } else {
        await visitor.login('admin', 'wrong');
      }
      answered++;
    }
  }));
  clearInterval(report);
  parentPort.postMessage(answered);
  parentPort.close();
}

async function main() {
  const server = await startServer();
  try {
    const catalogue = await seedCatalogue(server);
    await addProduct(server, catalogue, { name: 'Bench tea', price: 5, stock: 1e9 });
    const waiter = await signedIn(client, server);
    await measure(waiter, 1, rounds); // warm-up: connections, caches

    const idle = await measure(waiter, 2, rounds);

    let answered = 0;
    if (addresses || fresh) {
      const made = await waiter.postJson('/users', { username: 'till', password: 'pw-till', permissions: {} });
      if (made.status !== 200) throw new Error(`creating the till's user: ${made.status}`);
    }
    // The known till signs in once before the flood (its browser keeps what the server set).
    const knownTill = client(server, { from: '127.0.2.1' });
    if (fresh) {
      if ((await knownTill.login('till', 'pw-till')).location !== DASHBOARD) throw new Error('the till did not sign in');
      await knownTill.get('/logout');
    }
    const flood = new Worker(new URL(import.meta.url), {
      workerData: { flooders, addresses, fresh, baseUrl: server.baseUrl },
    });
    flood.on('message', (n) => (answered = n));
    const ended = new Promise((r) => flood.on('exit', r));
    while (answered < flooders) await new Promise((r) => setTimeout(r, 20));
    const floodStart = now();
    const startCount = answered;
    const flooded = await measure(waiter, 3, rounds);
    const floodSeconds = (now() - floodStart) / 1000;
    const rate = (answered - startCount) / floodSeconds;
    const tillTimes = [];
    let tillsIn = 0;
    let cleanTried = 0;
    const cleanUntil = now() + tillSeconds * 1000;
    for (let i = 0; (addresses || fresh) && now() < cleanUntil; i++) {
      const till = fresh ? knownTill : client(server, { from: `127.0.${1 + Math.floor(i / 250)}.${1 + (i % 250)}` });
      const t = now();
      const res = await till.login('till', 'pw-till');
      tillTimes.push(now() - t);
      cleanTried++;
      if (res.location === DASHBOARD) tillsIn++;
      if (fresh) await till.get('/logout');
    }
    for (let i = 0; !addresses && !fresh && i < tills; i++) {
      const till = client(server, { from: `127.0.0.${2 + i}` });
      const t = now();
      const res = await till.login('admin', 'admin-test-pass');
      tillTimes.push(now() - t);
      if (res.location === DASHBOARD) tillsIn++;
    }
    flood.postMessage('stop');
    await ended;

    const from = fresh ? ', each sign-in from a new address' : addresses ? ` from ${addresses} addresses` : '';
    console.log(`${rounds} rounds of save_cart + get_cart_items; ${flooders} clients posting wrong passwords${from}`);
    row('idle', idle);
    row('flooded', flooded);
    console.log(`sign-in answers during the flood: ${rate.toFixed(0)} per second`);
    if (fresh) {
      tillTimes.sort((a, b) => a - b);
      console.log(`known till's sign-ins during ${tillSeconds} s of the flood: ${tillsIn} of ${cleanTried} in; ` +
        `median ${tillTimes[Math.floor(cleanTried / 2)].toFixed(0)} ms, ` +
        `p90 ${tillTimes[Math.floor(cleanTried * 0.9)].toFixed(0)} ms, longest ${tillTimes.at(-1).toFixed(0)} ms`);
    } else if (addresses) {
      const first = tillTimes[0];
      tillTimes.sort((a, b) => a - b);
      console.log(`clean tills signing in during ${tillSeconds} s of the flood: ${tillsIn} of ${cleanTried} in; ` +
        `the first in ${first.toFixed(0)} ms; median ${tillTimes[Math.floor(cleanTried / 2)].toFixed(0)} ms, ` +
        `p90 ${tillTimes[Math.floor(cleanTried * 0.9)].toFixed(0)} ms, longest ${tillTimes.at(-1).toFixed(0)} ms`);
    } else if (tills) {
      tillTimes.sort((a, b) => a - b);
      console.log(`other tills signing in during the flood: ${tillsIn} of ${tills} in; ` +
        `median ${tillTimes[Math.floor(tills / 2)].toFixed(0)} ms, longest ${tillTimes.at(-1).toFixed(0)} ms`);
    }
  } finally {
    await server.stop();
  }
}

if (isMainThread) await main();
else await floodThread();
