// Broadcast latency of the real-time hub: N signed-in WebSocket clients, one more
// client sends `cart_updated`, and the hub relays it as `table_updated` to all of
// them (and to the sender). One round is the time from the sender's emit to the
// moment the last of the N clients has the event; the script reports the median
// and the 99th percentile over the rounds.
//
//   node bench/broadcast.mjs [--clients 500] [--rounds 200] [--threads 4]
//                            [--url http://127.0.0.1:8080 --user admin --password ...]
//
// Without --url it starts build/pos-server on a fresh database through the test
// harness (POS_TEST_DB_* must be set, as scripts/test sets them). The clients are
// spread over worker threads so that the reading side is not one busy event loop;
// every thread stamps arrivals with the same monotonic clock.
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { parseArgs } from 'node:util';
import { io } from 'socket.io-client';

const now = () => Number(process.hrtime.bigint()) / 1e6; // ms, monotonic, shared by all threads

function connect(url, cookie) {
  return new Promise((resolve, reject) => {
    const socket = io(url, {
      transports: ['websocket'],
      extraHeaders: { cookie },
      reconnection: false,
      forceNew: true,
    });
    const timer = setTimeout(() => reject(new Error('no connection_established within 30 s')), 30_000);
    socket.once('connection_established', () => {
      clearTimeout(timer);
      resolve(socket);
    });
    socket.once('connect_error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
}

if (!isMainThread) {
  // A share of the clients: reports, per round, when its last client got the event.
  const { url, cookie, count } = workerData;
  const sockets = [];
  for (let i = 0; i < count; i++) sockets.push(await connect(url, cookie));
  let round = -1;
  let pending = 0;
  let last = 0;
  for (const socket of sockets) {
    socket.on('table_updated', (data) => {
      if (data.table_number !== round + 1) return;
      last = now();
      if (--pending === 0) parentPort.postMessage({ round, last });
    });
  }
  parentPort.on('message', (msg) => {
    if (msg.round !== undefined) {
      round = msg.round;
      pending = sockets.length;
    } else if (msg.close) {
      for (const s of sockets) s.disconnect();
      parentPort.close();
    }
  });
  parentPort.postMessage({ ready: true });
} else {
  const { values } = parseArgs({
    options: {
      clients: { type: 'string', default: '500' },
      rounds: { type: 'string', default: '200' },
      threads: { type: 'string', default: '4' },
      url: { type: 'string' },
      user: { type: 'string', default: 'admin' },
      password: { type: 'string', default: 'admin-test-pass' },
    },
  });
  const clients = Number(values.clients);
  const rounds = Number(values.rounds);
  const threads = Math.min(Number(values.threads), clients);

  const { startServer, client } = await import('../tests/lib/harness.mjs');
  const server = values.url ? null : await startServer({ adminPassword: values.password });
  const url = values.url ?? server.baseUrl;
  try {
    const visitor = client(url);
    const res = await visitor.login(values.user, values.password);
    const cookie = visitor.jar.header();
    if (res.status !== 302 || !cookie) throw new Error(`sign-in failed (${res.status})`);

    const started = now();
    const workers = [];
    for (let t = 0; t < threads; t++) {
      const count = Math.floor(clients / threads) + (t < clients % threads ? 1 : 0);
      const worker = new Worker(new URL(import.meta.url), { workerData: { url, cookie, count } });
      workers.push(worker);
    }
    await Promise.all(
      workers.map(
        (w) =>
          new Promise((resolve, reject) => {
            w.once('error', reject);
            w.once('message', (m) => (m.ready ? resolve() : reject(new Error('unexpected message'))));
          }),
      ),
    );
    const sender = await connect(url, cookie);
    console.log(`${clients} clients connected in ${(now() - started).toFixed(0)} ms (${threads} threads)`);

    const times = [];
    for (let round = 0; round < rounds; round++) {
      for (const w of workers) w.postMessage({ round });
      const arrivals = workers.map(
        (w) => new Promise((resolve) => w.once('message', (m) => resolve(m.last))),
      );
      // Let the workers take the round number before the event can arrive.
      await new Promise((r) => setTimeout(r, 5));
      const sent = now();
      sender.emit('cart_updated', { table_number: round + 1, cart: [{ product_name: 'bench', quantity: 1 }] });
      const last = Math.max(...(await Promise.all(arrivals)));
      times.push(last - sent);
    }

    times.sort((a, b) => a - b);
    const pick = (q) => times[Math.min(times.length - 1, Math.ceil(q * times.length) - 1)];
    console.log(
      `broadcast to ${clients} clients over ${rounds} rounds: ` +
        `median ${pick(0.5).toFixed(2)} ms, p99 ${pick(0.99).toFixed(2)} ms, ` +
        `min ${times[0].toFixed(2)} ms, max ${times[times.length - 1].toFixed(2)} ms`,
    );

    sender.disconnect();
    for (const w of workers) w.postMessage({ close: true });
    await Promise.all(workers.map((w) => new Promise((r) => w.once('exit', r))));
  } finally {
    await server?.stop();
  }
}
