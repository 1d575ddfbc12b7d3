// What the selling pages share: money worked out as the server works it out,
// element building, messages, and one way of talking to the server's JSON routes.
window.PosMoney = (function () {
  // Money in whole cents, as the server keeps it: every amount is read from its
  // decimal value (2.675 is 2.675, not the binary 2.67499...) and rounded half
  // away from zero, on integers (BigInt, so no product is ever inexact).
  function divideHalfAway(n, d) {
    const negative = n < 0n;
    const q = (2n * (negative ? -n : n) + d) / (2n * d);
    return negative ? -q : q;
  }

  // x * 10^digits to the nearest whole number (a BigInt), judged on six more decimals.
  function scaledHalfAway(value, digits) {
    const x = Number(value);
    if (!Number.isFinite(x)) return 0n;
    if (Math.abs(x) >= 1e20) return BigInt(Math.round(x)) * 10n ** BigInt(digits);
    const text = x.toFixed(digits + 6);
    const negative = text.startsWith('-');
    const units = BigInt(text.replace('-', '').replace('.', ''));
    return divideHalfAway(negative ? -units : units, 1000000n);
  }

  const toCents = (amount) => scaledHalfAway(amount, 2);
  // A line's amount in cents: the unit price kept to four decimals times the quantity.
  const lineCents = (price, quantity) => divideHalfAway(scaledHalfAway(price, 4) * BigInt(quantity), 100n);
  const percentOf = (cents, percent) => divideHalfAway(cents * scaledHalfAway(percent, 6), 100000000n);
  // A bought line's amount in cents: the quantity kept to three decimals.
  const amountCents = (price, quantity) =>
    divideHalfAway(scaledHalfAway(price, 4) * scaledHalfAway(quantity, 3), 100000n);

  // The receipt the server will store for [{price, quantity, has_tax}] and a
  // percentage: the discount from the subtotal, the tax on the taxed lines
  // before the discount, total = subtotal - discount + tax. In money (Numbers
  // with at most two decimals).
  function receiptTotals(lines, percent, taxPercent) {
    let subtotal = 0n;
    let taxed = 0n;
    for (const line of lines) {
      const amount = lineCents(line.price, line.quantity);
      subtotal += amount;
      if (line.has_tax) taxed += amount;
    }
    const discount = Number(percent) > 0 ? percentOf(subtotal, percent) : 0n;
    const tax = percentOf(taxed, taxPercent);
    const total = subtotal - discount + tax;
    const out = (c) => Number(c) / 100;
    return { subtotal: out(subtotal), discount: out(discount), tax: out(tax), total: out(total) };
  }

  function centsText(cents) {
    const negative = cents < 0n;
    const m = negative ? -cents : cents;
    return (negative ? '-' : '') + (m / 100n).toString() + '.' + (m % 100n).toString().padStart(2, '0');
  }

  // An amount as two decimals, rounded as the server rounds.
  const money = (value) => centsText(toCents(value));
  const lineMoney = (price, quantity) => centsText(lineCents(price, quantity));
  // a - b, each in the cents it shows.
  const moneyLess = (a, b) => centsText(toCents(a) - toCents(b));

  // A unit price as stored: at least two and at most four decimals.
  function unitPrice(value) {
    const text = (Number(scaledHalfAway(value, 4)) / 10000).toFixed(4);
    return text.replace(/(\.\d\d\d*?)0+$/, '$1');
  }

  // { ok, data }: ok when the answer is a success without an `error`.
  async function call(url, method, body) {
    try {
      const res = await fetch(url, {
        method,
        headers: body !== undefined ? { 'Content-Type': 'application/json' } : {},
        body: body !== undefined ? JSON.stringify(body) : undefined,
        credentials: 'same-origin',
      });
      let data;
      try { data = await res.json(); } catch (e) { data = { error: 'تعذر الاتصال بالخادم (' + res.status + ')' }; }
      return { ok: res.ok && !(data && data.error), data: data || {} };
    } catch (e) {
      return { ok: false, data: { error: 'تعذر الاتصال بالخادم' } };
    }
  }

  // Builds an element; children given as strings go in as text, never as markup.
  function el(tag, props, ...children) {
    const node = Object.assign(document.createElement(tag), props);
    node.append(...children);
    return node;
  }

  function button(className, text, onClick, disabled, label) {
    const b = el('button', { type: 'button', className, disabled: Boolean(disabled) }, text);
    if (label) b.setAttribute('aria-label', label);
    b.addEventListener('click', onClick);
    return b;
  }

  // Puts one alert in `box`, or empties it for no message.
  function showIn(box, message, kind) {
    box.dataset.kind = message ? kind : '';
    box.replaceChildren(...(message ? [el('div', { className: 'alert py-2 mb-2 alert-' + kind }, message)] : []));
  }

  return {
    receiptTotals, money, lineMoney, moneyLess, unitPrice, call, el, button, showIn,
    toCents, amountCents, percentOf, centsText,
  };
})();
