// What the selling pages show, read in the browser, and how a test works the tables page.
import { isDeepStrictEqual } from 'node:util';
import { signedInPage } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The tables page's order as shown, by name: [name, quantity, saved?]. */
export const tableOrder = async (page) => (await page.$$eval('#cart-lines tr', (rows) => rows.map((r) =>
  [r.dataset.product, Number(r.querySelector('.qty-value').textContent), !r.classList.contains('table-warning')])))
  .sort((a, b) => a[0].localeCompare(b[0]));

/** Taps (touch) or clicks a selector; on a phone the panel it is on is brought up first. */
export async function press(page, touch, selector, panel) {
  if (touch && panel) await page.tap(`.pos-tab[data-view="${panel}"]`);
  await (touch ? page.tap(selector) : page.click(selector));
}

/** Whether the element is inside the window and on top at its middle (nothing covers it). */
export const inView = (page, selector) => page.$eval(selector, (e) => {
  const r = e.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return r.width > 0 && r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth &&
    hit !== null && e.contains(hit);
});

/**
 * The tables page at `width` (touch below 576 px), signed in as admin; `beforeLoad(page)` runs
 * before it loads (routes). Resolves once its live channel is connected (with `live: false`,
 * once its tables are drawn) to { context, page, errors, touch }.
 */
export async function openTablesPage(browser, server, width, { beforeLoad, live = true } = {}) {
  const touch = width < 576;
  const opened = await signedInPage(browser, server, {
    contextOptions: { viewport: { width, height: 844 }, hasTouch: touch, isMobile: touch },
  });
  await beforeLoad?.(opened.page);
  await opened.page.goto(`${server.baseUrl}/POS/pos`);
  await opened.page.waitForSelector(live ? '#pos-app[data-live="1"]' : '.table-card');
  return { ...opened, touch };
}

/** Opens table `n` on the tables page and waits for the page's read of it. */
export async function openTable(page, touch, n) {
  const read = page.waitForResponse((r) => r.url().endsWith(`/get_cart_items/${n}`));
  await press(page, touch, `.table-card[data-table="${n}"]`, 'tables');
  await read;
}

/** The tables page's order as shown and whether checkout may be tapped. */
export const shownOrder = async (page) => ({
  order: await tableOrder(page),
  checkout: await page.$eval('#checkout', (b) => !b.disabled),
});

/** What the tables page shows once it has shown `want` for a whole second, or after 20 s. */
export async function steadily(page, want) {
  let since = null;
  let got = await shownOrder(page);
  for (const until = Date.now() + 20_000; Date.now() < until; got = await shownOrder(page)) {
    if (!isDeepStrictEqual(got, want)) since = null;
    else if ((since ??= Date.now()) <= Date.now() - 1000) break;
    await sleep(100);
  }
  return got;
}

/**
 * Holds the answer of the next read of table `n`: the server answers it at
 * once (`answered` resolves to the request then), the page gets the answer only
 * after `release()`. Later reads go through.
 */
export async function holdNextRead(page, n) {
  let armed = true;
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let answered;
  const answeredNow = new Promise((resolve) => { answered = resolve; });
  await page.route(`**/get_cart_items/${n}`, async (route) => {
    if (!armed) { await route.continue(); return; }
    armed = false;
    const response = await route.fetch();
    answered(route.request());
    await released;
    await route.fulfill({ response });
  });
  return { answered: answeredNow, release };
}
