// Server memory during a flood of real-time handshakes: `--connections` kept-alive
// connections each ask for a new polling handshake
// (GET /socket.io/?EIO=4&transport=polling) as soon as the last one is answered,
// for `--seconds`, and never connect. Prints the server's resident memory before,
// every few seconds during and after the flood (after `--after` seconds, past the
// 45 s a handshake may wait for its connection), with the answers counted by status
// and the console lines and bytes the flood caused.
//
//   node bench/handshake_flood.mjs [--connections 32] [--seconds 90] [--after 60] [--signed-in] [--connect]
//
// Without --signed-in the handshakes carry no cookie (anyone on the network);
// with it they carry a signed-in user's session cookie. With --connect a user
// without any permission flag makes them, and each one connects (POST "40", reads
// its greeting) before it is abandoned. It starts build/pos-server
// (or POS_SERVER_BIN) on a fresh database through the test harness
// (POS_TEST_DB_* must be set) and talks to it over loopback only.
import http from 'node:http';
import { parseArgs } from 'node:util';
import { client, startServer } from '../tests/lib/harness.mjs';
import { residentKiB } from '../tests/lib/raw_http.mjs';

const { values } = parseArgs({
  options: {
    connections: { type: 'string', default: '32' },
    seconds: { type: 'string', default: '90' },
    after: { type: 'string', default: '60' },
    'signed-in': { type: 'boolean', default: false },
    connect: { type: 'boolean', default: false },
  },
});
const connections = Number(values.connections);
const seconds = Number(values.seconds);
const afterSeconds = Number(values.after);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (kib) => `${(kib / 1024).toFixed(1)} MB`;

function request(server, agent, cookie, { method = 'GET', query = '', body } = {}) {
  return new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1', port: server.port, path: `/socket.io/?EIO=4&transport=polling${query}`, agent, method,
      headers: cookie ? { cookie } : {},
    }, (res) => {
      let text = '';
      res.on('data', (d) => { if (text.length < 200) text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
      res.on('error', () => resolve({ status: -1, text }));
    });
    req.on('error', () => resolve({ status: -1, text: '' }));
    req.end(body);
  });
}

// One handshake, and with --connect its Socket.IO connection; the handshake's status.
async function handshake(server, agent, cookie) {
  const open = await request(server, agent, cookie);
  if (!values.connect || open.status !== 200) return open.status;
  const query = `&sid=${JSON.parse(open.text.slice(1)).sid}`;
  await request(server, agent, cookie, { method: 'POST', query, body: '40' });
  await request(server, agent, cookie, { query });
  return open.status;
}

async function main() {
  const server = await startServer();
  try {
    let cookie = '';
    if (values['signed-in'] || values.connect) {
      const admin = client(server);
      if ((await admin.login('admin', 'admin-test-pass')).status !== 302) throw new Error('sign-in failed');
      cookie = admin.jar.header();
      if (values.connect) {
        const made = await admin.postJson('/users', { username: 'clerk', password: 'pw-clerk', permissions: {} });
        if (made.status !== 200) throw new Error(`creating the user: ${made.status}`);
        const clerk = client(server);
        if ((await clerk.login('clerk', 'pw-clerk')).status !== 302) throw new Error('sign-in failed');
        cookie = clerk.jar.header();
      }
    }
    await sleep(1000);
    const before = residentKiB(server.process.pid);
    const linesBefore = server.output().length;
    const kind = values.connect ? 'connected-then-abandoned' : cookie ? 'signed-in' : 'cookie-less';
    console.log(`${connections} connections, ${seconds} s of ${kind} handshakes`);
    console.log(`before: ${mb(before)}`);

    const agent = new http.Agent({ keepAlive: true, maxSockets: connections });
    const statuses = {};
    let answered = 0;
    const deadline = Date.now() + seconds * 1000;
    const flooders = Array.from({ length: connections }, async () => {
      while (Date.now() < deadline) {
        const status = await handshake(server, agent, cookie);
        statuses[status] = (statuses[status] ?? 0) + 1;
        answered++;
      }
    });
    let peak = before;
    const started = Date.now();
    const sampler = (async () => {
      while (Date.now() < deadline) {
        await sleep(Math.min(10_000, Math.max(100, deadline - Date.now())));
        const now = residentKiB(server.process.pid);
        peak = Math.max(peak, now);
        console.log(`during, ${((Date.now() - started) / 1000).toFixed(0)} s: ${mb(now)} (${answered} handshakes answered)`);
      }
    })();
    await Promise.all([...flooders, sampler]);
    agent.destroy();
    const floodLines = server.output().slice(linesBefore);
    const floodBytes = floodLines.reduce((n, line) => n + Buffer.byteLength(line) + 1, 0);
    console.log(`answers: ${JSON.stringify(statuses)}, ${(answered / seconds).toFixed(0)} a second`);
    console.log(`console during the flood: ${floodLines.length} lines, ${floodBytes} bytes`);
    console.log(`peak during: ${mb(peak)} (+${mb(peak - before)})`);
    await sleep(afterSeconds * 1000);
    const after = residentKiB(server.process.pid);
    console.log(`after ${afterSeconds} s: ${mb(after)} (+${mb(after - before)})`);
  } finally {
    await server.stop();
  }
}

await main();
