// What the selling pages show, read in the browser.

/** The tables page's order as shown, by name: [name, quantity, saved?]. */
export const tableOrder = async (page) => (await page.$$eval('#cart-lines tr', (rows) => rows.map((r) =>
  [r.dataset.product, Number(r.querySelector('.qty-value').textContent), !r.classList.contains('table-warning')])))
  .sort((a, b) => a[0].localeCompare(b[0]));
