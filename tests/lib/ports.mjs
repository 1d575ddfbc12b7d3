// Ports for the programs the tests start (the server, MariaDB, a mail server). One is
// picked outside the range the system hands out to outgoing connections
// (/proc/sys/net/ipv4/ip_local_port_range, read each time): a port from that range,
// free when asked, can be taken by any connection made before its program binds it.
// It is checked free when picked; two tests may still pick the same one, which the
// harness's start-up notices and tries again.
//
//   node tests/lib/ports.mjs     prints one such port (for scripts/test)
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { fileURLToPath } from 'node:url';

// Below it: the ports of well-known services.
const LOWEST = 10_000;

/** [first, last] of the ports the system gives outgoing connections. */
export function outgoingPorts() {
  try {
    const [first, last] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (first > 0 && last >= first) return [first, last];
  } catch {
    // not Linux: the kernel's usual range
  }
  return [32768, 60999];
}

// The runs of ports outside the outgoing range, from `lowest` on.
function runsOutside([first, last], lowest) {
  const runs = [];
  if (first - 1 >= lowest) runs.push([lowest, first - 1]);
  if (last + 1 <= 65535) runs.push([Math.max(lowest, last + 1), 65535]);
  return runs.filter(([a, b]) => b >= a);
}

function bindable(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.once('error', () => resolve(false));
    srv.listen({ port, host: '0.0.0.0', exclusive: true }, () => srv.close(() => resolve(true)));
  });
}

/** A TCP port no outgoing connection can be given, free when asked: take it soon. */
export async function freePort() {
  const range = outgoingPorts();
  let runs = runsOutside(range, LOWEST);
  if (runs.length === 0) runs = runsOutside(range, 1024);
  const size = runs.reduce((n, [a, b]) => n + b - a + 1, 0);
  for (let attempt = 0; size > 0 && attempt < 100; attempt++) {
    let i = Math.floor(Math.random() * size);
    let port = 0;
    for (const [a, b] of runs) {
      if (i <= b - a) {
        port = a + i;
        break;
      }
      i -= b - a + 1;
    }
    if (await bindable(port)) return port;
  }
  throw new Error(`no free port outside the outgoing range ${range.join('-')}`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) console.log(await freePort());
