// A page served from another port of the same host is same-site: the browser sends
// the signed-in user's Lax cookie with its requests. In headless Chromium, such a
// page must change nothing, reach no real-time channel and frame no page; and a
// failure text holding markup stays text.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, repoRoot, signedInPage, startServer } from '../lib/harness.mjs';

let server;
let browser;
let foreign; // the other port's web server
let foreignUrl;
let attackerPage = ''; // HTML the other port serves at "/"

const socketIoClient = readFileSync(path.join(repoRoot, 'node_modules/socket.io-client/dist/socket.io.min.js'));

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  foreign = http.createServer((req, res) => {
    if (req.url === '/socket.io.min.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(socketIoClient);
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(attackerPage);
  });
  await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
  foreignUrl = `http://127.0.0.1:${foreign.address().port}`;
});

after(async () => {
  await browser?.close();
  foreign?.close();
  await server?.stop();
});

const userExists = async (name) => (await server.sql('SELECT id FROM `user` WHERE username = ?', [name])).length === 1;

test('a page of another port cannot post with the cookie, connect to the channel or frame a page', async () => {
  const { context, page } = await signedInPage(browser, server);
  const target = server.baseUrl;
  const admin = JSON.stringify({ username: 'intruder', password: 'x', permissions: { can_manage_users: true } });
  attackerPage = `<!doctype html><meta charset=utf-8>
<script src="/socket.io.min.js"></script>
<iframe id=framed src="${target}/users"></iframe>
<script>
  const results = {};
  async function run() {
    // Simple requests: no preflight, the cookie goes along.
    const post = (type) => fetch('${target}/users', { method: 'POST', mode: 'no-cors', credentials: 'include',
      headers: { 'Content-Type': type }, body: ${JSON.stringify(admin)} });
    await post('text/plain; x=json');
    await post('text/plain');
    await fetch('${target}/users/delete/admin', { method: 'DELETE', mode: 'no-cors', credentials: 'include' }).catch(() => {});
    for (const transports of [['polling'], ['websocket']]) {
      results[transports[0]] = await new Promise((resolve) => {
        const s = io('${target}', { transports, withCredentials: true, reconnection: false, timeout: 3000 });
        s.on('connection_established', () => { resolve('connected'); s.disconnect(); });
        s.on('connect_error', () => resolve('refused'));
      });
    }
    return results;
  }
</script>`;
  await page.goto(foreignUrl);
  const results = await page.evaluate(() => run());
  assert.deepEqual(results, { polling: 'refused', websocket: 'refused' });
  assert.equal(await userExists('intruder'), false);
  assert.equal(await userExists('admin'), true);
  assert.ok(!server.output().some((l) => l.startsWith('Client connected: ')));

  // The framed page was blocked: its frame never shows the users page.
  const framed = page.frames().find((f) => f !== page.mainFrame());
  assert.equal(framed.url(), 'chrome-error://chromewebdata/');
  await context.close();
});

test('a failure text holding markup is shown as text on our own origin', async () => {
  const { context, page, errors } = await signedInPage(browser, server);
  let dialogs = 0;
  page.on('dialog', (d) => {
    dialogs++;
    d.dismiss();
  });
  await page.goto(`${server.baseUrl}/users`);
  // A form post of the server's own origin, as the catalogue page makes it.
  await Promise.all([
    page.waitForNavigation(),
    page.evaluate(() => {
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = '/products-management/product/add';
      const fields = { code: 'Z1', name: 'Z', category_id: '<img src=x onerror=alert(1)>', supplier_id: '1',
        cost_price: '1', selling_price: '1' };
      for (const [name, value] of Object.entries(fields)) {
        const input = document.createElement('input');
        input.name = name;
        input.value = value;
        form.append(input);
      }
      document.body.append(form);
      form.submit();
    }),
  ]);
  assert.equal(await page.evaluate(() => document.contentType), 'text/plain');
  assert.match(await page.evaluate(() => document.body.innerText), /<img src=x onerror=alert\(1\)>/);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
  assert.equal(dialogs, 0);
  assert.deepEqual(errors, []);
  await context.close();
});
