// Static files over HTTP: validators with 304, Cache-Control, and gzip for text
// files when the client takes it (raw node:http, which neither adds nor strips
// Accept-Encoding the way fetch does). A file is held once however many answers are
// sending it, and a changed one is sent anew.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { readFileSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { gunzipSync } from 'node:zlib';
import { startServer } from '../lib/harness.mjs';
import { residentKiB, tinyWindowReaders } from '../lib/raw_http.mjs';
import { makeScratchHome } from '../lib/scratch_home.mjs';

let server;
let home;

before(async () => {
  home = makeScratchHome();
  server = await startServer({ env: { POS_HOME: home.dir } });
});

after(async () => {
  await server?.stop();
  home?.remove();
});

function get(urlPath, headers = {}, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: server.port, path: urlPath, method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

const file = (rel) => readFileSync(path.join(home.dir, 'static', rel));

// The file as a client receives it, plain and gzipped, each checked byte for byte.
async function assertServedAs(rel, expected, label) {
  const plain = await get(`/static/${rel}`);
  assert.equal(plain.status, 200, label);
  assert.equal(plain.headers['content-encoding'], undefined, label);
  assert.ok(plain.body.equals(expected), `${label}: plain, ${plain.body.length} of ${expected.length} bytes`);
  const zipped = await get(`/static/${rel}`, { 'accept-encoding': 'gzip' });
  assert.equal(zipped.status, 200, label);
  assert.equal(zipped.headers['content-encoding'], 'gzip', label);
  assert.ok(gunzipSync(zipped.body).equals(expected), `${label}: gzipped`);
  return { plain, zipped };
}

test('text files are gzipped for clients that take gzip, and only for them', async () => {
  const cases = [
    { rel: 'css/app.css', accept: 'gzip, deflate, br', gzip: true },
    { rel: 'js/pos_money.js', accept: 'gzip', gzip: true },
    { rel: 'vendor/bootstrap.rtl.min.css', accept: 'br;q=1.0, gzip;q=0.8', gzip: true },
    { rel: 'css/app.css', accept: undefined, gzip: false },
    { rel: 'css/app.css', accept: 'gzip;q=0', gzip: false },
    { rel: 'css/app.css', accept: 'br', gzip: false },
    { rel: 'css/app.css', accept: '*', gzip: true },
    { rel: 'images/logo.png', accept: 'gzip', gzip: false },
  ];
  for (const { rel, accept, gzip } of cases) {
    const label = `${rel} with ${accept}`;
    const res = await get(`/static/${rel}`, accept === undefined ? {} : { 'accept-encoding': accept });
    assert.equal(res.status, 200, label);
    const original = file(rel);
    if (gzip) {
      assert.equal(res.headers['content-encoding'], 'gzip', label);
      assert.ok(res.body.length < original.length, `${label}: ${res.body.length} of ${original.length} bytes`);
      assert.deepEqual(gunzipSync(res.body), original, label);
    } else {
      assert.equal(res.headers['content-encoding'], undefined, label);
      assert.deepEqual(res.body, original, label);
    }
    assert.equal(res.headers['cache-control'], 'no-cache', label);
    assert.match(res.headers.etag ?? '', /^"[^"]+"$/, label);
    assert.equal(res.headers['last-modified'], statSync(path.join(home.dir, 'static', rel)).mtime.toUTCString(), label);
    if (!rel.endsWith('.png')) assert.equal(res.headers.vary, 'Accept-Encoding', label);
  }
});

test('a request holding the current file is answered 304 without a body', async () => {
  const first = await get('/static/css/pos.css', { 'accept-encoding': 'gzip' });
  const plain = await get('/static/css/pos.css');
  const { etag } = first.headers;
  const lastModified = first.headers['last-modified'];
  const earlier = new Date(Date.parse(lastModified) - 60_000).toUTCString();
  const cases = [
    { headers: { 'if-none-match': etag, 'accept-encoding': 'gzip' }, status: 304 },
    { headers: { 'if-none-match': `W/${etag}` }, status: 304 },
    { headers: { 'if-none-match': plain.headers.etag }, status: 304 },
    { headers: { 'if-none-match': `"other", ${etag}` }, status: 304 },
    { headers: { 'if-none-match': '"other"' }, status: 200 },
    // If-None-Match decides alone when both are sent.
    { headers: { 'if-none-match': '"other"', 'if-modified-since': lastModified }, status: 200 },
    { headers: { 'if-modified-since': lastModified }, status: 304 },
    { headers: { 'if-modified-since': earlier }, status: 200 },
    { headers: { 'if-modified-since': 'not a date' }, status: 200 },
  ];
  for (const { headers, status } of cases) {
    const res = await get('/static/css/pos.css', headers);
    assert.equal(res.status, status, JSON.stringify(headers));
    if (status === 304) {
      assert.equal(res.body.length, 0, JSON.stringify(headers));
      assert.equal(res.headers['cache-control'], 'no-cache');
      assert.ok(res.headers.etag);
      // The length of the 200 it stands for, gzipped or not as that one would be.
      const full = headers['accept-encoding'] ? first : plain;
      assert.equal(res.headers['content-length'], String(full.body.length), JSON.stringify(headers));
    }
  }
});

test('a HEAD holding the current file gets the 304 a GET would, with the same length', async () => {
  const plain = await get('/static/css/pos.css');
  for (const method of ['GET', 'HEAD']) {
    const res = await get('/static/css/pos.css', { 'if-none-match': plain.headers.etag }, method);
    assert.equal(res.status, 304, method);
    assert.equal(res.body.length, 0, method);
    assert.equal(res.headers['content-length'], String(plain.body.length), method);
  }
});

test('a changed file gets a new validator and its new bytes, compressed again, whether its length or its ' +
  'time tells', async () => {
  const cases = [
    { rel: 'css/reports.css', change: (text) => `${text}\n/* changed ${'x'.repeat(200)} */\n`, later: true },
    { rel: 'js/reports.js', change: (text) => text.replace(/[a-z]/, 'q'), later: true, what: 'the same length' },
    { rel: 'js/receipt.js', change: (text) => text.slice(0, -40), later: false, what: 'its time set back' },
  ];
  for (const { rel, change, later, what = '' } of cases) {
    const label = `${rel} ${what}`;
    const full = path.join(home.dir, 'static', rel);
    const before = await assertServedAs(rel, file(rel), `${label} before`);
    const { mtime } = statSync(full);
    writeFileSync(full, change(file(rel).toString()));
    const when = later ? new Date(Date.now() + 5_000) : mtime;
    utimesSync(full, when, when);

    const stale = await get(`/static/${rel}`, { 'accept-encoding': 'gzip', 'if-none-match': before.zipped.headers.etag });
    assert.equal(stale.status, 200, label);
    assert.notEqual(stale.headers.etag, before.zipped.headers.etag, label);
    assert.ok(gunzipSync(stale.body).equals(file(rel)), label);
    const changed = await assertServedAs(rel, file(rel), `${label} changed`);
    assert.notEqual(changed.plain.headers.etag, before.plain.headers.etag, label);
    // The new version stands: asked again, the same validator.
    assert.equal((await get(`/static/${rel}`)).headers.etag, changed.plain.headers.etag, label);
  }
});

test('a NUL anywhere in a path is 404, never a shorter file name', async () => {
  for (const p of ['/static/css/app.css%00.png', '/static/css/app.css%00', '/static/css%00/app.css', '/login%00']) {
    const res = await get(p);
    assert.equal(res.status, 404, p);
    assert.ok(!res.body.includes(file('css/app.css').subarray(0, 64)), p);
  }
});

test('paths outside the folder are still refused', async () => {
  for (const p of ['/static/../CMakeLists.txt', '/static/%2e%2e/CMakeLists.txt', '/static/missing.css']) {
    const res = await get(p, { 'accept-encoding': 'gzip' });
    assert.equal(res.status, 200, p);
    assert.equal(res.headers['content-encoding'], undefined, p);
    assert.ok(!res.body.toString().includes('cmake_minimum_required'), p);
  }
});

test('HEAD gives the headers and length a GET would, without the bytes', async () => {
  const cases = [
    { path: '/static/css/app.css', headers: {} },
    { path: '/static/css/app.css', headers: { 'accept-encoding': 'gzip' } },
    { path: '/static/images/logo.png', headers: {} },
    { path: '/login', headers: {} },
    { path: '/system-error?message=x', headers: {} },
    { path: '/no/such/page', headers: {} },
  ];
  for (const { path: p, headers } of cases) {
    const label = `${p} ${JSON.stringify(headers)}`;
    const full = await get(p, headers);
    const head = await get(p, headers, 'HEAD');
    assert.equal(head.status, full.status, label);
    assert.equal(head.body.length, 0, label);
    assert.equal(head.headers['content-encoding'], full.headers['content-encoding'], label);
    assert.equal(head.headers['content-type'], full.headers['content-type'], label);
    assert.ok(full.body.length > 0, label);
    // The length the GET sends, or none.
    if (head.headers['content-length'] !== undefined) {
      assert.equal(Number(head.headers['content-length']), full.body.length, label);
    }
  }
  // The connection goes on after a HEAD: the next answer is read as its own.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const viaAgent = (method) => new Promise((resolve, reject) => {
    http.request({ host: '127.0.0.1', port: server.port, path: '/static/css/app.css', method, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    }).on('error', reject).end();
  });
  const answers = [await viaAgent('HEAD'), await viaAgent('GET'), await viaAgent('HEAD'), await viaAgent('GET')];
  agent.destroy();
  assert.deepEqual(answers.map((a) => [a.status, a.body.length]),
    [[200, 0], [200, file('css/app.css').length], [200, 0], [200, file('css/app.css').length]]);
});

test('a thousand readers of the stylesheet that take nothing past its head hold it once, and every answer ' +
  'meanwhile is the file as it is on disk', async () => {
  const rel = 'vendor/bootstrap.rtl.min.css'; // about 232 KB
  const count = 1000;
  // What a connection holding its answer may cost besides the file's bytes (its
  // buffers, its seat; about 10 KiB measured): a fraction of a copy, 227 KiB.
  const allowanceKiB = 32;
  const residentMiB = () => residentKiB(server.process.pid) / 1024;
  const size = file(rel).length;
  await assertServedAs(rel, file(rel), 'before the readers');
  await sleep(500);
  const idle = residentMiB();

  // Tiny receive windows: the kernel takes little of each answer, the server holds the rest.
  const readers = tinyWindowReaders(server.port, `/static/${rel}`, count,
    ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5']);
  let held = idle;
  const watch = setInterval(() => (held = Math.max(held, residentMiB())), 100);
  try {
    const { statuses, lengths } = await readers.ready;
    assert.deepEqual(statuses, { 200: count });
    assert.deepEqual(lengths, [size]);
    await sleep(1_000);
    held = Math.max(held, residentMiB());
    const copies = (count * size) / 1024 / 1024;
    assert.ok(held < idle + (count * allowanceKiB) / 1024, `${held.toFixed(0)} MiB resident with ${count} ` +
      `answers waiting, ${idle.toFixed(0)} MiB before; a copy for each would be ${copies.toFixed(0)} MiB more`);

    await assertServedAs(rel, file(rel), 'while the readers wait');
    // A waiting reader that reads on gets the file whole.
    const read = await readers.readEvery(50);
    assert.equal(read.bodies.length, count / 50);
    assert.deepEqual(new Set(read.bodies), new Set([createHash('sha256').update(file(rel)).digest('hex')]),
      `lengths read: ${[...new Set(read.lengths)]}`);
  } finally {
    clearInterval(watch);
    await readers.close();
  }
});
