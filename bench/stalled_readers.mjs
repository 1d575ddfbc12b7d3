// Tills on new connections while readers that take nothing arrive by the thousand:
// `--addresses` loopback addresses (127.0.0.2 on) each open `--per-address`
// connections with a small receive buffer, each asking `--asks` times at once for the
// stylesheet (232 KB, public) and never reading a byte; each one the server closes or
// resets is opened again `--reopen-ms` later. From the moment the flood starts, for
// `--seconds`, a till from a new loopback address each time (127.0.1.x) asks for the
// sign-in page, signs in, saves a table and sells at the counter, each on a new
// connection, one after another. Prints, second by second, how many of the flood's
// connections the listener had answered (the rate it takes them, and how long they
// waited for the first byte) and how many were open; then the tills' answers and times.
//
//   node bench/stalled_readers.mjs [--addresses 8] [--per-address 512] [--asks 3]
//                                  [--seconds 40] [--reopen-ms 500] [--max-connections 4096]
//                                  [--console PATTERN]   (the server's console lines matching it)
//
// It starts build/pos-server (or POS_SERVER_BIN) on a fresh database through the test
// harness (POS_TEST_DB_* must be set) and talks to it over loopback only.
import { execSync } from 'node:child_process';
import { parseArgs } from 'node:util';
import { client, startServer } from '../tests/lib/harness.mjs';
import { addProduct, addTables, seedCatalogue } from '../tests/lib/pos_fixtures.mjs';
import { residentKiB, stalledReaders } from '../tests/lib/raw_http.mjs';
import { Tally, now } from './sales_probe.mjs';

const { values } = parseArgs({
  options: {
    addresses: { type: 'string', default: '8' },
    'per-address': { type: 'string', default: '512' },
    asks: { type: 'string', default: '3' },
    seconds: { type: 'string', default: '40' },
    'reopen-ms': { type: 'string', default: '500' },
    'max-connections': { type: 'string', default: '4096' },
    console: { type: 'string' }, // a pattern: the server's console lines matching it are printed at the end
  },
});
const seconds = Number(values.seconds);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const server = await startServer({ env: { POS_MAX_CONNECTIONS: values['max-connections'] } });
  try {
    const catalogue = await seedCatalogue(server);
    const item = await addProduct(server, catalogue, { name: 'Bench sale', price: 5, stock: 1e9 });
    await addTables(server, [5]);
    const idleKiB = residentKiB(server.process.pid);
    const addresses = Array.from({ length: Number(values.addresses) }, (_, i) => `127.0.0.${2 + i}`);
    // Each second, as the flood reports: the connections waiting in the listener's
    // queue (established, not yet accepted).
    const queued = () => Number(execSync(`ss -ltnH 'sport = :${server.port}'`).toString().trim().split(/\s+/)[1] ?? 0);
    const flood = stalledReaders(server.port, addresses, Number(values['per-address']),
      { asks: Number(values.asks), reopenMs: Number(values['reopen-ms']), onLine: (l) => (l.queued = queued()) });
    let peakKiB = idleKiB;
    const sampler = setInterval(() => (peakKiB = Math.max(peakKiB, residentKiB(server.process.pid))), 250);

    const tallies = { page: new Tally('  sign-in page', 30_000), signIn: new Tally('  sign-in', 30_000),
      save: new Tally('  table save', 30_000), sale: new Tally('  counter sale', 30_000) };
    const sale = { cart: [{ product_id: item, product_name: 'Bench sale', quantity: 1, price: 5 }],
      subtotal: 5, discount_amount: 0, final_total: 5 };
    const started = now();
    const firsts = [];
    for (let i = 1; now() - started < seconds * 1000; i++) {
      const t = now();
      const till = client(server, { from: `127.0.1.${1 + (i % 250)}` });
      const steps = [];
      const step = async (tally, promise) => {
        const s0 = now();
        const res = await tally.time(promise);
        steps.push(`${res.status} ${((now() - s0) / 1000).toFixed(1)} s`);
        return res;
      };
      await step(tallies.page, till.get('/login'));
      const signIn = await step(tallies.signIn, till.login('admin', 'admin-test-pass'));
      if (signIn.status === 302) {
        await step(tallies.save, till.postJson('/save_cart/5', { cart: [{ product_name: 'Bench sale', quantity: i }] }));
        await step(tallies.sale, till.postJson('/checkout_american', sale));
      }
      if (firsts.length < 6) firsts.push(`${((t - started) / 1000).toFixed(1)} s: ${steps.join(', ')}`);
      await sleep(100);
    }
    clearInterval(sampler);
    const lines = flood.lines;
    await flood.stop();

    console.log(`${addresses.length} addresses x ${values['per-address']} readers taking nothing, ` +
      `${values.asks} asks each, ${values['max-connections']} seats, ${seconds} s`);
    console.log('  second: flood connections accepted by the listener in that second, left in its queue; ' +
      'answered (their wait for the first byte, median / longest)');
    let accepted = 0;
    let answered = 0;
    for (const l of lines.slice(0, 10)) {
      const w = [...l.waits].sort((a, b) => a - b);
      const waits = w.length ? `${w[Math.floor(w.length / 2)].toFixed(2)} / ${w.at(-1).toFixed(2)} s` : '-';
      const taken = l.connects - l.queued;
      console.log(`  ${String(Math.round(l.t)).padStart(3)}: ${String(taken - accepted).padStart(5)} accepted, ` +
        `${String(l.queued).padStart(4)} queued; ${String(l.answered - answered).padStart(5)} answered (${waits})`);
      accepted = taken;
      answered = l.answered;
    }
    const last = lines.at(-1);
    if (last) {
      console.log(`  in all: ${last.opened} opened, ${last.answered} answered, ${last.closed} ended by the server, ` +
        `${last.failed} never connected`);
    }
    console.log('  the first tills (when each began: the sign-in page, the sign-in, the table save, the counter sale):');
    for (const f of firsts) console.log(`    ${f}`);
    for (const tally of Object.values(tallies)) tally.print();
    console.log(`  server memory: idle ${(idleKiB / 1024).toFixed(0)} MiB, peak ${(peakKiB / 1024).toFixed(0)} MiB`);
    if (values.console) {
      const pattern = new RegExp(values.console);
      for (const line of server.output().filter((l) => pattern.test(l))) console.log(`  console: ${line}`);
    }
  } finally {
    await server.stop();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
