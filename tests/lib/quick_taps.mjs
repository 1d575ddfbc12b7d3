// Quick taps on the selling pages' tiles, as a busy cashier makes them, and
// stock questions slowed as on a busy network.

/**
 * Holds each stock question of `page` (URLs matching `pattern`, ending in
 * /<product id>/<quantity>) for `delayMs` before it goes on. Resolves to the
 * list of [product id, quantity] asked, in the order asked, filled as they come.
 */
export async function slowStockQuestions(page, pattern, delayMs) {
  const asked = [];
  await page.route(pattern, async (route) => {
    const [id, quantity] = new URL(route.request().url()).pathname.split('/').slice(-2).map(Number);
    asked.push([id, quantity]);
    if (delayMs) await new Promise((resolve) => setTimeout(resolve, delayMs));
    await route.continue();
  });
  return asked;
}

/** The quantities asked about each product, in order: { id: [q1, q2, ...] }. */
export function askedByProduct(asked) {
  const out = {};
  for (const [id, quantity] of asked) (out[id] ||= []).push(quantity);
  return out;
}

/**
 * Taps (touch) or clicks the middle of each selector in turn, `gapMs` apart,
 * without waiting for the page to answer one before the next.
 */
export async function quickTaps(page, touch, selectors, gapMs) {
  const spots = new Map();
  for (const selector of new Set(selectors)) {
    const box = await page.locator(selector).boundingBox();
    spots.set(selector, [box.x + box.width / 2, box.y + box.height / 2]);
  }
  for (const [i, selector] of selectors.entries()) {
    if (i > 0) await page.waitForTimeout(gapMs);
    const [x, y] = spots.get(selector);
    if (touch) await page.touchscreen.tap(x, y);
    else await page.mouse.click(x, y);
  }
}
