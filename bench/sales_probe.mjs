// The sales probe of the flood benchmarks: one waiter saves a table's order and
// reads it back, `rounds` times one request after another, timing each request.
import http from 'node:http';
import { isMainThread, parentPort } from 'node:worker_threads';
import { client } from '../tests/lib/harness.mjs';

export const now = () => Number(process.hrtime.bigint()) / 1e6;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

export async function measure(waiter, table, rounds) {
  const times = { save_cart: [], get_cart_items: [] };
  for (let i = 1; i <= rounds; i++) {
    let t = now();
    const saved = await waiter.postJson(`/save_cart/${table}`, { cart: [{ product_name: 'Bench tea', quantity: i }] });
    times.save_cart.push(now() - t);
    t = now();
    const read = await waiter.get(`/get_cart_items/${table}`);
    times.get_cart_items.push(now() - t);
    if (saved.status !== 200 || read.status !== 200) throw new Error(`answers ${saved.status} / ${read.status}`);
  }
  return times;
}

export function row(label, times) {
  const cells = Object.entries(times).map(([kind, list]) => {
    const sorted = [...list].sort((a, b) => a - b);
    return `${kind} p50 ${percentile(sorted, 50).toFixed(1)} ms, p99 ${percentile(sorted, 99).toFixed(1)} ms`;
  });
  console.log(`${label.padEnd(8)} ${cells.join(' | ')}`);
}

// The answer of `promise` (an object with `status`), or a stand-in after `ms` or on
// a failure, so that a probe never waits for ever.
export function answeredWithin(promise, ms) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve({ status: `no answer in ${ms} ms` }), ms)));
  return Promise.race([promise.catch((e) => ({ status: `error (${e.cause?.code ?? e.message})` })), late])
    .finally(() => clearTimeout(timer));
}

// "label: {status: count}; median, p90, p99, longest" of answers counted by status and their times.
export function answersLine(label, answers, times) {
  if (times.length === 0) {
    console.log(`${label}: none asked`);
    return;
  }
  const sorted = [...times].sort((a, b) => a - b);
  console.log(`${label}: ${JSON.stringify(answers)}; median ${percentile(sorted, 50).toFixed(0)} ms, ` +
    `p90 ${percentile(sorted, 90).toFixed(0)} ms, p99 ${percentile(sorted, 99).toFixed(0)} ms, ` +
    `longest ${sorted.at(-1).toFixed(0)} ms`);
}

// The tills of the flood benchmarks, one after another for `seconds` (or until
// `stop()`), 100 ms apart: the sign-in page (GET /login on a new connection from an
// address of its own), another waiter's save of one line of "Bench sale" on its
// kept-alive connection (`waiter`, table 5) and a counter sale of it by `admin`
// (`saleItem`, at 5). One not answered within 30 s counts as such. Returns their
// tallies, the sales answered 200 and the quantity of the last save answered 200.
export async function probeTills(server, { waiter, admin, saleItem, seconds, stop = () => false }) {
  const tallies = [new Tally('  sign-in page', 30_000), new Tally('  another waiter\'s save', 30_000),
    new Tally('  counter sale', 30_000)];
  const [signIns, saves, sales] = tallies;
  const sale = { cart: [{ product_id: saleItem, product_name: 'Bench sale', quantity: 1, price: 5 }],
    subtotal: 5, discount_amount: 0, final_total: 5 };
  let sold = 0;
  let lastSaved = 0;
  const started = now();
  for (let i = 1; now() - started < seconds * 1000 && !stop(); i++) {
    await signIns.time(client(server, { from: `127.0.1.${1 + (i % 250)}` }).get('/login'));
    const saved = await saves.time(waiter.postJson('/save_cart/5', { cart: [{ product_name: 'Bench sale', quantity: i }] }));
    if (saved.status === 200) lastSaved = i;
    if ((await sales.time(admin.postJson('/checkout_american', sale))).status === 200) sold++;
    await new Promise((r) => setTimeout(r, 100));
  }
  return { tallies, sold, lastSaved, seconds: (now() - started) / 1000 };
}

// A probe's answers counted by status, and their times; one not answered within
// `timeoutMs` counts as such.
export class Tally {
  constructor(label, timeoutMs = 10_000) {
    this.label = label;
    this.timeoutMs = timeoutMs;
    this.answers = {};
    this.times = [];
  }
  async time(promise) {
    const t = now();
    const res = await answeredWithin(promise, this.timeoutMs);
    this.times.push(now() - t);
    this.answers[res.status] = (this.answers[res.status] ?? 0) + 1;
    return res;
  }
  print() {
    answersLine(this.label, this.answers, this.times);
  }
}

// The flood thread of the flood benchmarks: each of `senders` (one a connection: a
// function sending one request, resolving to its status or 'closed') sends again as
// soon as it is answered, until the main thread says stop. The answers counted by
// status go to the main thread every 200 ms and at the end; at stop `agents` are
// destroyed, their requests still waiting left behind, as a client that gives up
// leaves them.
export async function floodFromThread(agents, senders) {
  let flooding = true;
  let answered = 0;
  const statuses = {};
  const report = () => parentPort.postMessage({ answered, statuses });
  parentPort.on('message', () => {
    flooding = false;
    agents.forEach((agent) => agent.destroy());
    report();
  });
  const timer = setInterval(report, 200);
  await Promise.all(senders.map(async (send) => {
    while (flooding) {
      const status = await send();
      if (!flooding) break;
      statuses[status] = (statuses[status] ?? 0) + 1;
      answered++;
    }
  }));
  clearInterval(timer);
  report();
  parentPort.close();
}

// One request of a flood on `agent`: its status once its answer has been read, or
// 'closed' when the connection failed.
export function floodRequest(url, { agent, method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve) => {
    const req = http.request(url, { method, agent, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
      // A connection dropped while its answer arrives (the flood's end) ends no request.
      res.on('close', () => resolve(res.complete ? res.statusCode : 'closed'));
    });
    req.on('error', () => resolve('closed'));
    req.end(body);
  });
}

// A flood benchmark's entry: `main` on the main thread, exiting 0 or 1 with its error;
// `floodThread` in the flood's own thread (the module loaded again by a Worker).
export async function floodBench(main, floodThread) {
  if (!isMainThread) {
    await floodThread();
    return;
  }
  main().then(() => process.exit(0), (e) => {
    console.error(e);
    process.exit(1);
  });
}
