// What anyone may send and the server refuses (a post from another origin, a request
// it cannot parse, a body refused before it is read) writes no line each: one line a
// second at most per kind, saying how many were refused, so a flood neither buries
// the server's own lines nor gets them dropped by a journal's rate limit.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { startServer } from '../lib/harness.mjs';

const REQUESTS = 1000;
const PARALLEL = 16;

let server;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  // However slowly a busy machine lets this process write its requests, none is cut
  // off for an unfinished head: every one is refused for what it says.
  server = await startServer({ env: { POS_HEAD_SECONDS: '60' } });
});
after(() => server?.stop());

/** A form post to /login from a page of another origin, over a kept-alive connection of `agent`. */
function foreignPost(agent) {
  return new Promise((resolve) => {
    const body = 'username=admin&password=guess';
    const req = http.request({
      host: '127.0.0.1', port: server.port, agent, method: 'POST', path: '/login',
      headers: {
        origin: 'http://evil.example', 'content-type': 'application/x-www-form-urlencoded',
        'content-length': Buffer.byteLength(body),
      },
    }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
      res.on('error', () => resolve(-1));
    });
    req.on('error', () => resolve(-1));
    req.end(body);
  });
}

/** Writes `bytes` on a connection of its own; resolves to the status of the answer (-1 for none). */
function rawRequest(bytes) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port: server.port });
    let text = '';
    socket.setEncoding('latin1');
    socket.on('connect', () => socket.write(bytes));
    socket.on('data', (d) => { text += d; });
    socket.on('error', () => {});
    socket.on('close', () => resolve(Number(/^HTTP\/1\.1 (\d{3}) /.exec(text)?.[1] ?? -1)));
  });
}

const host = () => `Host: 127.0.0.1:${server.port}`;
const cases = [
  {
    what: 'posts to /login from another origin, on kept-alive connections',
    status: 403,
    line: /^Cross-origin requests refused: (\d+)$/,
    send: (agent) => foreignPost(agent),
  },
  {
    what: 'a head that cannot be parsed',
    status: 400,
    line: /^HTTP requests refused with 400 Bad Request: (\d+)$/,
    send: () => rawRequest(`GET /login HTTP/1.1\r\n${host()}\r\nno colon here\r\n\r\n`),
  },
  {
    what: 'an unknown method',
    status: 501,
    line: /^HTTP requests refused with 501 Not Implemented: (\d+)$/,
    send: () => rawRequest(`BREW /login HTTP/1.1\r\n${host()}\r\n\r\n`),
  },
  {
    what: 'an anonymous body larger than a sign-in, before its bytes',
    status: 413,
    line: /^HTTP requests refused with 413 Payload Too Large: (\d+)$/,
    send: () => rawRequest(`POST /login HTTP/1.1\r\n${host()}\r\nContent-Length: 100000\r\n\r\n`),
  },
  {
    what: 'more header lines than a request may have',
    status: 431,
    line: /^HTTP requests refused with 431 Request Header Fields Too Large: (\d+)$/,
    send: () => rawRequest(`GET /login HTTP/1.1\r\n${host()}\r\n${'X-Filler: 1\r\n'.repeat(120)}\r\n`),
  },
];

const sumOf = (lines, regex) => lines.reduce((n, l) => n + Number(regex.exec(l)?.[1] ?? 0), 0);

for (const { what, status, line, send } of cases) {
  test(`${REQUESTS} refusals of ${what}: a line a second at most, and the count adds up`, async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: PARALLEL });
    const from = server.output().length;
    const started = Date.now();
    const statuses = new Map();
    let sent = 0;
    await Promise.all(Array.from({ length: PARALLEL }, async () => {
      while (sent < REQUESTS) {
        sent++;
        const got = await send(agent);
        statuses.set(got, (statuses.get(got) ?? 0) + 1);
      }
    }));
    const seconds = Math.ceil((Date.now() - started) / 1000);
    const written = server.output().slice(from);
    assert.deepEqual([...statuses], [[status, REQUESTS]]);
    assert.ok(written.length <= 2 + seconds, `${written.length} lines in ${seconds} s: ${written.slice(0, 5).join(' | ')}`);

    // A counted line reports what gathered since the last one when the next refusal
    // comes a second later: one more, until its line shows.
    let extra = 0;
    for (let i = 0; i < 20 && sumOf(server.output().slice(from), line) < REQUESTS + extra; i++) {
      await sleep(1100);
      assert.equal(await send(agent), status);
      extra++;
      await sleep(100);
    }
    agent.destroy();
    assert.equal(sumOf(server.output().slice(from), line), REQUESTS + extra, 'refusals counted');
  });
}
