// The sales report: range figures, per-user statistics, the listing with the
// order-code search and paging, and its refusals and failures.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { DAY, PAGING_DAY, figuresOf, seedReports } from '../lib/report_fixtures.mjs';

let server;
let admin;

before(async () => {
  server = await startServer();
  await seedReports(server);
  admin = await signedIn(client, server);
});
after(() => server?.stop());

async function report(query) {
  const res = await admin.get(`/reports/sales?${new URLSearchParams(query)}`);
  assert.equal(res.status, 200, res.text.slice(0, 300));
  return { html: res.text, figures: figuresOf(res.text) };
}

const codes = (figures) => figures.receipts.map((r) => r.order_code);

describe('sales report figures', () => {
  test('a day takes in both of its midnights and the next one, and every status', async () => {
    const { figures: f, html } = await report({ start_date: DAY, end_date: DAY });
    // ZV000002 (00:00), 3, 4 (cancelled), 7 (no status), 5 (00:00 of the next day); not 1 nor 6.
    assert.equal(f.receipts_count, 5);
    assert.equal(f.gross_total_sales, 400);
    assert.equal(f.total_discount, 56);
    assert.equal(f.total_cancelled_amount, 151.5);
    assert.equal(f.total_sales, 192.5);
    assert.equal(f.average_receipt, 38.5);
    assert.equal(f.cancelled_receipts, 4);
    assert.equal(f.cancelled_items_count, 4);
    assert.equal(f.is_order_code_only_search, false);
    assert.deepEqual(codes(f), ['ZV000005', 'ZV000004', 'ZV000003', 'ZV000007', 'ZV000002']);
    assert.equal(f.total_pages, 1);
    assert.equal(f.current_page, 1);
    assert.deepEqual(f.users.map((u) => Object.keys(u).sort()), f.users.map(() => ['id', 'username']));

    // admin sold nothing in the range; the per-user nets add up to the total.
    assert.deepEqual(f.users_stats, [
      {
        username: 'sara', total_sales: 152.5, gross_sales: 250, receipts_count: 3, total_discount: 50,
        total_cancelled_amount: 47.5, cancelled_receipts: 2, cancelled_items: 1,
      },
      {
        username: 'omar', total_sales: 40, gross_sales: 150, receipts_count: 2, total_discount: 6,
        total_cancelled_amount: 104, cancelled_receipts: 2, cancelled_items: 3,
      },
    ]);
    // The form keeps the filters, the export link carries them.
    assert.match(html, new RegExp(`id="start_date" name="start_date" value="${DAY}"`));
    assert.match(html, new RegExp(`href="/reports/sales/export-excel\\?start_date=${DAY}&amp;end_date=${DAY}"`));
    assert.match(html, /id="users-chart" data-chart="\{&quot;labels&quot;:\[&quot;sara&quot;,&quot;omar&quot;\]/);
  });

  test('open bounds, one bound and an inverted range', async () => {
    const all = (await report({})).figures;
    assert.equal(all.receipts_count, 62);
    assert.equal(all.gross_total_sales, 1060);
    assert.equal(all.total_pages, 2);

    const from = (await report({ start_date: '2026-03-11' })).figures;
    assert.deepEqual(codes(from), ['ZV000006', 'ZV000005']);
    const until = (await report({ end_date: '2026-03-09', start_date: '' })).figures;
    // Up to and including 2026-03-10 00:00:00.
    assert.equal(until.receipts_count, 57);
    assert.deepEqual(codes(until).slice(0, 2), ['ZV000002', 'ZV000001']);

    const inverted = (await report({ start_date: '2026-03-12', end_date: '2026-03-10' })).figures;
    assert.deepEqual([inverted.receipts_count, inverted.total_sales, inverted.average_receipt, inverted.total_pages],
      [0, 0, 0, 0]);
    assert.deepEqual(inverted.users_stats, []);
    assert.deepEqual(inverted.receipts, []);
  });
});

describe('sales report listing', () => {
  test('the order-code search narrows the listing only', async () => {
    const alone = (await report({ order_code: 'V000003' })).figures;
    assert.equal(alone.is_order_code_only_search, true);
    assert.deepEqual(codes(alone), ['ZV000003']);
    assert.equal(alone.receipts_count, 62, 'figures still cover every receipt');

    const withDates = (await report({ order_code: 'ZV', start_date: DAY, end_date: DAY })).figures;
    assert.equal(withDates.is_order_code_only_search, false);
    assert.equal(withDates.receipts.length, 5);

    const none = (await report({ order_code: 'nothing', start_date: DAY, end_date: DAY })).figures;
    assert.deepEqual([none.receipts.length, none.total_pages, none.receipts_count], [0, 0, 5]);

    // "_" is a wildcard of the pattern, as in any LIKE search.
    const wildcard = (await report({ order_code: 'ZV0000_5', start_date: DAY })).figures;
    assert.deepEqual(codes(wildcard), ['ZV000005']);
  });

  test('fifty receipts a page; odd and huge page numbers', async () => {
    const base = { start_date: PAGING_DAY, end_date: PAGING_DAY };
    const first = (await report(base)).figures;
    assert.equal(first.receipts.length, 50);
    assert.equal(first.receipts[0].order_code, 'PG0054');
    assert.equal(first.total_pages, 2);

    const cases = [
      ['2', 2, ['PG0004', 'PG0003', 'PG0002', 'PG0001', 'PG0000']],
      ['0', 1, null],
      ['-3', 1, null],
      ['abc', 1, null],
      ['1.5', 1, null],
      ['99999999999999999999999', 1, null],
      ['3', 3, []],
      ['9223372036854775807', 9223372036854775807, []],
    ];
    for (const [page, current, expected] of cases) {
      const { figures: f, html } = await report({ ...base, page });
      assert.equal(f.current_page, current, page);
      assert.deepEqual(codes(f), expected ?? codes(first), page);
      assert.equal(f.receipts_count, 55, `figures unchanged on page ${page}`);
      assert.equal(f.total_sales, 300, page);
      if (page === '2') assert.match(html, /href="\/reports\/sales\?start_date=2025-01-05&amp;end_date=2025-01-05&amp;page=1"/);
    }
  });
});

// The listing reads a page from whichever end of the receipts is nearer; every
// page must still hold the next fifty in the newest-first order, equal times
// ordered by id and receipts without a date last.
describe('sales report pages from both ends', () => {
  let own;
  let c;
  before(async () => {
    own = await startServer();
    const [{ id: userId }] = await own.sql("SELECT id FROM `user` WHERE username = 'admin'");
    const rows = [];
    for (let i = 0; i < 123; i++) {
      const createdAt = i % 40 === 0 ? null : `2025-03-${String(1 + (i % 7)).padStart(2, '0')} 12:00:00`;
      rows.push([`E${String(i).padStart(4, '0')}`, userId, createdAt]);
    }
    await own.sql(`INSERT INTO receipt (order_code, table_number, user_id, subtotal, discount, total, status,
      cancelled_amount, created_at, statust, service_type)
      VALUES ${rows.map(() => "(?, 1, ?, 10, 0, 10, 'completed', 0, ?, 'ended', 'table')").join(', ')}`, rows.flat());
    c = await signedIn(client, own);
  });
  after(() => own?.stop());

  test('each page, the last partial one included, is its slice of the newest-first order', async () => {
    const cases = [
      [{}, 'ORDER BY created_at DESC, id DESC'],
      [{ order_code: 'E00' }, "WHERE order_code LIKE '%E00%' ORDER BY created_at DESC, id DESC"],
    ];
    for (const [filter, order] of cases) {
      const all = (await own.sql(`SELECT order_code FROM receipt ${order}`)).map((r) => r.order_code);
      const pages = Math.ceil(all.length / 50);
      for (let page = 1; page <= pages + 1; page++) {
        const res = await c.get(`/reports/sales?${new URLSearchParams({ ...filter, page })}`);
        assert.equal(res.status, 200);
        assert.deepEqual(codes(figuresOf(res.text)), all.slice((page - 1) * 50, page * 50), `${JSON.stringify(filter)} page ${page}`);
      }
    }
  });
});

describe('sales report refusals and failures', () => {
  test('without the report flag: 403 "Access denied"', async () => {
    const c = await userWithFlags(client, server, admin, 'no-reports', ['can_access_tables_section']);
    for (const path of ['/reports/sales', '/reports/sales/export-excel']) {
      const res = await c.get(path);
      assert.equal(res.status, 403, path);
      assert.equal(res.text, 'Access denied');
    }
  });

  test('a malformed or impossible date ends on the error page', async () => {
    for (const query of [{ start_date: '2026/03/10' }, { end_date: '2026-02-30' }, { start_date: 'yesterday' }]) {
      const res = await admin.get(`/reports/sales?${new URLSearchParams(query)}`);
      assert.equal(res.status, 302, JSON.stringify(query));
      assert.match(res.location, /^\/system-error\?message=/);
    }
    await server.waitForLine(/Error in login_required: .*2026-02-30/);
  });
});

test('the per-user figures add up to the totals while sales are being made', async () => {
  const [{ id: saraId }] = await server.sql("SELECT id FROM `user` WHERE username = 'sara'");
  const [{ id: omarId }] = await server.sql("SELECT id FROM `user` WHERE username = 'omar'");
  let selling = true;
  let sold = 0;
  const sales = (async () => {
    while (selling && sold < 2000) {
      const userId = sold % 2 ? saraId : omarId;
      await server.sql(
        `INSERT INTO receipt (order_code, table_number, user_id, subtotal, discount, total, status, cancelled_amount,
           created_at, statust, service_type) VALUES (?, 1, ?, 20, 2.5, 17.5, 'completed', 0, '2027-01-01 12:00:00',
           'active', 'table')`, [`LV${sold++}`, userId]);
    }
  })();
  try {
    for (let i = 0; i < 15; i++) {
      const { figures: f } = await report({ start_date: '2027-01-01', end_date: '2027-01-01' });
      const sum = (key) => f.users_stats.reduce((acc, u) => acc + u[key], 0);
      assert.equal(sum('receipts_count'), f.receipts_count);
      assert.equal(sum('gross_sales'), f.gross_total_sales);
      assert.equal(sum('total_sales'), f.total_sales);
    }
  } finally {
    selling = false;
    await sales;
  }
  assert.ok(sold > 0);
});
