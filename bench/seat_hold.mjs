// Sign-ins from new addresses while a few addresses hold idle connections:
// `--addresses` loopback addresses (127.0.0.2 on) each open `--per-address`
// connections that do nothing (a third never send a byte, a third stop inside a
// request head, a third stay kept alive after one answer) and open each one again
// `--reopen-ms` after the server closes it. Meanwhile, for `--seconds`, a till from a
// new loopback address each time (127.0.1.x) signs in, one after another. Prints how
// many connections the flood held, how many it opened again, and the sign-ins'
// answers and times.
//
//   node bench/seat_hold.mjs [--addresses 4] [--per-address 1024] [--seconds 60] [--reopen-ms 500]
//
// It starts build/pos-server (or POS_SERVER_BIN) on a fresh database through the
// test harness (POS_TEST_DB_* must be set) and talks to it over loopback only.
import { execSync } from 'node:child_process';
import { parseArgs } from 'node:util';
import { client, startServer } from '../tests/lib/harness.mjs';
import { idleConnections } from '../tests/lib/raw_http.mjs';
import { answeredWithin, answersLine, now } from './sales_probe.mjs';

const { values } = parseArgs({
  options: {
    addresses: { type: 'string', default: '4' },
    'per-address': { type: 'string', default: '1024' },
    seconds: { type: 'string', default: '60' },
    'reopen-ms': { type: 'string', default: '500' },
  },
});
const addresses = Number(values.addresses);
const perAddress = Number(values['per-address']);
const seconds = Number(values.seconds);
const reopenMs = Number(values['reopen-ms']);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const server = await startServer();
  try {
    const floods = Array.from({ length: addresses },
      (_, i) => idleConnections(server.port, `127.0.0.${2 + i}`, perAddress, { reopenMs }));
    const opened = () => floods.reduce((sum, f) => sum + f.opened(), 0);
    await sleep(3000);
    const held = Number(execSync(`ss -tnH state established '( sport = :${server.port} )' | wc -l`).toString());
    const openedBefore = opened();
    const answers = {};
    const times = [];
    const until = now() + seconds * 1000;
    for (let i = 0; now() < until; i++) {
      const t = now();
      const res = await answeredWithin(
        client(server, { from: `127.0.1.${1 + (i % 250)}` }).login('admin', 'admin-test-pass'), 10_000);
      times.push(now() - t);
      answers[res.status] = (answers[res.status] ?? 0) + 1;
      await sleep(200);
    }
    floods.forEach((flood) => flood.stop());
    console.log(`${addresses} addresses x ${perAddress} idle connections, opened again ${reopenMs} ms after each close`);
    console.log(`connections the server held from them: ${held}; opened again during ${seconds} s: ` +
      `${opened() - openedBefore}`);
    answersLine('sign-ins from new addresses', answers, times);
  } finally {
    await server.stop();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
