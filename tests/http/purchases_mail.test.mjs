// Mailing a purchase invoice through the loopback SMTP server: the invoice
// page in mail form as the HTML part, refusals that send nothing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { client, startServer } from '../lib/harness.mjs';
import { addProduct, seedCatalogue, signedIn, userWithFlags } from '../lib/pos_fixtures.mjs';
import { insertPurchase, purchaseLines, savePurchase } from '../lib/purchase_fixtures.mjs';
import { startSmtpServer } from '../lib/smtp_server.mjs';

let smtp;
let server;
let admin;
let buyer;
let cat;

before(async () => {
  smtp = await startSmtpServer();
  server = await startServer({ env: { POS_SMTP_CA_FILE: smtp.caFile } });
  admin = await signedIn(client, server);
  buyer = await userWithFlags(client, server, admin, 'buyer', ['can_view_purchase_history']);
  cat = await seedCatalogue(server);
  const p = await addProduct(server, cat, { name: '<i>Flour</i>' });
  await savePurchase(admin, 'M-1', cat.supplierId, [{ id: p, quantity: 2.5, price: 4 }], { tax: 1.4, total: 11.4 });
});
after(async () => {
  await server?.stop();
  await smtp?.stop();
});

// The amounts under a mailed invoice's lines, as [label, value] rows.
const mailedSummary = (html) => [...html.slice(html.lastIndexOf('<table'))
  .matchAll(/<tr><td[^>]*>([^<]*)<\/td>\s*<td[^>]*>([^<]*)<\/td><\/tr>/g)].map((m) => [m[1], m[2]]);

const send = (number, body, c = buyer) => c.postJson(`/send_purchase_invoice_email/${encodeURIComponent(number)}`, body);
const mail = { email_to: 'accounts@example.test', subject: 'فاتورة شراء M-1', message: 'Please find the invoice.' };

test('with incomplete mail settings the failure names them', async () => {
  const res = await send('M-1', mail);
  assert.deepEqual([res.status, res.json()],
    [500, { success: false, error: 'Failed to send email: Email settings are not configured' }]);
});

test('one message whose HTML part is the invoice page in mail form', async () => {
  const setup = await admin.postJson('/api/update-email-settings',
    { smtp_server: 'localhost', smtp_port: smtp.port, email_address: smtp.user, email_password: smtp.password });
  assert.equal(setup.status, 200, setup.text);

  const res = await send('M-1', mail);
  assert.deepEqual([res.status, res.json()], [200, { success: true, message: 'Email sent successfully' }]);
  const msg = await smtp.nextMessage();
  assert.deepEqual(msg.rcpt_tos, ['accounts@example.test']);
  assert.equal(smtp.header(msg, 'Subject'), 'فاتورة شراء M-1');
  const text = msg.parsed.parts.find((p) => p.content_type === 'text/plain');
  const html = msg.parsed.parts.find((p) => p.content_type === 'text/html').content;
  assert.equal(text.content.trim(), 'Please find the invoice.');
  assert.match(html, /^<!doctype html>/i);
  assert.match(html, /فاتورة شراء رقم M-1/);
  assert.match(html, /&lt;i&gt;Flour&lt;\/i&gt;/);
  for (const shown of ['10.00', '1.40', '11.40', 'Supplier main', 'ZV']) assert.ok(html.includes(shown), shown);
  // Mail form: inline styles only, nothing to run or fetch relative to the server.
  assert.ok(!/<script|<link|<style|\s(src|href)="(?!https?:|mailto:)/i.test(html), 'no script, style sheet or relative address');
  assert.ok(!html.includes(smtp.password));
});

test('the mailed amounts add up: a discount row between tax and total with the stored discount, none without one', async () => {
  const oil = await addProduct(server, cat, { name: 'Oil' });
  // 12.5 × 2.6424 = 33.03 with 14% tax (4.62), all of it off: 4.62 to pay.
  await savePurchase(admin, 'M-ALL-OFF', cat.supplierId, [{ id: oil, quantity: 12.5, price: 2.6424 }], { tax: 1, discount: 33.03 });
  await savePurchase(admin, 'M-OFF', cat.supplierId, [{ id: oil, quantity: 2.5, price: 4 }], { tax: 1, discount: 1.25 });
  const cases = [
    ['M-ALL-OFF', [['الإجمالي الفرعي', '33.03'], ['الضريبة', '4.62'], ['الخصم', '33.03'], ['الإجمالي', '4.62']]],
    ['M-OFF', [['الإجمالي الفرعي', '10.00'], ['الضريبة', '1.40'], ['الخصم', '1.25'], ['الإجمالي', '10.15']]],
    ['M-1', [['الإجمالي الفرعي', '10.00'], ['الضريبة', '1.40'], ['الإجمالي', '11.40']]],
  ];
  const seen = [];
  for (const [number] of cases) {
    assert.equal((await send(number, mail)).status, 200, number);
    const html = (await smtp.nextMessage()).parsed.parts.find((p) => p.content_type === 'text/html').content;
    const rows = mailedSummary(html);
    seen.push([number, rows]);
    // The rows add up, on the amounts stored.
    const [stored] = await server.sql('SELECT subtotal, discount, tax, total FROM purchase WHERE invoice_number = ?', [number]);
    const cents = Object.fromEntries(rows.map(([label, value]) => [label, Math.round(Number(value) * 100)]));
    assert.equal(cents['الإجمالي الفرعي'] + cents['الضريبة'] - (cents['الخصم'] ?? 0), cents['الإجمالي'], number);
    assert.deepEqual([cents['الخصم'] ?? 0, cents['الإجمالي']], [Math.round(stored.discount * 100), Math.round(stored.total * 100)]);
  }
  assert.deepEqual(seen, cases);
});

test('the page and the mail show a discount row only when the stored total takes it off, so the rows add up', async () => {
  const editor = await userWithFlags(client, server, admin, 'editor', ['can_view_purchase_history', 'can_view_purchase_edit']);
  const rice = await addProduct(server, cat, { name: 'Rice', stock: 100 });
  const salt = await addProduct(server, cat, { name: 'Salt', stock: 100 });
  // 10 × 1.20 + 2 × 1.84 = 15.68 with 14% tax (2.20) and 5.00 off: 12.88.
  await savePurchase(admin, 'M-KEPT', cat.supplierId,
    [{ id: rice, quantity: 10, price: 1.2 }, { id: salt, quantity: 2, price: 1.84 }], { tax: 1, discount: 5 });
  // Saved with 12 of rice, then edited down to the same lines: an edit's total leaves the discount out (17.88).
  await savePurchase(admin, 'M-EDITED', cat.supplierId,
    [{ id: rice, quantity: 12, price: 1.2 }, { id: salt, quantity: 2, price: 1.84 }], { tax: 1, discount: 5 });
  const [line] = await purchaseLines(server, 'M-EDITED');
  const edited = await editor.postJson('/api/update_purchase',
    { invoice_number: 'M-EDITED', updated_items: [{ id: line.id, originalQuantity: 12, newQuantity: 10 }] });
  assert.equal(edited.status, 200, edited.text);

  const cases = [
    ['M-KEPT', { 'الإجمالي الفرعي': '15.68', 'الضريبة': '2.20', 'الخصم': '5.00', 'الإجمالي': '12.88' }],
    ['M-EDITED', { 'الإجمالي الفرعي': '15.68', 'الضريبة': '2.20', 'الإجمالي': '17.88' }],
  ];
  for (const [number, expected] of cases) {
    const page = (await editor.get(`/purchase_details/${number}`)).text;
    const pageRows = [...page.matchAll(/<tr[^>]*><th>([^<]*)<\/th><td id="invoice-[a-z]+">([^<]*)<\/td><\/tr>/g)]
      .map((m) => [m[1], m[2]]);
    assert.equal((await send(number, mail)).status, 200, number);
    const html = (await smtp.nextMessage()).parsed.parts.find((p) => p.content_type === 'text/html').content;
    const mailRows = mailedSummary(html);
    for (const [where, rows] of [['page', pageRows], ['mail', mailRows]]) {
      const shown = Object.fromEntries(rows);
      assert.deepEqual(shown, expected, `${number} ${where}`);
      const cents = (label) => Math.round(Number(shown[label] ?? 0) * 100);
      assert.equal(cents('الإجمالي الفرعي') + cents('الضريبة') - cents('الخصم'), cents('الإجمالي'), `${number} ${where}`);
    }
  }
});

test('a cancelled invoice without lines is mailed with a zero subtotal', async () => {
  await insertPurchase(server, 'M-VOID', { supplierId: cat.supplierId, status: 'cancelled', tax: 0.5, total: 7 });
  const res = await send('M-VOID', mail);
  assert.equal(res.status, 200);
  const html = (await smtp.nextMessage()).parsed.parts.find((p) => p.content_type === 'text/html').content;
  assert.ok(html.includes('0.00') && html.includes('0.50') && html.includes('7.00'));
});

test('refusals send nothing', async () => {
  const cases = [
    ['unknown invoice, even without a body', 'NOPE', undefined, 404, 'Invoice not found'],
    ['a line break in the recipient', 'M-1', { ...mail, email_to: 'a@example.test\r\nBcc: b@example.test' }, 500],
    ['a line break in the subject', 'M-1', { ...mail, subject: 'Hi\nBcc: b@example.test' }, 500],
    ['no subject', 'M-1', { email_to: mail.email_to, message: 'x' }, 400, "'subject' is missing"],
  ];
  for (const [label, number, body, status, error] of cases) {
    const res = body === undefined ? await buyer.request('POST', `/send_purchase_invoice_email/${number}`) : await send(number, body);
    assert.equal(res.status, status, label);
    assert.equal(res.json().success, false, label);
    if (error) assert.equal(res.json().error, error, label);
  }
  const clerk = await userWithFlags(client, server, admin, 'no-history', ['can_view_purchase_edit']);
  for (const number of ['M-1', 'NOPE']) {
    const res = await send(number, mail, clerk);
    assert.deepEqual([res.status, res.json()], [403, { success: false, error: 'Access denied' }]);
  }
  // The next message to arrive is the one sent now: none of the above went out.
  const before = smtp.messages.length;
  assert.equal((await send('M-1', { ...mail, subject: 'after' })).status, 200);
  const next = await smtp.nextMessage();
  assert.equal(smtp.header(next, 'Subject'), 'after');
  assert.equal(smtp.messages.length, before + 1);
});
