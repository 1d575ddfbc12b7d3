// The screens' relays (`cart_updated`, `checkout`) over the real socket.io-client:
// who may relay, what is relayed, what the sender hears back, and what happens to
// a connection whose user was deleted.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { io } from 'socket.io-client';
import { client, startServer, waitUntil } from '../lib/harness.mjs';
import { signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';

const WAIT_MS = 30_000; // a ceiling: answers come within milliseconds on a quiet machine

let server;
let admin;
let waiter; // can_access_tables_section only
let clerk;  // signed in, without the table-service flag
const sockets = new Set();

before(async () => {
  server = await startServer();
  admin = await signedIn(client, server);
  waiter = await userWithFlags(client, server, admin, 'waiter', ['can_access_tables_section']);
  clerk = await userWithFlags(client, server, admin, 'clerk', ['can_view_reports']);
});
after(() => server?.stop());
afterEach(() => {
  for (const s of sockets) s.disconnect();
  sockets.clear();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A greeted socket of that visitor; `relayed` collects every table_updated it receives. */
async function screen(visitor, transports = ['polling', 'websocket']) {
  const socket = io(server.baseUrl, {
    transports, extraHeaders: { cookie: visitor.jar.header() }, reconnection: false, forceNew: true,
  });
  sockets.add(socket);
  const relayed = [];
  socket.on('table_updated', (data) => relayed.push(data));
  await new Promise((resolve, reject) => {
    socket.once('connection_established', resolve);
    socket.once('connect_error', reject);
  });
  return { socket, relayed };
}

/** The arguments of the acknowledgement, as an array. */
function ack(socket, event, data) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no acknowledgement of ${event} within ${WAIT_MS} ms`)), WAIT_MS);
    socket.emit(event, data, (...args) => {
      clearTimeout(timer);
      resolve(args);
    });
  });
}

for (const transports of [['polling'], ['websocket']]) {
  describe(`relays over ${transports[0]}`, () => {
    test('a successful relay is acknowledged with nothing; every table number but the empty ones is relayed', async () => {
      const sender = await screen(waiter, transports);
      const other = await screen(admin, transports);
      const cases = [
        // [event, data, relayed payload or null]
        ['cart_updated', { table_number: 5, cart: [{ product_name: 'شاي', quantity: 1 }] },
          { table_number: 5, cart: [{ product_name: 'شاي', quantity: 1 }] }],
        ['cart_updated', { table_number: '12' }, { table_number: '12', cart: [] }],
        ['cart_updated', { table_number: 'A1' }, { table_number: 'A1', cart: [] }],
        ['cart_updated', { table_number: 2.5 }, { table_number: 2.5, cart: [] }],
        ['cart_updated', { table_number: '0' }, { table_number: '0', cart: [] }],
        ['checkout', { table_number: 'A1' }, { table_number: 'A1', status: 'available' }],
        ['cart_updated', { table_number: 0 }, null],
        ['cart_updated', { table_number: null }, null],
        ['cart_updated', { table_number: false }, null],
        ['cart_updated', { table_number: '' }, null],
        ['cart_updated', {}, null],
        ['checkout', { table_number: 0 }, null],
        ['checkout', { table_number: '' }, null],
      ];
      for (const [event, data] of cases) {
        assert.deepEqual(await ack(sender.socket, event, data), [], `${event} ${JSON.stringify(data)}`);
      }
      const expected = cases.map(([, , out]) => out).filter(Boolean);
      for (const seen of [sender.relayed, other.relayed]) await waitUntil(() => seen.length >= expected.length);
      await sleep(150);
      assert.deepEqual(sender.relayed, expected);
      assert.deepEqual(other.relayed, expected);
    });

    test('a session without the table-service flag is refused and relays nothing', async () => {
      const outsider = await screen(clerk, transports);
      const watcher = await screen(admin, transports);
      for (const [event, data] of [['cart_updated', { table_number: 3, cart: [] }], ['checkout', { table_number: 3 }]]) {
        assert.deepEqual(await ack(outsider.socket, event, data), [{ error: 'Access denied' }]);
      }
      // Malformed data is refused the same way: the flag is looked at first.
      assert.deepEqual(await ack(outsider.socket, 'cart_updated', 'not an object'), [{ error: 'Access denied' }]);
      await sleep(300);
      assert.deepEqual(watcher.relayed, []);
      assert.deepEqual(outsider.relayed, []);
      assert.ok(outsider.socket.connected);
    });
  });
}

test('the connection of a user deleted meanwhile is closed at its next event, and relays nothing', async () => {
  const leaver = await userWithFlags(client, server, admin, 'leaver', ['can_access_tables_section']);
  const [poller, socket] = [await screen(leaver, ['polling']), await screen(leaver, ['websocket'])];
  const watcher = await screen(admin);
  const res = await admin.delete('/users/delete/leaver');
  assert.equal(res.status, 200, res.text);

  for (const s of [poller, socket]) {
    const { id } = s.socket;
    const closed = new Promise((resolve, reject) => {
      setTimeout(() => reject(new Error('the connection stayed open')), WAIT_MS);
      s.socket.once('disconnect', resolve);
    });
    s.socket.emit('cart_updated', { table_number: 4, cart: [] });
    const reason = await closed;
    assert.ok(['io server disconnect', 'transport close', 'transport error'].includes(reason), reason);
    assert.equal(s.socket.connected, false);
    await server.waitForLine(new RegExp(`^Client disconnected: ${id.replace(/[-]/g, '\\-')}$`));
  }
  await sleep(300);
  assert.deepEqual(watcher.relayed, []);
});
