// Raw TCP conversations with the server, for what an HTTP client library would
// not send (oversized or malformed requests, hand-made WebSocket frames).
import net from 'node:net';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

/**
 * Opens a connection, writes each chunk of `chunks` (strings or Buffers) and
 * collects what the server sends until it closes the connection.
 * Resolves to { data: Buffer, text, closed: true } or, after timeoutMs without the
 * server closing, { data, text, closed: false }.
 */
export function exchange(port, chunks, { timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    const received = [];
    let settled = false;
    const finish = (closed) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      sock.destroy();
      const data = Buffer.concat(received);
      resolve({ data, text: data.toString('latin1'), closed });
    };
    const timer = setTimeout(() => finish(false), timeoutMs);
    sock.on('data', (d) => received.push(d));
    sock.on('end', () => finish(true));
    sock.on('close', () => finish(true));
    sock.on('error', (err) => {
      // A reset after the answer still counts as closed by the server.
      if (received.length) finish(true);
      else if (!settled) {
        settled = true;
        clearTimeout(timer);
        reject(err);
      }
    });
    sock.on('connect', () => {
      for (const c of chunks) sock.write(c);
    });
  });
}

/**
 * A connection to talk on step by step: `send(chunk)`, `waitFor(text)` (resolves once
 * the bytes received so far contain it), `closed` (resolves to true when the server
 * closes, false after timeoutMs), `received()` and `end()`. `from`: a loopback address
 * of its own ('127.0.0.2', ...), so the server sees another client address.
 */
export function conversation(port, { timeoutMs = 5000, from } = {}) {
  const sock = net.connect({ host: '127.0.0.1', port, localAddress: from });
  const received = [];
  const waiters = new Set();
  let resolveClosed;
  const closed = new Promise((r) => (resolveClosed = r));
  const timer = setTimeout(() => {
    resolveClosed(false);
    sock.destroy();
  }, timeoutMs);
  const done = () => {
    clearTimeout(timer);
    resolveClosed(true);
    for (const w of waiters) w();
  };
  sock.on('data', (d) => {
    received.push(d);
    for (const w of waiters) w();
  });
  sock.on('end', done);
  sock.on('close', done);
  sock.on('error', done);
  const all = () => Buffer.concat(received);
  return {
    closed,
    received: all,
    send: (chunk) => sock.write(chunk),
    end: () => sock.destroy(),
    waitFor(text) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (all().includes(text)) {
            waiters.delete(check);
            resolve(all());
          } else if (sock.destroyed) {
            waiters.delete(check);
            reject(new Error(`connection ended before ${JSON.stringify(text)}: ${all().toString('latin1')}`));
          }
        };
        waiters.add(check);
        check();
      });
    },
  };
}

/**
 * `count` connections from `from` that do nothing, of three kinds in turn: never a
 * byte, a request head stopped half-way, kept alive after one answer. Each one the
 * server closes is opened again `reopenMs` later, until `stop()`. `opened()`: how
 * many were opened so far.
 */
export function idleConnections(port, from, count, { reopenMs = 20 } = {}) {
  const live = new Set();
  let stopped = false;
  let opened = 0;
  const open = (kind) => {
    if (stopped) return;
    const sock = net.connect({ host: '127.0.0.1', port, localAddress: from });
    live.add(sock);
    opened++;
    sock.on('error', () => {});
    sock.on('close', () => {
      live.delete(sock);
      setTimeout(() => open(kind), reopenMs);
    });
    sock.on('connect', () => {
      if (kind === 1) sock.write('GET /login HT');
      if (kind === 2) sock.write(`GET /static/css/app.css HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
    });
  };
  for (let i = 0; i < count; i++) open(i % 3);
  return {
    opened: () => opened,
    stop() {
      stopped = true;
      live.forEach((s) => s.destroy());
    },
  };
}

/**
 * `count` connections from `from` that keep request bodies coming slowly: each POSTs
 * `path` (with `cookie`, if given) announcing `announce` bytes and sends `piece` of
 * them at once, then one more piece every `everyMs` (never, when 0); the last piece
 * of a body goes out with the next request's head. Each connection the server closes
 * is opened again `reopenMs` later, until `stop()`. `answers`: the statuses the
 * server answered, counted, and 'closed' for connections closed without one;
 * `opened()`: how many were opened so far.
 */
export function heldBodies(port, from, count,
  { path = '/login', cookie = '', announce = 8192, piece = 4096, everyMs = 0, reopenMs = 200 } = {}) {
  const live = new Set();
  const answers = {};
  let stopped = false;
  let opened = 0;
  const head = `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
    'Content-Type: application/x-www-form-urlencoded\r\n' +
    `${cookie ? `Cookie: ${cookie}\r\n` : ''}Content-Length: ${announce}\r\n\r\n`;
  const open = () => {
    if (stopped) return;
    const sock = net.connect({ host: '127.0.0.1', port, localAddress: from });
    live.add(sock);
    opened++;
    let sent = 0;
    let unanswered = 0;
    let text = '';
    let timer;
    const more = () => {
      const rest = announce - sent;
      if (rest > piece) {
        sock.write(Buffer.alloc(piece, 'a'));
        sent += piece;
        return;
      }
      sock.write(Buffer.concat([Buffer.alloc(rest, 'a'), Buffer.from(head)]));
      unanswered++;
      sent = 0;
    };
    sock.on('data', (d) => {
      text += d.toString('latin1');
      let end = -1;
      for (const m of text.matchAll(/HTTP\/1\.1 (\d{3})/g)) {
        answers[m[1]] = (answers[m[1]] ?? 0) + 1;
        unanswered--;
        end = m.index + m[0].length;
      }
      // A status line may come in two pieces.
      text = end >= 0 ? text.slice(end) : text.slice(-16);
    });
    sock.on('error', () => {});
    sock.on('close', () => {
      clearInterval(timer);
      live.delete(sock);
      if (unanswered > 0) answers.closed = (answers.closed ?? 0) + 1;
      if (!stopped) setTimeout(open, reopenMs);
    });
    sock.on('connect', () => {
      sock.write(head);
      unanswered = 1;
      more();
      if (everyMs > 0) timer = setInterval(more, everyMs);
    });
  };
  for (let i = 0; i < count; i++) open();
  return {
    answers,
    opened: () => opened,
    stop() {
      stopped = true;
      live.forEach((s) => s.destroy());
    },
  };
}

/**
 * One connection from `from` for each text of `requests`, written as soon as it
 * connects and kept open until `close()`. `outcomes[i]` tells what became of the
 * i-th: { status, headers } of its first answer (status 0 while none came), `closed`
 * once the connection ended, `error` the code of its failure (a reset, a refusal).
 * `connected` resolves once every connection has connected or failed.
 */
export function heldRequests(port, requests, { from } = {}) {
  const outcomes = requests.map(() => ({ status: 0, headers: {}, closed: false, error: undefined }));
  const sockets = [];
  const connected = Promise.all(requests.map((text, i) => new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port, localAddress: from });
    const outcome = outcomes[i];
    let head = '';
    sockets.push(sock);
    sock.on('connect', () => {
      sock.write(text);
      resolve();
    });
    sock.on('data', (d) => {
      if (outcome.status) return;
      head += d.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      const answer = parseAnswer(head);
      outcome.status = answer.status;
      outcome.headers = answer.headers;
    });
    sock.on('error', (e) => {
      outcome.error = e.code;
      resolve();
    });
    sock.on('close', () => {
      outcome.closed = true;
      resolve();
    });
  })));
  return { outcomes, connected, close: () => sockets.forEach((s) => s.destroy()) };
}

/**
 * GETs `path` on a connection of its own (from `from`, with `cookie`) and reads the
 * answer as a slow client would: at most `bytesPerSecond`, the socket paused between
 * reads so that the server finds the buffers full, and after its first bytes nothing
 * at all for `stallMs`. `bytesPerSecond` 0: nothing is ever read (`resume()` reads on
 * at full speed). `done` resolves once the body has its Content-Length or the
 * connection ended: { status, headers, body (Buffer), whole, error (the connection's,
 * if any) }; `head` as soon as the answer's head is in, to { status, headers, at (its
 * Date.now()) }, or to status 0 when the connection ended before it.
 * `socket`: the connection (a reader that takes nothing learns of its end only by
 * writing to it).
 */
export function slowReader(port, path, { cookie = '', from, bytesPerSecond = Infinity, stallMs = 0 } = {}) {
  const socket = net.connect({ host: '127.0.0.1', port, localAddress: from });
  const chunks = [];
  let received = 0;
  let pace = bytesPerSecond;
  let since; // when the paced reading began
  let wake; // the timer that reads on after a pause
  let headed;
  const headIn = new Promise((resolve) => (headed = resolve));
  const done = new Promise((resolve) => {
    let head = null;
    let error;
    const finish = () => {
      const data = Buffer.concat(chunks);
      const answer = head ?? { status: 0, headers: {}, length: 0 };
      const body = data.subarray(answer.length);
      socket.destroy();
      clearTimeout(wake);
      headed({ status: 0, headers: {}, at: Date.now() });
      resolve({ status: answer.status, headers: answer.headers, body, error,
        whole: head !== null && body.length === Number(answer.headers['content-length']) });
    };
    socket.on('data', (d) => {
      const first = received === 0;
      chunks.push(d);
      received += d.length;
      if (head === null) {
        const data = Buffer.concat(chunks);
        const end = data.indexOf('\r\n\r\n');
        if (end >= 0) {
          head = { ...parseAnswer(data.subarray(0, end + 4).toString('latin1')), length: end + 4 };
          headed({ status: head.status, headers: head.headers, at: Date.now() });
        }
      }
      if (head && received - head.length >= Number(head.headers['content-length'])) return finish();
      if (first && stallMs > 0) {
        socket.pause();
        wake = setTimeout(() => {
          since = Date.now() - (received / pace) * 1000;
          socket.resume();
        }, stallMs);
        return;
      }
      const due = since + (received / pace) * 1000;
      if (Date.now() < due) {
        socket.pause();
        wake = setTimeout(() => socket.resume(), due - Date.now());
      }
    });
    socket.on('error', (e) => (error = e));
    socket.on('close', finish);
  });
  socket.on('connect', () => {
    since = Date.now();
    if (pace === 0) socket.pause();
    socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${cookie ? `Cookie: ${cookie}\r\n` : ''}\r\n`);
  });
  return {
    done,
    head: headIn,
    socket,
    received: () => received,
    resume() {
      pace = Infinity;
      socket.resume();
    },
  };
}

/** The status code and the body of the first HTTP answer in `text`. */
export function parseAnswer(text) {
  const m = text.match(/^HTTP\/1\.1 (\d{3})[^\r]*\r\n([\s\S]*?)\r\n\r\n([\s\S]*)$/);
  if (!m) return { status: 0, headers: {}, body: '' };
  const headers = {};
  for (const line of m[2].split('\r\n')) {
    const i = line.indexOf(':');
    headers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
  }
  return { status: Number(m[1]), headers, body: m[3] };
}

/** The request head of a WebSocket upgrade to the real-time channel. */
export function upgradeRequest(port, { cookie, origin, query = 'EIO=4&transport=websocket' } = {}) {
  const lines = [
    `GET /socket.io/?${query} HTTP/1.1`,
    `Host: 127.0.0.1:${port}`,
    'Upgrade: websocket',
    'Connection: Upgrade',
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
    'Sec-WebSocket-Version: 13',
  ];
  if (cookie) lines.push(`Cookie: ${cookie}`);
  if (origin) lines.push(`Origin: ${origin}`);
  return `${lines.join('\r\n')}\r\n\r\n`;
}

/**
 * A masked client frame. `declared` overrides the length written in the header
 * (the payload sent is `payload` either way).
 */
export function clientFrame(payload, { opcode = 0x1, fin = true, declared } = {}) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const length = declared ?? body.length;
  let head;
  if (length < 126) {
    head = Buffer.from([(fin ? 0x80 : 0) | opcode, 0x80 | length]);
  } else if (length <= 0xffff) {
    head = Buffer.from([(fin ? 0x80 : 0) | opcode, 0x80 | 126, length >> 8, length & 0xff]);
  } else {
    head = Buffer.alloc(10);
    head[0] = (fin ? 0x80 : 0) | opcode;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(length), 2);
  }
  const mask = Buffer.from([0x12, 0x34, 0x56, 0x78]);
  const masked = Buffer.from(body.map((b, i) => b ^ mask[i & 3]));
  return Buffer.concat([head, mask, masked]);
}

/** Resident memory of a process in KiB. */
export function residentKiB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
  return Number(m[1]);
}

/**
 * `count` connections spread over the loopback addresses `from`, each with a 4 KiB
 * receive buffer (node's sockets cannot ask for one; tests/lib/tiny_window_readers.py
 * on /usr/bin/python3 holds them), asking for `path`, reading their answer's head
 * and then nothing. `ready` resolves once every head is in, to { statuses (counted),
 * lengths (the Content-Lengths seen) }; `readEvery(n)` reads every n-th answer to
 * its end, to { bodies (sha256 hex), lengths }; `close()` lets them all go.
 */
export function tinyWindowReaders(port, urlPath, count, from) {
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'tiny_window_readers.py');
  const child = spawn('/usr/bin/python3', [script, String(port), urlPath, String(count), ...from],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => (stderr += d));
  const pending = [];
  const ended = new Promise((resolve) => child.once('close', (code) => resolve(code)));
  readline.createInterface({ input: child.stdout }).on('line', (line) => pending.shift()?.resolve(JSON.parse(line)));
  ended.then((code) => {
    for (const p of pending.splice(0)) p.reject(new Error(`the readers ended (${code}): ${stderr}`));
  });
  const next = () => new Promise((resolve, reject) => pending.push({ resolve, reject }));
  return {
    ready: next(),
    readEvery(n) {
      const answer = next();
      child.stdin.write(`read ${n}\n`);
      return answer;
    },
    async close() {
      child.stdin.end('close\n');
      await ended;
    },
  };
}

/**
 * Connections that ask for `path` `asks` times at once (pipelined) and never read a
 * byte of the answers, `perAddress` from each of `addresses`, each with a receive
 * buffer of `rcvbuf` bytes so that the server's writes stop at once (a separate
 * process, `stalled_readers.py`: node cannot size a socket's buffer). Each one the
 * server closes or resets is opened again `reopenMs` later (never, when negative).
 * `last()`: the flood's last report (see the script), `lines`: every report, once a
 * second, each also handed to `onLine` as it comes; `stop()` ends the flood and closes
 * its connections.
 */
export function stalledReaders(port, addresses, perAddress,
  { path = '/static/vendor/bootstrap.rtl.min.css', asks = 3, rcvbuf = 2048, reopenMs = 500, onLine } = {}) {
  const script = fileURLToPath(new URL('./stalled_readers.py', import.meta.url));
  const child = spawn('/usr/bin/python3', [script, '--port', String(port), '--from', addresses.join(','),
    '--per-address', String(perAddress), '--path', path, '--asks', String(asks), '--rcvbuf', String(rcvbuf),
    '--reopen-ms', String(reopenMs)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  let rest = '';
  child.stdout.on('data', (d) => {
    const parts = (rest + d.toString()).split('\n');
    rest = parts.pop();
    for (const part of parts) {
      if (!part.trim()) continue;
      lines.push(JSON.parse(part));
      onLine?.(lines.at(-1));
    }
  });
  const ended = new Promise((resolve) => child.on('exit', resolve));
  return {
    lines,
    last: () => lines.at(-1),
    async stop() {
      child.stdin.end();
      const late = setTimeout(() => child.kill('SIGKILL'), 5000);
      await ended;
      clearTimeout(late);
    },
  };
}
