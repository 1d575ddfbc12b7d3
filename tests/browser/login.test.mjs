// Signing in through the real sign-in page in Chromium.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer } from '../lib/harness.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the administrator signs in through the form and lands on the dashboard; a wrong password is flashed', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  await page.goto(`${server.baseUrl}/login`);
  await page.fill('#username', 'admin');
  await page.fill('#password', 'wrong');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.textContent('.flash'), 'Username or Password is incorrect');

  await page.fill('#username', 'admin');
  await page.fill('#password', 'admin-test-pass');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, '/Qormel/Dashboard/dashboard');
  assert.ok(await page.isVisible('a[href="/logout"]'));

  await Promise.all([page.waitForNavigation(), page.click('a[href="/logout"]')]);
  assert.equal(new URL(page.url()).pathname, '/login');
  // The browser keeps its mark of a device that signed in past the sign-out, out of
  // the page scripts' reach, for the sign-in page only.
  const cookies = await context.cookies();
  assert.deepEqual(cookies.map((c) => c.name), ['device']);
  const [mark] = cookies;
  assert.deepEqual([mark.path, mark.httpOnly, mark.sameSite], ['/login', true, 'Lax']);
  assert.ok(mark.expires * 1000 > Date.now() + 300 * 24 * 3600 * 1000, `expires ${new Date(mark.expires * 1000)}`);
  assert.deepEqual(errors, []);
  await context.close();
});
