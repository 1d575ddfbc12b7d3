// Till saves while a few addresses hold request bodies back: `--addresses` loopback
// addresses (127.0.0.2 on) each keep `--per-address` connections that POST `--path`
// announcing `--announce` bytes, send `--send` of them and wait; each connection the
// server answers or closes is opened again. Meanwhile, for `--seconds`, a waiter (its
// own address) saves a table's cart and a till from a new address signs in, every
// second. Prints the waiter's and the tills' answers and times.
//
//   node bench/body_hold.mjs                          # 4 x 64 anonymous sign-ins announcing 256 KiB
//   node bench/body_hold.mjs --as noflag --path /products-management/import-products --per-address 1 --announce 16777216
//   node bench/body_hold.mjs --as manager --path /products-management/import-products --per-address 1 --announce 16777216
//
// `--as`: whose session cookie the held requests carry: none (anyone on the network),
// noflag (a signed-in user without any permission flag) or manager (admin, holding
// the catalogue flag). It starts build/pos-server (or POS_SERVER_BIN) on a fresh
// database through the test harness (POS_TEST_DB_* must be set), loopback only.
import net from 'node:net';
import { parseArgs } from 'node:util';
import { client, startServer } from '../tests/lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn, userWithFlags } from '../tests/lib/pos_fixtures.mjs';
import { answeredWithin, answersLine, now } from './sales_probe.mjs';

const { values } = parseArgs({
  options: {
    addresses: { type: 'string', default: '4' },
    'per-address': { type: 'string', default: '64' },
    path: { type: 'string', default: '/login' },
    announce: { type: 'string', default: String(256 * 1024) },
    send: { type: 'string', default: '1024' },
    as: { type: 'string', default: 'none' },
    seconds: { type: 'string', default: '60' },
  },
});
const addresses = Number(values.addresses);
const perAddress = Number(values['per-address']);
const announce = Number(values.announce);
const send = Number(values.send);
const seconds = Number(values.seconds);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The held requests: each one answered or closed is sent again, until `stop()`.
function hold(port, from, count, cookie, counts) {
  const live = new Set();
  let stopped = false;
  const open = () => {
    if (stopped) return;
    const sock = net.connect({ host: '127.0.0.1', port, localAddress: from });
    live.add(sock);
    counts.sent++;
    let answer = '';
    sock.on('data', (d) => (answer += d.toString('latin1')));
    sock.on('error', () => {});
    sock.on('close', () => {
      live.delete(sock);
      const status = answer.match(/^HTTP\/1\.1 (\d{3})/)?.[1] ?? 'closed';
      counts.answers[status] = (counts.answers[status] ?? 0) + 1;
      setTimeout(open, 200);
    });
    sock.on('connect', () => {
      sock.write(`POST ${values.path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
        'Content-Type: application/x-www-form-urlencoded\r\n' +
        `${cookie ? `Cookie: ${cookie}\r\n` : ''}Content-Length: ${announce}\r\n\r\n`);
      sock.write(Buffer.alloc(send, 'a'));
    });
  };
  for (let i = 0; i < count; i++) open();
  return () => {
    stopped = true;
    live.forEach((s) => s.destroy());
  };
}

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
      manager: () => admin.jar.header(),
    }[values.as];
    if (cookie === undefined) throw new Error(`--as ${values.as}: none, noflag or manager`);
    const held = typeof cookie === 'function' ? await cookie() : cookie;

    const counts = { sent: 0, answers: {} };
    const stops = Array.from({ length: addresses }, (_, i) =>
      hold(server.port, `127.0.0.${2 + i}`, perAddress, held, counts));
    await sleep(1000);
    const saves = {};
    const saveTimes = [];
    const signIns = {};
    const signInTimes = [];
    const until = now() + seconds * 1000;
    for (let i = 1; now() < until; i++) {
      let t = now();
      const saved = await answeredWithin(
        waiter.postJson('/save_cart/5', { cart: [{ product_name: 'Bench tea', quantity: i }] }), 10_000);
      saveTimes.push(now() - t);
      saves[saved.status] = (saves[saved.status] ?? 0) + 1;
      t = now();
      const res = await answeredWithin(client(server, { from: `127.0.1.${1 + (i % 250)}` }).login('admin', 'admin-test-pass'),
        10_000);
      signInTimes.push(now() - t);
      signIns[res.status] = (signIns[res.status] ?? 0) + 1;
      await sleep(1000);
    }
    stops.forEach((stop) => stop());
    console.log(`${addresses} addresses x ${perAddress} POST ${values.path} announcing ${announce} bytes, sending ${send}, ` +
      `cookie: ${values.as}; ${seconds} s`);
    console.log(`held requests sent: ${counts.sent}; their answers: ${JSON.stringify(counts.answers)}`);
    answersLine('cart saves', saves, saveTimes);
    answersLine('sign-ins from new addresses', signIns, signInTimes);
  } finally {
    await server.stop();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
