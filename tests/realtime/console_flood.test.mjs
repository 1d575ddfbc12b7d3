// One account cannot flood the console through the real-time channel. Its routine
// lines (handshakes, connections and their ends, events) are written one by one only
// while the account makes few of them; past that they are counted in one line a
// second, and the counts add up to what was done. Another user's lines and every
// error line are still written each.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { client, startServer } from '../lib/harness.mjs';
import { signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { openScreen } from '../lib/realtime_screens.mjs';

const FLOOD_SECONDS = 4;
const FLOOD_CEILING_MS = 180_000; // a flood of a few seconds on a quiet machine
// Before, each of these floods wrote thousands of lines a second.
const MOST_LINES_IN_FIRST_SECOND = 250; // a user's first 32 connections or events are written each
const MOST_LINES_A_SECOND_AFTER = 20;

let server;
let admin;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
});
after(() => server?.stop());

const HANDSHAKES = /^engineio: handshakes accepted: (\d+)$/;
const QUIET_CONNECTIONS = /^realtime: connections past their user's share of the console, counted only: (\d+)$/;
const QUIET_EVENTS = /^realtime: events past their user's share of the console, counted only: (\d+)$/;

// The handshakes this file made.
let handshakesMade = 0;

const sumOf = (lines, regex) => lines.reduce((n, l) => n + Number(regex.exec(l)?.[1] ?? 0), 0);

/** One polling request of the real-time channel over `agent`; resolves to { status, text }. */
function poll(agent, cookie, { method = 'GET', sid, body } = {}) {
  return new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1', port: server.port, agent, method, headers: { cookie },
      path: `/socket.io/?EIO=4&transport=polling${sid ? `&sid=${sid}` : ''}`,
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
      res.on('error', () => resolve({ status: -1, text }));
    });
    req.on('error', () => resolve({ status: -1, text: '' }));
    req.end(body);
  });
}

async function handshake(agent, cookie) {
  const open = await poll(agent, cookie);
  if (open.status !== 200) return null;
  handshakesMade++;
  return JSON.parse(open.text.slice(1)).sid;
}

// A handshake that connects and reads the answer to its connect; true once connected.
async function connectOnce(agent, cookie) {
  const sid = await handshake(agent, cookie);
  if (!sid) return false;
  if ((await poll(agent, cookie, { method: 'POST', sid, body: '40' })).status !== 200) return false;
  return /^40\{"sid"/.test((await poll(agent, cookie, { sid })).text);
}

/**
 * Runs `step` in `parallel` loops for FLOOD_SECONDS and until `target` steps
 * succeeded, and returns how many succeeded and the console lines written in
 * each second of the flood, as [lines, ms] with the time that second really took:
 * a busy machine makes fewer steps a second and stretches each second measured.
 */
async function flood(step, parallel, target = 0) {
  const from = server.output().length;
  const started = Date.now();
  let done = 0;
  let over = false;
  const loops = Array.from({ length: parallel }, async () => {
    while (!over) if (await step()) done++;
  });
  const seconds = [];
  let [mark, at] = [from, started];
  while (!over) {
    await sleep(1000);
    const [now, time] = [server.output().length, Date.now()];
    seconds.push([now - mark, time - at]);
    [mark, at] = [now, time];
    over = (done >= target && time - started >= FLOOD_SECONDS * 1000) || time - started >= FLOOD_CEILING_MS;
  }
  await Promise.all(loops);
  assert.ok(done >= target, `only ${done} of ${target} steps in ${FLOOD_CEILING_MS} ms`);
  return { done, from, seconds };
}

// A user's first connections and events are written each; after them, a few lines
// a second. (The last second alone shows the pace; the whole flood, the burst too.)
function assertFewLines({ seconds }, what) {
  const lines = seconds.reduce((n, [l]) => n + l, 0);
  const took = seconds.reduce((s, [, ms]) => s + ms, 0) / 1000;
  const [lastLines, lastMs] = seconds.at(-1);
  const shown = seconds.map(([l, ms]) => `${l} in ${ms} ms`).join(', ');
  assert.ok(lines <= MOST_LINES_IN_FIRST_SECOND + MOST_LINES_A_SECOND_AFTER * Math.max(0, took - 1),
    `${what}: console lines ${shown}`);
  assert.ok(lastLines <= MOST_LINES_A_SECOND_AFTER * Math.max(1, lastMs / 1000), `${what}: console lines ${shown}`);
}

// A counted line reports what gathered since the last one when the next of its
// kind comes a second later: `more` makes such ones until a new line of `regex` shows.
async function flush(regex, more) {
  await sleep(1100);
  const from = server.output().length;
  for (const end = Date.now() + FLOOD_CEILING_MS; Date.now() < end;) {
    await more();
    await sleep(100);
    if (server.output().slice(from).some((l) => regex.test(l))) return;
  }
  assert.fail(`no new line matching ${regex}`);
}

test('connections of one user that connect and are abandoned: a few lines a second, each one written or counted', async () => {
  const clerk = await userWithFlags(client, server, admin, 'clerk', []);
  const cookie = clerk.jar.header();
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  const from = server.output().length;
  const handshakesBefore = handshakesMade;
  // Another user's connection, made during the flood, is still written.
  const screenLine = (async () => {
    await sleep(FLOOD_SECONDS * 500);
    const { socket } = await openScreen(server, admin, ['polling']);
    const line = `Client connected: ${socket.id}`;
    socket.disconnect();
    return line;
  })();
  const result = await flood(() => connectOnce(agent, cookie), 8, 500);
  assertFewLines(result, 'connections');
  let connected = result.done + 1;
  await flush(QUIET_CONNECTIONS, async () => { if (await connectOnce(agent, cookie)) connected++; });
  agent.destroy();

  const lines = server.output().slice(from);
  assert.ok(lines.includes(await screenLine), 'the other user\'s connection was not written');
  // A connection is counted at its handshake, so one closed for its user's newer
  // ones before its connect is counted without having connected.
  const accounted = lines.filter((l) => l.startsWith('Client connected: ')).length + sumOf(lines, QUIET_CONNECTIONS);
  const opened = handshakesMade - handshakesBefore + 1; // + the other user's
  assert.ok(accounted >= connected && accounted <= opened, `${accounted} written and counted, ${connected} connected, ${opened} opened`);
});

test('polling handshakes of one user that never connect: a few lines a second, and the count says how many', async () => {
  const cookie = (await userWithFlags(client, server, admin, 'idler', [])).jar.header();
  const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
  await flush(HANDSHAKES, () => handshake(agent, cookie)); // what came before is reported
  const from = server.output().length;
  const handshakesBefore = handshakesMade;
  const result = await flood(async () => Boolean(await handshake(agent, cookie)), 16, 2000);
  assertFewLines(result, 'handshakes');
  await flush(HANDSHAKES, () => handshake(agent, cookie));
  agent.destroy();
  const lines = server.output().slice(from);
  assert.ok(!lines.some((l) => /handshake over/.test(l)), 'a handshake written on its own');
  assert.equal(sumOf(lines, HANDSHAKES), handshakesMade - handshakesBefore, 'the handshakes counted');
});

test('events of one user: a few lines a second, each one written or counted; its errors still written each', async () => {
  const waiter = await userWithFlags(client, server, admin, 'waiter', ['can_access_tables_section']);
  const { socket } = await openScreen(server, waiter, ['websocket']);
  const from = server.output().length;
  let sent = 0;
  // Relayed to every screen, the sender's included: each event is also a broadcast.
  const relay = async () => {
    sent++;
    const answer = await socket.timeout(30_000).emitWithAck('cart_updated', { table_number: 7, cart: [] });
    return answer === null || answer === undefined;
  };
  const result = await flood(relay, 16, 200);
  assertFewLines(result, 'events');
  await flush(QUIET_EVENTS, relay);
  let lines = server.output().slice(from);
  const written = lines.filter((l) => /received event "cart_updated"/.test(l)).length;
  assert.equal(written + sumOf(lines, QUIET_EVENTS), sent, 'events written and counted');

  const errors = [];
  for (let i = 0; i < 3; i++) errors.push((await socket.timeout(30_000).emitWithAck('cart_updated', 'not an object')).error);
  await sleep(200);
  lines = server.output();
  for (const error of errors) assert.ok(typeof error === 'string' && lines.includes(`SocketIO Error: ${error}`), error);
  assert.equal(lines.filter((l) => l.startsWith('SocketIO Error: ')).length, 3);
  socket.disconnect();
});
