// Server memory while many connections each send a large body and hold back its
// last byte: `--connections` connections POST `--path` with a declared length of
// 16 MiB - 1 KiB, write all of it but one byte as fast as the server reads, and
// keep the connection open for `--seconds`. Prints the server's resident memory
// before, its peak during, and what it was answered (status, or none).
//
//   node bench/body_flood.mjs [--connections 64] [--seconds 60] [--path /save_cart] [--signed-in]
//
// Without --signed-in the requests carry no cookie (anyone on the network); with it
// they carry a signed-in user's session cookie (try an upload route then, e.g.
// --path /products-management/import-products). It starts build/pos-server (or
// POS_SERVER_BIN) on a fresh database through the test harness (POS_TEST_DB_* must
// be set) and talks to it over loopback only.
import net from 'node:net';
import { parseArgs } from 'node:util';
import { client, startServer } from '../tests/lib/harness.mjs';
import { signedIn } from '../tests/lib/pos_fixtures.mjs';
import { residentKiB } from '../tests/lib/raw_http.mjs';

const { values } = parseArgs({
  options: {
    connections: { type: 'string', default: '64' },
    seconds: { type: 'string', default: '60' },
    path: { type: 'string', default: '/save_cart' },
    'signed-in': { type: 'boolean', default: false },
  },
});
const connections = Number(values.connections);
const seconds = Number(values.seconds);
const LENGTH = 16 * 1024 * 1024 - 1024;
const PIECE = Buffer.alloc(256 * 1024, 'a');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (kib) => `${(kib / 1024).toFixed(1)} MB`;

// One connection: the head, then the body but its last byte, written as the socket drains.
function flood(port, cookie) {
  const sock = net.connect({ host: '127.0.0.1', port });
  const state = { sock, answer: '', sent: 0 };
  sock.on('data', (d) => { state.answer += d.toString('latin1'); });
  sock.on('error', () => {});
  sock.on('connect', () => {
    sock.write(`POST ${values.path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
      'Content-Type: application/octet-stream\r\n' +
      `${cookie ? `Cookie: ${cookie}\r\n` : ''}Content-Length: ${LENGTH}\r\n\r\n`);
    const more = () => {
      while (state.sent < LENGTH - 1 && !sock.destroyed) {
        const n = Math.min(PIECE.length, LENGTH - 1 - state.sent);
        state.sent += n;
        if (!sock.write(n === PIECE.length ? PIECE : PIECE.subarray(0, n))) return sock.once('drain', more);
      }
    };
    more();
  });
  return state;
}

async function main() {
  const server = await startServer();
  try {
    const cookie = values['signed-in'] ? (await signedIn(client, server)).jar.header() : '';
    await sleep(1000);
    const pid = server.process.pid;
    const before = residentKiB(pid);
    const linesBefore = server.output().length;
    const floods = Array.from({ length: connections }, () => flood(server.port, cookie));
    let peak = before;
    const started = Date.now();
    while (Date.now() - started < seconds * 1000) {
      await sleep(250);
      peak = Math.max(peak, residentKiB(pid));
    }
    const statuses = {};
    for (const f of floods) {
      const status = f.answer.match(/^HTTP\/1\.1 (\d{3})/)?.[1] ?? 'none';
      statuses[status] = (statuses[status] ?? 0) + 1;
    }
    const sentMiB = floods.reduce((s, f) => s + f.sent, 0) / 1024 / 1024;
    for (const f of floods) f.sock.destroy();
    await sleep(2000);
    console.log(`${connections} connections, ${values.path}, ${values['signed-in'] ? 'signed in' : 'no cookie'}, ${seconds} s`);
    console.log(`resident memory: before ${mb(before)}, peak ${mb(peak)}, after ${mb(residentKiB(pid))}`);
    console.log(`answers: ${JSON.stringify(statuses)}; body bytes written by the clients: ${sentMiB.toFixed(0)} MiB`);
    console.log(`console lines: ${server.output().length - linesBefore}`);
  } finally {
    await server.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
