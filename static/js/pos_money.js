// What the selling pages share: money worked out as the server works it out,
// element building, messages, one way of talking to the server's JSON routes,
// taps on a product counted one after another, and dialogs that keep a double
// click from reaching the page beneath them.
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

  // A number as staff type it: the decimal digits of any script count ("٣.٥"
  // is 3.5, as the server reads it); NaN for anything else.
  function typedNumber(text) {
    const digitValue = (d) => {
      let offset = 0; // digits run 0 to 9 in order in every script
      for (let cp = d.codePointAt(0) - 1; /\p{Nd}/u.test(String.fromCodePoint(cp)); cp -= 1) offset += 1;
      return String(offset % 10);
    };
    const ascii = String(text).trim().replace(/\p{Nd}/gu, digitValue);
    return /^[+-]?(\d+\.?\d*|\.\d+)$/.test(ascii) ? Number(ascii) : NaN;
  }

  // { ok, status, data, retryAfter }: ok when the answer is a success without
  // an `error`; `retryAfter`, the seconds a busy answer asks to wait (its
  // Retry-After), else null. With `waitMs`, an answer that has not come by
  // then is given up: a failure.
  async function call(url, method, body, waitMs) {
    const abort = waitMs ? new AbortController() : null;
    const timer = abort && setTimeout(() => abort.abort(), waitMs);
    try {
      const res = await fetch(url, {
        method,
        headers: body !== undefined ? { 'Content-Type': 'application/json' } : {},
        body: body !== undefined ? JSON.stringify(body) : undefined,
        credentials: 'same-origin',
        signal: abort ? abort.signal : undefined,
      });
      let data;
      try {
        data = await res.json();
      } catch (e) {
        if (abort && abort.signal.aborted) throw e;
        data = { error: window.Frame.busyWords(res.status) || 'تعذر الاتصال بالخادم (' + res.status + ')' };
      }
      const retryAfter = /^\d+$/.test(res.headers.get('Retry-After') || '') ? Number(res.headers.get('Retry-After')) : null;
      return { ok: res.ok && !(data && data.error), status: res.status, data: data || {}, retryAfter };
    } catch (e) {
      const silent = abort && abort.signal.aborted;
      return {
        ok: false, status: 0, retryAfter: null,
        data: { error: silent ? 'لم يصل رد الخادم خلال ' + waitMs / 1000 + ' ثوانٍ' : 'تعذر الاتصال بالخادم' },
      };
    } finally {
      clearTimeout(timer);
    }
  }

  // A tap's stock question. { ok: true } when the stock covers it; otherwise
  // the tap does not count and { message, kind } says so, naming the product:
  // the server's refusal, or a question that failed or had no answer within
  // STOCK_WAIT_MS, so that nothing waiting for the taps waits longer.
  const STOCK_WAIT_MS = 10000;
  async function stockQuestion(url, name) {
    const { ok, status, data } = await call(url, 'GET', undefined, STOCK_WAIT_MS);
    if (ok) return { ok: true };
    if (status === 400) return { ok: false, message: data.error, kind: 'warning' };
    return { ok: false, message: 'لم تُحتسب إضافة ' + name + ': ' + data.error, kind: 'danger' };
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

  // A selling page's messages in `box`: one about the page (`say`, replaced by
  // the next) and, under it, notes that stay whatever the page says meanwhile
  // (`note`), until closed or, for a note keyed by a product, until that
  // product's next tap has its own outcome: counted (`counted`) or not (its
  // note takes the place of the old one). A tap that did not count is told so,
  // and stays told while the next tap on it is still asking. The notes fold
  // into one: the newest in full and a button for the others, so that on a
  // phone they never bury the tiles. `waiting` tells, after a moment, that a
  // payment or save waits for the answers to the last taps. `onItsWay(request,
  // doing)` says, in a note under the others, that a write named by `doing`
  // has no answer yet once it takes more than a moment, until it ends.
  const WAITING_TEXT = 'بانتظار رد المخزون على آخر الإضافات…';
  function saleMessages(box) {
    const general = el('div', {});
    const list = el('div', { className: 'sale-notes-list' }); // newest first
    const more = el('button', { type: 'button', className: 'btn btn-sm btn-light sale-notes-more' });
    const notes = el('div', { className: 'sale-notes' }, list);
    box.replaceChildren(general, notes);
    const say = (message, kind) => showIn(general, message, kind);
    const byKey = new Map(); // key -> its note
    let open = false;
    function fold() {
      const others = byKey.size - 1;
      if (others < 1) open = false;
      notes.classList.toggle('open', open);
      if (others < 1) { more.remove(); return; }
      more.textContent = open ? 'إظهار الأحدث فقط' : 'و' + others + ' أخرى';
      more.setAttribute('aria-expanded', String(open));
      if (!more.isConnected) notes.append(more);
    }
    more.addEventListener('click', () => { open = !open; fold(); });
    function counted(key) {
      if (!byKey.has(key)) return;
      byKey.get(key).remove();
      byKey.delete(key);
      fold();
    }
    // A `behind` note (a request still on its way) goes under the others, so
    // that it never folds away a note that asks something of the user.
    function note(key, message, kind, { behind = false } = {}) {
      const shown = el('div', { className: 'alert py-2 mb-2 sale-note alert-' + kind },
        el('span', { className: 'sale-note-text' }, message),
        button('btn-close', '', () => counted(key), false, 'إغلاق'));
      shown.dataset.note = key;
      byKey.get(key)?.remove(); // in the same task: the product is never left untold
      byKey.set(key, shown);
      if (behind) list.append(shown); else list.prepend(shown);
      fold();
    }
    function waiting(on) {
      if (on) say(WAITING_TEXT, 'info');
      else if (general.textContent === WAITING_TEXT) say('');
    }
    async function onItsWay(request, doing) {
      const text = doing + '… لم يصل رد الخادم بعد';
      const timer = setTimeout(() => note('on-its-way', text, 'info', { behind: true }), ON_ITS_WAY_MS);
      try { return await request; } finally { clearTimeout(timer); counted('on-its-way'); }
    }
    return { say, note, counted, waiting, onItsWay };
  }
  const ON_ITS_WAY_MS = 1000;

  // An id for one write (a table's save, a counter sale), so that sending it
  // again after a lost answer does it once. The pages are served over plain
  // http, where crypto.randomUUID does not exist.
  function newWriteId() {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  // The messages floating over a phone's page hide what is beneath them: the
  // page keeps their height as room at its end (--float-messages-height), so
  // that its last tiles can be scrolled above them.
  function roomForFloatingMessages() {
    const boxes = Array.from(document.querySelectorAll('.float-messages'));
    const measure = () => {
      const height = boxes.reduce((most, b) =>
        getComputedStyle(b).position === 'fixed' ? Math.max(most, b.getBoundingClientRect().height) : most, 0);
      document.documentElement.style.setProperty('--float-messages-height', Math.ceil(height) + 'px');
    };
    if (!boxes.length || typeof ResizeObserver !== 'function') return;
    const watch = new ResizeObserver(measure);
    boxes.forEach((b) => watch.observe(b));
    window.matchMedia('(max-width: 991.98px)').addEventListener('change', measure);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', roomForFloatingMessages);
  else roomForFloatingMessages();

  // Every tap on a product counts, however quick: the taps on one product
  // (a tile, a line's + and −) run one after another, each once the stock
  // question of the tap before it is answered, so each asks about the quantity
  // it makes, never one an earlier tap already asked. Other products' taps do
  // not wait. `taps(key, work)` queues a tap; `taps.settled(waiting)` resolves
  // once every tap made so far is counted (a payment or save waits for it),
  // calling `waiting(true)` if that takes a moment and `waiting(false)` after.
  // `taps.holding(work)` runs `work` (a save) with the taps made meanwhile
  // held: they wait, in the order made, and run once it has ended.
  // `taps.pending()`: whether a tap made so far is not counted yet (it waits
  // for its stock answer, or is held): leaving the page now would lose it.
  function tapQueue() {
    const tails = new Map(); // key -> the last queued tap of that product
    let gate = null; // while a holding work runs: its end
    let held = 0;
    function taps(key, work) {
      if (gate) {
        held += 1;
        return gate.then(() => { held -= 1; return taps(key, work); });
      }
      const run = (tails.get(key) || Promise.resolve()).then(work);
      const tail = run.catch(() => {});
      tails.set(key, tail);
      tail.then(() => { if (tails.get(key) === tail) tails.delete(key); });
      return run;
    }
    taps.settled = async (waiting) => {
      if (!tails.size) return;
      const timer = waiting && setTimeout(() => waiting(true), 250);
      try {
        while (tails.size) await Promise.all(tails.values());
      } finally {
        clearTimeout(timer);
        if (waiting) waiting(false);
      }
    };
    taps.holding = async (work) => {
      let open;
      gate = new Promise((resolve) => { open = resolve; });
      try { return await work(); } finally { gate = null; open(); }
    };
    taps.held = () => held;
    taps.pending = () => tails.size > 0 || held > 0;
    return taps;
  }

  // Leaving a selling page asks first while `unsaved()` holds: what it would lose.
  function askBeforeLeaving(unsaved) {
    window.addEventListener('beforeunload', (event) => {
      if (!unsaved()) return;
      event.preventDefault();
      event.returnValue = ''; // older browsers need a value to ask
    });
  }

  // A dialog closes on the first click of a double click (or the first tap of
  // a double tap); the second one must not reach whatever the dialog leaves
  // beneath it. A click on the page at the spot of the last click in a dialog
  // is dropped for a moment after it, and for as long as the request that the
  // dialog started runs. The moment is measured between the clicks' own times
  // (event.timeStamp): on a busy phone the second click may be handled long
  // after it was made. A note's close button and its fold button are held the
  // same way for the moment only (the next note may come to rest under the
  // finger); a tap on a note's text holds nothing, so a tile that the note
  // leaves uncovered takes its next tap.
  const GESTURE_MS = 500;
  const GESTURE_SLOP = 24; // px a finger may move between the two taps
  let lastDialogClick = null; // {x, y, until, whileRequests}; x null: anywhere
  let requests = 0;

  const inDialog = (target) => target instanceof Element && target.closest('dialog[open], .modal') !== null;
  const noteControl = (target) => target instanceof Element &&
    target.closest('.sale-note .btn-close, .sale-notes-more') !== null;

  // Clicks in a dialog that are the second of a gesture whose first was in a
  // dialog: a dialog opened again under the finger takes none of them.
  const secondsInDialog = new WeakSet();

  window.addEventListener('click', (event) => {
    const spot = { x: event.clientX, y: event.clientY, until: event.timeStamp + GESTURE_MS };
    const last = lastDialogClick;
    const near = last && (last.x === null || Math.hypot(event.clientX - last.x, event.clientY - last.y) <= GESTURE_SLOP);
    if (inDialog(event.target)) {
      if (near && event.timeStamp <= last.until) secondsInDialog.add(event);
      lastDialogClick = { ...spot, whileRequests: true };
      return;
    }
    const held = near && (event.timeStamp <= last.until || (last.whileRequests && requests > 0));
    if (held) {
      event.preventDefault();
      event.stopImmediatePropagation();
      return;
    }
    if (noteControl(event.target)) lastDialogClick = { ...spot, whileRequests: false };
  }, true);

  // The browser's own confirm() shows no element of the page: after it, the
  // page takes no click anywhere for that moment (event times count from the
  // same origin as performance.now()).
  function afterNativeDialog() {
    lastDialogClick = { x: null, y: null, until: performance.now() + GESTURE_MS, whileRequests: true };
  }

  // Whether a click in a dialog is the second of a gesture whose first closed a dialog there.
  const secondOfDialogGesture = (event) => secondsInDialog.has(event);

  // Runs a dialog's request; the spot of its closing click stays held until it ends.
  async function dialogRequest(work) {
    requests += 1;
    try { return await work(); } finally { requests -= 1; }
  }

  return {
    receiptTotals, money, lineMoney, moneyLess, unitPrice, typedNumber, call, stockQuestion, el, button, showIn,
    saleMessages, newWriteId, afterNativeDialog, dialogRequest, secondOfDialogGesture, tapQueue, askBeforeLeaving, toCents, amountCents, percentOf, centsText,
  };
})();
