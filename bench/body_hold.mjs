// Tills while a few addresses hold request bodies back: `--addresses` loopback
// addresses (127.0.0.2 on) each keep `--per-address` connections that POST `--path`
// announcing `--announce` bytes and send `--send` of them at once, then (with
// `--every-ms`) `--send` more every so often, the last piece of a body together with
// the next request's head; each connection the server closes is opened again.
// Meanwhile, for `--seconds`, once a second: a waiter saves a table's cart on its
// kept-alive connection (an address of its own), and a till from a new address signs
// in and saves a cart, each on a new connection. Prints the held requests' answers
// and the tills' answers and times.
//
//   node bench/body_hold.mjs                          # 4 x 64 anonymous sign-ins announcing 256 KiB
//   node bench/body_hold.mjs --as noflag --path /products-management/import-products --per-address 1 --announce 16777216
//   node bench/body_hold.mjs --as manager --path /products-management/import-products --per-address 1 --announce 16777216
//   node bench/body_hold.mjs --as waiter --addresses 8 --per-address 512 --path /save_cart/7 \
//                            --announce 8192 --send 4096 --every-ms 4000   # one account's slow saves
//
// `--as`: whose session cookie the held requests carry: none (anyone on the network),
// noflag (a signed-in user without any permission flag), waiter (a user with the
// tables flag) or manager (admin, holding the catalogue flag). It starts
// build/pos-server (or POS_SERVER_BIN) on a fresh database through the test harness
// (POS_TEST_DB_* must be set), loopback only.
import { parseArgs } from 'node:util';
import { client, keptAliveClient, startServer } from '../tests/lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn, userWithFlags } from '../tests/lib/pos_fixtures.mjs';
import { heldBodies } from '../tests/lib/raw_http.mjs';
import { Tally, now } from './sales_probe.mjs';

const { values } = parseArgs({
  options: {
    addresses: { type: 'string', default: '4' },
    'per-address': { type: 'string', default: '64' },
    path: { type: 'string', default: '/login' },
    announce: { type: 'string', default: String(256 * 1024) },
    send: { type: 'string', default: '1024' },
    'every-ms': { type: 'string', default: '0' },
    as: { type: 'string', default: 'none' },
    seconds: { type: 'string', default: '60' },
  },
});
const addresses = Number(values.addresses);
const perAddress = Number(values['per-address']);
const seconds = Number(values.seconds);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const server = await startServer();
  try {
    const admin = await signedIn(client, server);
    const catalogue = await seedCatalogue(server);
    await addProduct(server, catalogue, { name: 'Bench tea', price: 5, stock: 1e9 });
    const waiter = await userWithFlags((s) => client(s, { from: '127.0.0.20' }), server, admin, 'waiter',
      ['can_access_tables_section']);
    const cookie = {
      none: '',
      noflag: async () => (await userWithFlags(client, server, admin, 'nobody', [])).jar.header(),
      waiter: async () => (await userWithFlags(client, server, admin, 'flooder', ['can_access_tables_section']))
        .jar.header(),
      manager: () => admin.jar.header(),
    }[values.as];
    if (cookie === undefined) throw new Error(`--as ${values.as}: none, noflag, waiter or manager`);
    const held = typeof cookie === 'function' ? await cookie() : cookie;

    const floods = Array.from({ length: addresses }, (_, i) => heldBodies(server.port, `127.0.0.${2 + i}`, perAddress, {
      path: values.path,
      cookie: held,
      announce: Number(values.announce),
      piece: Number(values.send),
      everyMs: Number(values['every-ms']),
    }));
    await sleep(3000);
    const keptAlive = keptAliveClient(server, { from: '127.0.0.21', cookie: waiter.jar.header() });
    const saves = new Tally('cart saves, kept alive');
    const signIns = new Tally('sign-ins from new addresses');
    const newSaves = new Tally('their cart saves, new connections');
    const until = now() + seconds * 1000;
    for (let i = 1; now() < until; i++) {
      await saves.time(keptAlive.postJson('/save_cart/5', { cart: [{ product_name: 'Bench tea', quantity: i }] }));
      const till = client(server, { from: `127.0.1.${1 + (i % 250)}` });
      await signIns.time(till.login('admin', 'admin-test-pass'));
      await newSaves.time(till.postJson('/save_cart/6', { cart: [{ product_name: 'Bench tea', quantity: i }] }));
      await sleep(1000);
    }
    floods.forEach((flood) => flood.stop());
    keptAlive.close();
    const answers = {};
    for (const f of floods) for (const [k, n] of Object.entries(f.answers)) answers[k] = (answers[k] ?? 0) + n;
    console.log(`${addresses} addresses x ${perAddress} POST ${values.path} announcing ${values.announce} bytes, ` +
      `sending ${values.send}${Number(values['every-ms']) ? ` every ${values['every-ms']} ms` : ''}, ` +
      `cookie: ${values.as}; ${seconds} s`);
    console.log(`held connections opened: ${floods.reduce((n, f) => n + f.opened(), 0)}; ` +
      `their answers: ${JSON.stringify(answers)}`);
    for (const tally of [saves, signIns, newSaves]) tally.print();
  } finally {
    await server.stop();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
