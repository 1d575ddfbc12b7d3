// Open screens for the real-time tests: a socket.io-client connection of a
// signed-in visitor that records every table event it receives.
import { io } from 'socket.io-client';
import { waitUntil } from './harness.mjs';

export const TABLE_EVENTS = ['table_updated', 'table_status_update', 'table_statistics_update'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * A screen of the signed-in `visitor` (a harness client) over `transports`; resolves once greeted,
 * with { socket, seen }, seen being the list of [event, payload] received. Add the socket to
 * `sockets` (a Set) to disconnect it after the test.
 */
export async function openScreen(server, visitor, transports, sockets) {
  const socket = io(server.baseUrl, {
    transports, extraHeaders: { cookie: visitor.jar.header() }, reconnection: false, forceNew: true,
  });
  sockets?.add(socket);
  const seen = [];
  for (const e of TABLE_EVENTS) socket.on(e, (data) => seen.push([e, data]));
  await new Promise((resolve, reject) => {
    socket.once('connection_established', resolve);
    socket.once('connect_error', reject);
  });
  return { socket, seen };
}

/** Waits until `seen` holds `count` events, then a little longer so that nothing more arrives. */
export async function settle(seen, count) {
  await waitUntil(() => seen.length >= count);
  await sleep(150);
}
