// Table service: pick a table, build its order from the products, save it,
// send it to the kitchen, check it out. Every screen follows the others through
// the real-time channel.
(function () {
  const app = document.getElementById('pos-app');
  if (!app) return;
  const initial = JSON.parse(app.dataset.state || '{}');

  const COUNTER_TABLE = '0'; // the counter's number, never a dining table
  const TAX_RATE = 0.14;

  const carts = {};      // table number (text) -> stored lines
  // table number (text) -> the revision of the stored state shown: the server
  // raises it with every change of the table, so a read or notice that carries
  // a lower one is older than what this screen shows, and is not applied.
  const shownRevision = {};
  const statusOf = {};   // table number (text) -> "occupied" | "available"
  let selected = null;   // table number (text)
  let draft = [];        // {product_id, product_name, quantity, price, saved}
  let busy = false;
  let saving = false;    // this screen's own save is under way: its answer decides the order
  // A save of this screen whose outcome is unknown (no answer, or none that
  // could be read): {number, body, since, until}. Until it is settled by
  // sending it again under its id, the draft keeps the figures that save was
  // built on, and `since` counts the units tapped after it was posted: product
  // id -> {line, units}; `until` is when the server can no longer store any of
  // its sendings.
  let unsettled = null;

  const grid = document.getElementById('tables-grid');
  const linesBody = document.getElementById('cart-lines');
  const alertBox = document.getElementById('pos-alert');
  const saveBtn = document.getElementById('save-cart');
  const checkoutBtn = document.getElementById('checkout');
  const discountInput = document.getElementById('discount-percent');
  const kitchenBtn = document.getElementById('kitchen-ticket');
  const kitchenWholeBtn = document.getElementById('kitchen-whole');
  const historyBody = document.getElementById('history-lines');

  const key = (n) => String(n);

  // ---------------------------------------------------------------- money

  const {
    money, lineMoney, unitPrice, typedNumber, call, stockQuestion, el, button, showIn, saleMessages, dialogRequest, tapQueue,
    newWriteId,
  } = window.PosMoney;

  // The receipt that checkout will write for these lines: [{price, quantity, has_tax}].
  const receiptTotals = (lines, percent) => window.PosMoney.receiptTotals(lines, percent, TAX_RATE * 100);

  // ---------------------------------------------------------------- talking to the server

  // No request of this page waits longer than this for its answer; a write's
  // outcome is then unknown.
  const ANSWER_WAIT_MS = 15000;

  // The server stores no write of a table later than this after it arrived
  // (its waits for a thread and for the table included): a write whose answer
  // was lost may be stored until then, counted from when it was sent, with a
  // margin for its way to the server.
  const WRITE_BOUND_MS = (Number(app.dataset.writeSeconds) || 30) * 1000;
  const WRITE_MARGIN_MS = 5000;
  const stillPossibleUntil = (sentAt) => sentAt + WRITE_BOUND_MS + WRITE_MARGIN_MS;

  // A table as stored: {lines, revision, askedAt} (when the read was sent), or
  // null when it could not be read.
  async function fetchStoredCart(number) {
    const askedAt = performance.now();
    const { ok, data } = await call('/get_cart_items/' + number, 'GET', undefined, ANSWER_WAIT_MS);
    return ok && Array.isArray(data.cart) ? { lines: data.cart, revision: data.revision, askedAt } : null;
  }

  // This screen's writes to each table (saves, checkouts, kitchen tickets,
  // removals): how many have begun and how many still run. A read answered
  // after one began may hold the table as it was before that write.
  const writes = {}; // table number -> {begun, running, ended: [resolve]}
  const writesTo = (number) => (writes[number] ||= { begun: 0, running: 0, ended: [] });

  async function writing(number, work) {
    const w = writesTo(number);
    w.begun += 1;
    w.running += 1;
    try {
      return await work();
    } finally {
      w.running -= 1;
      if (w.running === 0) w.ended.splice(0).forEach((resolve) => resolve());
    }
  }

  // A table as stored, to be shown. Read once this screen's writes to it
  // have ended, and read again when one began before the answer came: the
  // screen ends showing the table as stored after them.
  async function readTable(number) {
    const w = writesTo(number);
    for (;;) {
      while (w.running) await new Promise((resolve) => w.ended.push(resolve));
      const begun = w.begun;
      const state = await fetchStoredCart(number);
      if (w.begun === begun) return state;
    }
  }

  const messages = saleMessages(alertBox);
  const show = messages.say;

  // A removal or checkout whose answer was lost (none came, or a server's
  // failure) may have been stored or not, and may still be running on the
  // server: only the table as stored tells, once it shows the write's effect
  // (a revision newer than the one the write was sent on) or once the server
  // can no longer store it. Until a read tells, the page says the outcome is
  // unknown, never that what it shows is stored, and reads the table again
  // every few seconds; every read that answers is shown (an older one never
  // over a newer state), and the one that tells settles the note with what the
  // table as stored says. Only reads sent after the write count: its own, and
  // those of readTable.
  const READ_AGAIN_MS = 4000;
  const READING_NOW = 'جارٍ قراءة الطاولة من الخادم…';
  const TABLE_UNREAD = 'وتعذرت قراءة الطاولة من الخادم، فقد لا يكون المعروض منها ما هو محفوظ. تُعاد قراءتها كل بضع ثوانٍ.';
  const MAY_STILL_RUN = 'وقد يكون الخادم ما زال ينفذه، فالمعروض من الطاولة قد يتغير. تُعاد قراءتها كل بضع ثوانٍ حتى يُعرف.';
  // table number -> Map(note key -> {lost, stored, revision, until}): what is
  // unknown, what a read that settles it tells, the revision the write was
  // sent on, and the moment from which the server can no longer store it.
  const lostWrites = {};
  const readingAgain = new Set(); // tables read again until their lost writes are settled

  // What a write's answer left unknown: none came, or the server failed it.
  const noAnswer = (status, data, what) => (status === 0
    ? 'لم يصل رد الخادم على ' + what
    : 'ردّ الخادم على ' + what + ' بخطأ (' + (data.error || status) + ')');

  function sayLost(number, words) {
    for (const [noteKey, { lost }] of lostWrites[number] || []) messages.note(noteKey, lost + ' ' + words, 'danger');
  }

  // Shows a table as read after this screen's writes to it (null: the read
  // failed); a lost write is settled by it when it shows the write's effect,
  // or was sent when the server could no longer store the write.
  function tableRead(number, state) {
    if (state) applyStoredCart(number, state);
    const lost = lostWrites[number];
    if (!lost) return;
    if (!state) {
      sayLost(number, TABLE_UNREAD);
      readAgainSoon(number);
      return;
    }
    for (const [noteKey, write] of lost) {
      if (shownRevision[number] > write.revision || state.askedAt >= write.until) {
        messages.note(noteKey, write.lost + ' ' + write.stored, 'danger');
        lost.delete(noteKey);
      } else {
        messages.note(noteKey, write.lost + ' ' + MAY_STILL_RUN, 'danger');
      }
    }
    if (lost.size) readAgainSoon(number);
    else delete lostWrites[number];
  }

  // The table as stored after this screen's writes to it, shown; false when it could not be read.
  async function showStored(number) {
    const state = await readTable(number);
    tableRead(number, state);
    return state !== null;
  }

  async function readAgainSoon(number) {
    if (readingAgain.has(number)) return;
    readingAgain.add(number);
    try {
      while (lostWrites[number]) {
        await new Promise((resolve) => setTimeout(resolve, READ_AGAIN_MS));
        if (lostWrites[number]) await showStored(number);
      }
    } finally {
      readingAgain.delete(number);
    }
  }

  // A write to `number` whose outcome is unknown: `lost` says so, `stored` what
  // the table as read then tells; `sent` is {revision, at}: the revision it was
  // sent on and when. `read` reads the table (a checkout reads it while it
  // still runs, so not through readTable, which would wait for it).
  async function afterLostWrite(number, noteKey, lost, stored, sent, read = () => readTable(number)) {
    (lostWrites[number] ||= new Map()).set(noteKey, { lost, stored, revision: sent.revision, until: stillPossibleUntil(sent.at) });
    sayLost(number, READING_NOW);
    tableRead(number, await read());
  }

  // A table whose outcome is known again (it was checked out here): its lost writes are moot.
  function forgetLost(number) {
    for (const noteKey of (lostWrites[number] || new Map()).keys()) messages.counted(noteKey);
    delete lostWrites[number];
  }

  // Messages show where the user looks: beside the cart's buttons, or, on a
  // phone showing another panel, over the page just above the tab bar.
  const alertHome = alertBox.parentElement;
  const alertAbove = document.getElementById('pos-float');
  const phone = window.matchMedia('(max-width: 767.98px)');
  function placeAlert() {
    const host = phone.matches && app.dataset.view !== 'cart' ? alertAbove : alertHome;
    if (alertBox.parentElement !== host) host.prepend(alertBox);
  }
  phone.addEventListener('change', placeAlert);

  // A confirmation asked again at once (a checkout's figures changed) opens
  // under the finger that closed it: the second click of that gesture does not answer it.
  document.getElementById('pos-confirm').addEventListener('click', (event) => {
    if (event.target.closest('button') && window.PosMoney.secondOfDialogGesture(event)) {
      event.preventDefault();
      event.stopPropagation();
    }
  });

  // A confirmation in the page's own dialog; resolves true when confirmed.
  function ask(title, body, okLabel) {
    const dialog = document.getElementById('pos-confirm');
    if (dialog.open) return Promise.resolve(false);
    document.getElementById('pos-confirm-title').textContent = title;
    const bodyBox = document.getElementById('pos-confirm-body');
    bodyBox.replaceChildren(body);
    document.getElementById('pos-confirm-ok').textContent = okLabel || 'تأكيد';
    dialog.returnValue = '';
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
      dialog.showModal();
    });
  }

  // ---------------------------------------------------------------- the catalogue

  const catalogue = new Map(); // product id -> {name, price, tax, type}
  document.querySelectorAll('.product-btn').forEach((b) => {
    catalogue.set(Number(b.dataset.productId), {
      name: b.dataset.name, price: Number(b.dataset.price), tax: b.dataset.tax === '1', type: b.dataset.type,
    });
  });

  // Only these types move stock; the server sells the others without a check.
  const stockCounted = (productId) => ['each', 'kit'].includes(catalogue.get(productId)?.type);

  // ---------------------------------------------------------------- tables

  function cards() { return Array.from(grid.querySelectorAll('.table-card')); }
  function cardOf(number) { return cards().find((c) => c.dataset.table === number); }
  const isListed = (number) => cardOf(number)?.dataset.listed === '1';

  // A card for an open cart under a number that no dining table has.
  function ensureCard(number) {
    let card = cardOf(number);
    if (card || number === COUNTER_TABLE) return card;
    const routable = /^[1-9][0-9]{0,8}$/.test(number);
    card = button('btn table-card available', '', () => selectTable(number), !routable);
    card.append(el('span', { className: 'fw-bold d-block' }, 'طاولة ' + number),
      el('span', { className: 'small d-block table-state' }));
    Object.assign(card.dataset, { table: number, routable: routable ? '1' : '0', listed: '0' });
    grid.insertBefore(card, document.getElementById('no-tables'));
    return card;
  }

  // An open cart's card goes once the cart is gone, unless it is being worked on.
  function dropCardIfUnused(number) {
    const card = cardOf(number);
    if (card && card.dataset.listed !== '1' && number !== selected) {
      card.remove();
      delete statusOf[number];
      delete carts[number];
    }
  }

  function renderTables() {
    for (const card of cards()) {
      const status = statusOf[card.dataset.table] || 'available';
      card.dataset.status = status;
      card.classList.toggle('occupied', status === 'occupied');
      card.classList.toggle('available', status !== 'occupied');
      card.classList.toggle('selected', card.dataset.table === selected);
      card.querySelector('.table-state').textContent = status === 'occupied' ? 'مشغولة' : 'متاحة';
    }
    document.getElementById('no-tables').hidden = cards().length > 0;
    renderCounts();
  }

  // The dining tables, counted on this screen: open carts under other numbers
  // are not tables, so "available" never drops below zero.
  function renderCounts() {
    const tables = cards().filter((c) => c.dataset.listed === '1');
    const occupied = tables.filter((c) => statusOf[c.dataset.table] === 'occupied').length;
    document.getElementById('stat-total').textContent = tables.length;
    document.getElementById('stat-occupied').textContent = occupied;
    document.getElementById('stat-available').textContent = tables.length - occupied;
  }

  function storeCart(number, lines) {
    carts[number] = (lines || []).map((l) => ({
      product_id: Number(l.product_id), product_name: l.product_name, quantity: Number(l.quantity),
      price: Number(l.price),
    }));
  }

  // Takes a stored state of a table ({lines, revision}) as the one shown, its
  // lines and status, unless it is older; false when it is.
  function takeState(number, state) {
    if (typeof state.revision === 'number') {
      if (state.revision < shownRevision[number]) return false;
      shownRevision[number] = state.revision;
    }
    storeCart(number, state.lines);
    statusOf[number] = state.lines.length ? 'occupied' : 'available';
    return true;
  }

  // A stored state of a table, read or announced, shown unless it is older
  // than the one shown; false when it was.
  function applyStoredCart(number, state) {
    const wasOccupied = statusOf[number] === 'occupied';
    if (!takeState(number, state)) return false;
    const { lines } = state;
    if (lines.length) {
      ensureCard(number);
      trimKitchenMemory(number, lines);
    } else {
      forgetKitchen(number);
      dropCardIfUnused(number);
      if (wasOccupied) loadHistorySoon(); // a checkout, here or elsewhere, adds to the list
    }
    if (number === selected && !saving && !unsettledOn(number)) rebaseDraft(number);
    renderTables();
    renderCart();
    return true;
  }

  // ---------------------------------------------------------------- the order

  function isDirty() { return draft.some((l) => l.quantity !== l.saved); }
  const unsettledOn = (number) => unsettled !== null && unsettled.number === number;
  // Whether saving the selected table has anything to do.
  function needsSave() { return isDirty() || unsettledOn(selected); }

  function loadDraft(number) {
    draft = (carts[number] || []).map((l) => ({ ...l, saved: l.quantity }));
  }

  // The stored cart changed under this screen: keep what the waiter added on
  // top of it (`added`: [line, units] pairs; by default the draft's unsaved units).
  function rebaseDraft(number, added = draft.filter((l) => l.quantity > l.saved).map((l) => [l, l.quantity - l.saved])) {
    loadDraft(number);
    for (const [extra, more] of added) {
      const line = draft.find((l) => l.product_id === extra.product_id);
      if (line) line.quantity += more;
      else draft.push({ ...extra, quantity: more, saved: 0 });
    }
  }

  // A save posts every line and prices it anew, so an unsaved order is priced
  // from the catalogue; a saved one keeps its stored prices.
  function linePrice(line, dirty) {
    const product = catalogue.get(line.product_id);
    return dirty && product ? product.price : line.price;
  }

  function discountPercent() {
    const text = discountInput.value.trim();
    const percent = text === '' ? 0 : typedNumber(text);
    return percent >= 0 && percent <= 100 ? percent : null;
  }

  function cartLineRow(line, index, price) {
    const tr = el('tr', { className: line.quantity !== line.saved ? 'table-warning' : '' },
      el('td', { className: 'line-name' }, line.product_name, el('span', { className: 'line-price' }, unitPrice(price)),
        ...(line.saved > 0 ? [removeSavedLineButton(line)] : [])),
      el('td', { className: 'qty-cell' },
        // Taking back what was saved needs a manager; here only unsaved units go.
        button('btn btn-sm btn-outline-secondary qty-minus', '−', () => changeQuantity(index, -1),
          busy || (line.saved > 0 && line.quantity <= line.saved), 'إنقاص'),
        el('span', { className: 'mx-2 qty-value' }, String(line.quantity)),
        button('btn btn-sm btn-outline-secondary qty-plus', '+', () => changeQuantity(index, +1), busy, 'زيادة')),
      el('td', { className: 'text-end line-amount' }, lineMoney(price, line.quantity)));
    tr.dataset.product = line.product_name;
    return tr;
  }

  function renderTotals(dirty) {
    const percent = discountPercent();
    discountInput.classList.toggle('is-invalid', percent === null);
    const totals = receiptTotals(draft.map((l) => ({
      price: linePrice(l, dirty), quantity: l.quantity, has_tax: catalogue.get(l.product_id)?.tax === true,
    })), percent || 0);
    document.getElementById('cart-subtotal').textContent = money(totals.subtotal);
    document.getElementById('cart-discount').textContent = money(totals.discount);
    document.getElementById('cart-tax').textContent = money(totals.tax);
    document.getElementById('cart-total').textContent = money(totals.total);
  }

  // The products panel says whose order the products go to; phones show it without the cart.
  const orderFor = document.getElementById('order-for');
  function renderOrderFor() {
    orderFor.classList.toggle('no-table', selected === null);
    if (selected === null) {
      orderFor.replaceChildren(el('span', {}, 'اختر طاولة أولاً'),
        button('btn btn-sm btn-warning order-for-pick d-md-none', 'الطاولات', () => setView('tables')));
    } else {
      orderFor.replaceChildren('الطلب:', el('strong', { className: 'order-for-table' }, 'طاولة ' + selected));
    }
  }

  function renderCart() {
    document.getElementById('selected-table').textContent = selected === null ? 'اختر طاولة' : 'طاولة ' + selected;
    renderOrderFor();
    const badge = document.getElementById('selected-status');
    const status = selected === null ? '' : statusOf[selected] || 'available';
    badge.textContent = status === 'occupied' ? 'مشغولة' : status ? 'متاحة' : '';
    badge.className = 'badge ' + (status === 'occupied' ? 'text-bg-danger' : 'text-bg-success');

    const dirty = isDirty();
    linesBody.replaceChildren(...draft.map((line, index) => cartLineRow(line, index, linePrice(line, dirty))));
    document.getElementById('cart-empty').hidden = draft.length > 0;
    renderTotals(dirty);
    document.getElementById('tab-cart-count').textContent = draft.reduce((n, l) => n + l.quantity, 0);

    const none = busy || selected === null;
    saveBtn.disabled = none || !needsSave();
    checkoutBtn.disabled = none || draft.length === 0;
    kitchenBtn.disabled = none || draft.length === 0;
    kitchenWholeBtn.disabled = none || draft.length === 0;
  }

  // A table tapped while a save, kitchen ticket or checkout runs opens once it
  // has ended, after the taps it held have landed on their own table; the last
  // table tapped is the one that opens.
  let nextTable = null;
  const NEXT_TABLE_NOTE = 'next table';

  function openTableLater(number) {
    nextTable = number === selected ? null : number;
    messages.counted(NEXT_TABLE_NOTE);
    if (nextTable !== null) {
      messages.note(NEXT_TABLE_NOTE, 'ستُفتح طاولة ' + number + ' بعد انتهاء العملية الجارية', 'info');
    }
  }

  function openNextTable() {
    const number = nextTable;
    nextTable = null;
    messages.counted(NEXT_TABLE_NOTE);
    if (number !== null) selectTable(number);
  }

  // The open table tapped again is read anew: its unsaved taps stay, on top
  // of what is stored now, and nothing is asked.
  async function selectTable(number) {
    if (busy) { openTableLater(number); return; }
    await taps.settled(messages.waiting); // a tap made before belongs to the table it was made on
    if (selected !== null && selected !== number && needsSave() &&
        !(await ask('طلب غير محفوظ', 'لم يتم حفظ طلب الطاولة ' + selected + '. الانتقال دون حفظ؟', 'انتقال دون حفظ'))) {
      return;
    }
    if (unsettled && unsettled.number !== number) forgetUnsettled(); // left without saving
    if (selected !== number) {
      const previous = selected;
      discountInput.value = '0'; // a discount belongs to one bill
      selected = number;
      if (previous !== null && !(carts[previous] || []).length) dropCardIfUnused(previous);
      loadDraft(number);
    }
    show('');
    renderTables();
    renderCart();
    setView('products');
    await showStored(number);
  }

  // Asks the server before raising a line beyond what is saved: only the
  // increase is taken from stock when the order is saved. A tap refused, or
  // whose question goes unanswered, does not count, and the page says so.
  async function stockAllows(productId, name, increase) {
    if (increase <= 0 || !stockCounted(productId)) return true;
    const answer = await stockQuestion('/check_stock/' + productId + '/' + increase, name);
    if (!answer.ok) messages.note(productId, answer.message, answer.kind);
    return answer.ok;
  }

  // One more of a product on the table's order (on the line `tapped` while
  // the order holds it). Every tap counts: taps on one product wait for each
  // other, and each asks about the quantity it makes. A tap made while a save,
  // a kitchen ticket or a checkout runs waits for its end, then lands unsaved;
  // the table cannot change before it has landed (selectTable waits for it).
  const taps = tapQueue();
  function addOne(productId, name, price, tapped) {
    const number = selected;
    const lineNow = () => (tapped && draft.includes(tapped) ? tapped : draft.find((l) => l.product_id === productId));
    return taps(productId, async () => {
      let line = lineNow();
      const wanted = (line ? line.quantity : 0) + 1;
      if (selected !== number || !(await stockAllows(productId, name, wanted - (line ? line.saved : 0))) ||
          selected !== number) return;
      line = lineNow();
      if (line) {
        line.quantity += 1;
      } else {
        draft.push({ product_id: productId, product_name: name, quantity: 1, price, saved: 0 });
      }
      messages.counted(productId);
      if (unsettledOn(number)) {
        const since = unsettled.since[productId] || { line: { product_id: productId, product_name: name, price }, units: 0 };
        since.units += 1;
        unsettled.since[productId] = since;
      }
      show('');
      renderCart();
    });
  }

  async function addProduct(button) {
    if (selected === null) {
      show('اختر طاولة أولاً', 'warning');
      orderFor.scrollIntoView({ block: 'nearest' });
      orderFor.querySelector('.order-for-pick').focus();
      return;
    }
    await addOne(Number(button.dataset.productId), button.dataset.name, Number(button.dataset.price));
  }

  // While a save's outcome is unknown, the units it posted may be stored
  // already: only the units tapped after it are taken back here.
  const MAY_BE_SAVED = 'may-be-saved';
  function refuseMayBeSaved(line) {
    messages.note(MAY_BE_SAVED, 'قد تكون هذه الوحدة من ' + line.product_name +
      ' محفوظة بالفعل، فلم يصل رد الخادم على حفظها. اضغط «حفظ الطلب» أولاً، ثم يحتاج حذف المحفوظ إلى موافقة المدير.',
    'warning');
  }

  async function changeQuantity(index, step) {
    const line = draft[index];
    if (!line || busy) return;
    if (step > 0) {
      await addOne(line.product_id, line.product_name, line.price, line);
      return;
    }
    const since = unsettledOn(selected) ? unsettled.since[line.product_id] || { units: 0 } : null;
    if (since && line.quantity > line.saved && since.units === 0) {
      refuseMayBeSaved(line);
      return;
    }
    if (line.quantity > 1 && line.quantity > line.saved) {
      line.quantity -= 1;
    } else if (line.saved === 0) {
      draft.splice(index, 1);
    } else {
      return;
    }
    if (since && since.units > 0) since.units -= 1;
    renderCart();
  }

  const SAVE_AGAIN = 'اضغط «حفظ الطلب» مرة أخرى: لن يُحفظ شيء مرتين.';

  // Said in a note, which the taps landing after it leave in place: no answer
  // came, the server was busy, its answer could not be read, or it failed.
  function answerLost(status) {
    const why = status === 0 ? 'لم يصل رد الخادم على الحفظ'
      : status === 503 ? 'الخادم مشغول الآن'
        : status < 300 ? 'تعذرت قراءة رد الخادم على الحفظ'
          : 'ردّ الخادم على الحفظ بخطأ (' + status + ')';
    show('');
    messages.note('answer-lost', why + '، فلا يُعرف إن حُفظ الطلب. ' +
      (status === 503 ? 'حاول مرة أخرى بعد لحظات، واضغط «حفظ الطلب»: لن يُحفظ شيء مرتين.' : SAVE_AGAIN), 'danger');
  }
  function forgetUnsettled() {
    unsettled = null;
    messages.counted('answer-lost');
    messages.counted(MAY_BE_SAVED);
  }

  // A request of a save, checkout or kitchen ticket that takes more than a
  // moment says so in view until it ends; `doing` names it.
  const onItsWay = (request, doing) => messages.onItsWay(request, doing);

  // 'stored', 'refused' (a 4xx: nothing stored) or 'unknown', with the answer.
  // A stored save answers the table as stored after it, which is taken as
  // shown (or a newer state, shown meanwhile, stays): whatever happens to the
  // reads and notices after it, the save is never shown undone.
  // `until`: from then on the server can no longer store this sending.
  async function postSave(number, body) {
    const until = stillPossibleUntil(performance.now());
    const { ok, status, data } = await onItsWay(call('/save_cart/' + number, 'POST', body, ANSWER_WAIT_MS),
      'جارٍ حفظ الطلب');
    if (ok && Array.isArray(data.cart)) {
      takeState(number, { lines: data.cart, revision: data.revision });
      return { outcome: 'stored', data, status, until };
    }
    if (ok) return { outcome: 'unknown', data, status, until }; // stored, but its answer cannot be read
    return { outcome: status >= 400 && status < 500 ? 'refused' : 'unknown', data, status, until };
  }

  // Sends the save whose outcome is unknown again under its id (the server
  // stores it once), then makes the stored cart, with the units tapped since
  // that save was posted, the order. False while it stays unknown or when it
  // is refused. A refusal of this sending settles nothing while an earlier
  // one may still be stored: the save stays unknown, to be sent again.
  async function settleSave(number) {
    const { outcome, data, status, until } = await postSave(number, unsettled.body);
    if (outcome === 'unknown') {
      unsettled.until = Math.max(unsettled.until, until);
      answerLost(status);
      return false;
    }
    if (outcome === 'refused' && performance.now() < unsettled.until) {
      show(data.error, 'danger');
      messages.note('answer-lost', 'قد يكون الحفظ السابق ما زال يُنفَّذ على الخادم، فلا يُعرف إن حُفظ الطلب. ' +
        'اضغط «حفظ الطلب» مرة أخرى بعد لحظات: لن يُحفظ شيء مرتين.', 'danger');
      return false;
    }
    if (outcome === 'refused') {
      // Nothing stored: the table as it stands decides what the draft adds.
      const state = await fetchStoredCart(number);
      if (!state) { show('تعذر قراءة طلب الطاولة', 'danger'); return false; } // sent again, it still stores once
      takeState(number, state); // an older read leaves the newer state in place
    }
    const since = Object.values(unsettled.since).filter((s) => s.units > 0).map((s) => [s.line, s.units]);
    forgetUnsettled();
    if (selected === number) {
      // A refused save stored nothing: what the draft added is still to be saved.
      if (outcome === 'stored') rebaseDraft(number, since); else rebaseDraft(number);
    }
    if (outcome === 'refused') { show(data.error, 'danger'); return false; }
    return true;
  }

  async function saveOrder() {
    const number = selected;
    saving = true;
    try {
      if (unsettledOn(number) && !(await settleSave(number))) return false;
      if (!isDirty()) { show('تم حفظ الطلب', 'success'); return true; }
      // Each line says what this screen last saw stored, so the server adds
      // what was added here to whatever another screen stored meanwhile.
      const body = {
        cart: draft.map((l) => ({ product_name: l.product_name, quantity: l.quantity, seen_quantity: l.saved })),
        save_id: newWriteId(),
      };
      const { outcome, data, status, until } = await postSave(number, body);
      if (outcome === 'unknown') {
        unsettled = { number, body, since: {}, until };
        answerLost(status);
        return false;
      }
      if (outcome === 'refused') { show(data.error, 'danger'); return false; }
      // The broadcast may arrive before or after this answer: the newest state shows.
      if (selected === number) loadDraft(number);
      show('تم حفظ الطلب', 'success');
      return true;
    } finally {
      saving = false;
    }
  }

  // One save, kitchen ticket or checkout at a time. The taps made before it
  // count in what it saves; those made while it runs land after it.
  async function withBusy(work) {
    if (busy) return;
    busy = true;
    renderCart();
    try {
      await taps.holding(async () => {
        await taps.settled(messages.waiting);
        await writing(selected, work);
      });
    } finally {
      busy = false;
      renderTables();
      renderCart();
      openNextTable();
    }
  }

  function totalsSummary(totals, percent) {
    const list = el('dl', {});
    const rows = [
      ['المجموع', totals.subtotal],
      ['الخصم (' + percent + '%)', totals.discount],
      ['الضريبة 14%', totals.tax],
      ['الإجمالي المطلوب', totals.total],
    ];
    rows.forEach(([label, amount], i) => {
      const grand = i === rows.length - 1;
      list.append(el('dt', { className: grand ? 'grand' : '' }, label),
        el('dd', grand ? { className: 'grand', id: 'confirm-total' } : {}, money(amount)));
    });
    return list;
  }

  // The table as this screen shows it: {lines, revision}.
  const shownState = (number) => ({ lines: carts[number] || [], revision: shownRevision[number] });

  const CHECKOUT_STORED = 'الطاولة معروضة كما هي محفوظة الآن، فإن بقي طلبها لم يُحاسب بعد، وإن فرغت فقد حوسب.';
  const TABLE_CHANGED = 'تغيّر طلب الطاولة من شاشة أخرى منذ عُرض. هذه أرقامه الآن:';

  // Bills what the confirmation showed: the server bills nothing when the
  // table has changed since, and says how it stands now, which is asked again.
  async function checkoutOrder() {
    const number = selected;
    const percent = discountPercent();
    if (percent === null) { show('نسبة الخصم يجب أن تكون بين 0 و 100', 'warning'); return; }
    if (needsSave() && !(await saveOrder())) return;
    const read = await fetchStoredCart(number);
    if (!read) { show('تعذر قراءة طلب الطاولة', 'danger'); return; }
    applyStoredCart(number, read); // or a newer state shown meanwhile
    let changed = false;
    for (;;) {
      const shown = shownState(number);
      if (!shown.lines.length) { show('الطلب فارغ', 'warning'); return; }
      // The figures of the stored lines, which are what checkout bills.
      const totals = receiptTotals(shown.lines.map((l) => ({
        price: Number(l.price), quantity: Number(l.quantity), has_tax: catalogue.get(Number(l.product_id))?.tax === true,
      })), percent);
      const summary = totalsSummary(totals, percent);
      const body = changed ? el('div', {}, el('p', { className: 'table-changed' }, TABLE_CHANGED), summary) : summary;
      if (!(await ask('إنهاء حساب طاولة ' + number, body, 'تأكيد الدفع'))) return;
      const sent = { revision: shown.revision, at: performance.now() };
      const { ok, status, data } = await dialogRequest(() => onItsWay(call('/checkout/' + number, 'POST',
        { discount_percent: percent, revision: shown.revision }, ANSWER_WAIT_MS), 'جارٍ إنهاء الحساب'));
      if (status === 409 && Array.isArray(data.cart)) {
        applyStoredCart(number, { lines: data.cart, revision: data.revision });
        changed = true;
        continue;
      }
      if (status === 0 || status >= 500) {
        // Never sent again from here: the table as stored tells whether it was billed.
        show('');
        await afterLostWrite(number, 'checkout-lost ' + number, 'طاولة ' + number + ': ' +
          noAnswer(status, data, 'إنهاء الحساب') + '، فلا يُعرف إن تم. لن يُرسل مرة أخرى.', CHECKOUT_STORED, sent,
        () => fetchStoredCart(number));
        return;
      }
      if (!ok) { show(data.error, 'danger'); return; }
      checkedOut(number, data);
      return;
    }
  }

  function checkedOut(number, data) {
    forgetLost(number);
    forgetKitchen(number);
    if (taps.held()) {
      // Taps made meanwhile are the table's next order: the page stays for them.
      applyStoredCart(number, { lines: [], revision: data.revision });
      messages.note('checkout ' + number, el('span', {},
        'تم إنهاء حساب الطاولة ' + number + '، والأصناف المضافة أثناء ذلك طلب جديد غير محفوظ. ',
        el('a', { href: data.redirect_url }, 'عرض الفاتورة')), 'success');
      return;
    }
    window.location.href = data.redirect_url;
  }

  saveBtn.addEventListener('click', () => withBusy(saveOrder));
  checkoutBtn.addEventListener('click', () => withBusy(checkoutOrder));
  discountInput.addEventListener('input', () => renderTotals(isDirty()));

  // ---------------------------------------------------------------- kitchen tickets

  // What this screen has sent to the kitchen, per table: product id -> quantity.
  // Kept for the browser tab, so a reload does not send everything again.
  const kitchenKey = (number) => 'pos.kitchen.' + number;

  function kitchenMemory(number) {
    try { return JSON.parse(sessionStorage.getItem(kitchenKey(number))) || {}; } catch (e) { return {}; }
  }

  function rememberKitchen(number, sent) {
    try { sessionStorage.setItem(kitchenKey(number), JSON.stringify(sent)); } catch (e) { /* private mode */ }
  }

  function forgetKitchen(number) {
    try { sessionStorage.removeItem(kitchenKey(number)); } catch (e) { /* private mode */ }
  }

  function quantitiesOf(lines) {
    const out = {};
    for (const l of lines) out[l.product_id] = (out[l.product_id] || 0) + Number(l.quantity);
    return out;
  }

  // A line taken back (by a manager) is not "sent" beyond what is left of it.
  function trimKitchenMemory(number, lines) {
    const sent = kitchenMemory(number);
    const stored = quantitiesOf(lines);
    let changed = false;
    for (const id of Object.keys(sent)) {
      const left = Math.min(sent[id], stored[id] || 0);
      if (left !== sent[id]) { changed = true; if (left > 0) sent[id] = left; else delete sent[id]; }
    }
    if (changed) rememberKitchen(number, sent);
  }

  function ticketUrl(number, items) {
    let url = '/Receipt/print_kitchen/' + encodeURIComponent(number);
    if (items) url += '?new_items=' + encodeURIComponent(JSON.stringify(items));
    return url;
  }

  // The kitchen has had `quantities` of the table (product id -> quantity),
  // as far as the table still holds them.
  function rememberSent(number, quantities) {
    const sent = kitchenMemory(number);
    const stored = quantitiesOf(carts[number] || []);
    for (const [id, quantity] of Object.entries(quantities)) {
      const had = Math.min(quantity, stored[id] || 0);
      if (had > (sent[id] || 0)) sent[id] = had;
    }
    rememberKitchen(number, sent);
  }

  // A ticket's page that has come tells this page so (kitchen_ticket.js); the
  // kitchen has had the ticket only then. Resolves true then; false when its
  // tab (`tab`, when this page holds it) closed or shows another page (the
  // server's failure) first, or nothing came in time.
  const ticketsAwaited = new Map(); // the ticket's path and query -> [end]
  window.addEventListener('message', (event) => {
    const path = event.data && event.data.kitchenTicket;
    if (event.origin !== location.origin || typeof path !== 'string') return;
    (ticketsAwaited.get(path) || []).slice().forEach((end) => end(true));
  });
  function ticketCame(url, tab) {
    const target = new URL(url, location.href);
    const path = target.pathname + target.search;
    return new Promise((resolve) => {
      const ends = ticketsAwaited.get(path) || [];
      ticketsAwaited.set(path, ends);
      let watch = null;
      let timer = null;
      const end = (came) => {
        clearInterval(watch);
        clearTimeout(timer);
        ends.splice(ends.indexOf(end), 1);
        if (!ends.length) ticketsAwaited.delete(path);
        resolve(came);
      };
      ends.push(end);
      timer = setTimeout(() => end(false), ANSWER_WAIT_MS);
      if (!tab) return;
      watch = setInterval(() => {
        if (tab.closed) { end(false); return; }
        try {
          const shown = tab.document;
          if (tab.location.pathname + tab.location.search === path && shown.readyState === 'complete' &&
              !shown.getElementById('kitchen-ticket')) end(false);
        } catch (e) { /* not readable (yet) */ }
      }, 250);
    });
  }

  const ticketFailed = (number) => 'لم تصل تذكرة المطبخ لطاولة ' + number +
    ': لم يردّ الخادم بصفحتها، فلم تُحسب مرسلة. أرسلها مرة أخرى.';

  // When the browser opens no tab (a pop-up blocker), the page stays with its
  // order and offers the ticket as a link: a tap on it opens the tab. The
  // kitchen has had the ticket once its page has come; until then "send"
  // offers its lines again, and a ticket whose page did not come is offered
  // again. One ticket is offered per table: the next one sent holds it.
  const ticketNoteKey = (number) => 'kitchen ' + number;
  const sentWord = (whole) => (whole ? 'أرسل الطلب كاملاً للمطبخ' : 'أرسلت الإضافات للمطبخ');
  const ticketOffers = {}; // table number -> how many tickets were offered or sent, the last one holding the note

  function offerTicket(number, url, quantities, whole, failed) {
    const offer = (ticketOffers[number] = (ticketOffers[number] || 0) + 1);
    // Opened with this page as its opener, so that the ticket can say it came.
    const link = el('a', {
      href: url, target: '_blank', rel: 'opener', className: 'btn btn-sm btn-dark kitchen-link',
    }, 'فتح تذكرة المطبخ');
    let opened = false;
    link.addEventListener('click', async (event) => {
      if (opened) { event.preventDefault(); return; } // the second click of a double click
      opened = true;
      const had = quantities || quantitiesOf(carts[number] || []);
      const came = ticketCame(url, null);
      // Opened once: the link gives way to a word in its place, so a late
      // second tap lands on nothing beneath; the note goes once the ticket came.
      setTimeout(() => link.replaceWith(el('span', { className: 'btn btn-sm btn-dark disabled kitchen-link' }, 'فُتحت التذكرة')));
      if (!(await came)) {
        if (ticketOffers[number] === offer) offerTicket(number, url, quantities, whole, true);
        return;
      }
      rememberSent(number, had);
      setTimeout(() => {
        if (ticketOffers[number] === offer) messages.counted(ticketNoteKey(number));
        show(sentWord(whole), 'success');
      }, 800);
    });
    messages.note(ticketNoteKey(number), el('span', { className: 'kitchen-offer' },
      failed ? ticketFailed(number) + ' ' : 'لم يفتح المتصفح تذكرة المطبخ لطاولة ' + number + ' في نافذة جديدة. ', link),
    failed ? 'danger' : 'warning');
  }

  // The stored lines the kitchen has not had from this screen yet.
  function freshLines(lines, number) {
    const stored = quantitiesOf(lines);
    const sent = { ...kitchenMemory(number) };
    const added = [];
    for (const l of lines) {
      const id = Number(l.product_id);
      const fresh = Math.min(Number(l.quantity), stored[id] - (sent[id] || 0));
      if (fresh <= 0) continue;
      added.push({ product_name: l.product_name, quantity: fresh, price: Number(l.price) });
      sent[id] = (sent[id] || 0) + fresh;
    }
    return added;
  }

  // Saves what is unsaved, then prints either what the kitchen has not had from
  // this screen yet, or (whole) the complete order again.
  async function sendToKitchen(whole) {
    const number = selected;
    const nothingNew = 'لا توجد إضافات جديدة للمطبخ';
    // Nothing new as far as this screen knows: a word in the page, no tab.
    if (!whole && !needsSave() && !freshLines(carts[number] || [], number).length) { show(nothingNew, 'info'); return; }
    // Opened while the click still counts, so no pop-up blocker stops it.
    const ticket = window.open('', '_blank');
    const stop = (message, kind) => { if (ticket) ticket.close(); if (message) show(message, kind); };
    if (needsSave() && !(await saveOrder())) { stop(); return; }
    const read = await onItsWay(fetchStoredCart(number), 'جارٍ تجهيز تذكرة المطبخ');
    if (!read) { stop('تعذر قراءة طلب الطاولة', 'danger'); return; }
    applyStoredCart(number, read);
    const lines = carts[number] || []; // the newest state: this read, or one announced since
    const added = whole ? null : freshLines(lines, number);
    if (added && !added.length) { stop(nothingNew, 'info'); return; }
    messages.counted(ticketNoteKey(number)); // a ticket offered before is in this one
    ticketOffers[number] = (ticketOffers[number] || 0) + 1;
    if (!ticket) {
      // The whole order is printed as it stands when the link is opened.
      offerTicket(number, ticketUrl(number, added), added && quantitiesOf(lines), whole);
      return;
    }
    const url = ticketUrl(number, added);
    const came = ticketCame(url, ticket);
    ticket.location.href = url;
    if (!(await onItsWay(came, 'جارٍ فتح تذكرة المطبخ'))) { show(ticketFailed(number), 'danger'); return; }
    rememberKitchen(number, quantitiesOf(lines));
    show(sentWord(whole), 'success');
  }

  kitchenBtn.addEventListener('click', () => withBusy(() => sendToKitchen(false)));
  kitchenWholeBtn.addEventListener('click', () => withBusy(() => sendToKitchen(true)));

  // ---------------------------------------------------------------- removing a saved line

  // A saved line's units were taken from stock: taking the line off needs a
  // manager's name and password, and puts those units back.
  const removeDialog = document.getElementById('remove-line-dialog');
  let removing = false;

  function removeSavedLineButton(line) {
    const b = button('btn btn-sm btn-link text-danger p-0 ms-2 remove-saved-line', 'حذف',
      () => removeSavedLine(selected, line), busy || removing);
    b.title = 'حذف السطر المحفوظ بموافقة المدير';
    return b;
  }

  async function removeSavedLine(number, line) {
    if (busy || removing || !removeDialog) return;
    const form = removeDialog.querySelector('form');
    form.reset();
    show('');
    const posted = line.saved; // what the manager is shown is what goes
    document.getElementById('remove-line-text').textContent =
      'حذف ' + line.product_name + ' (' + posted + ') من طلب الطاولة ' + number + ' وإعادة الكمية إلى المخزون.';
    removeDialog.returnValue = '';
    removeDialog.showModal();
    const confirmed = await new Promise((resolve) =>
      removeDialog.addEventListener('close', () => resolve(removeDialog.returnValue === 'confirm'), { once: true }));
    if (!confirmed) return;
    removing = true;
    renderCart();
    try {
      const sent = { revision: shownRevision[number], at: performance.now() };
      const { ok, status, data } = await writing(number, () => dialogRequest(() => call('/delete_saved_product', 'POST', {
        product_id: line.product_id,
        table_number: Number(number),
        quantity: posted,
        manager_username: document.getElementById('remove-manager-name').value.trim(),
        manager_password: document.getElementById('remove-manager-password').value,
      }, ANSWER_WAIT_MS)));
      if (ok && selected === number && unsettledOn(number)) {
        // The draft keeps the figures of the save whose outcome is unknown,
        // less the units taken off.
        const kept = draft.find((l) => l.product_id === line.product_id);
        if (kept) {
          kept.saved = Math.max(0, kept.saved - posted);
          kept.quantity -= posted;
          if (kept.quantity <= 0) draft.splice(draft.indexOf(kept), 1);
        }
      }
      if (status === 0 || status >= 500) {
        show('');
        await afterLostWrite(number, 'removal-lost ' + number,
          noAnswer(status, data, 'حذف ' + line.product_name + ' من طاولة ' + number) + '، فلا يُعرف إن حُذف.',
          'الطاولة معروضة كما هي محفوظة الآن.', sent);
        return;
      }
      // The removal took off the units posted (units added since stay on the
      // line), and its answer holds the table as it left it; a refusal took
      // off nothing. The table shows as stored now, the unsaved taps on top.
      if (ok && Array.isArray(data.cart)) applyStoredCart(number, { lines: data.cart, revision: data.revision });
      if (ok) show('تم حذف ' + line.product_name + ' وإعادة الكمية للمخزون', 'success');
      else show(data.error, 'danger');
      await showStored(number);
    } finally {
      removing = false;
      renderTables();
      renderCart();
    }
  }

  // ---------------------------------------------------------------- checked-out tables

  const historyAlert = document.getElementById('history-alert');
  let ending = false; // one table is ended at a time

  // A cell with its label, which narrow screens show beside the value.
  function historyCell(text, label) {
    const td = el('td', {}, String(text));
    td.dataset.label = label;
    return td;
  }

  function historyRow(entry) {
    const tr = el('tr', {},
      el('td', {}, el('a', { href: '/receipt_details/' + encodeURIComponent(entry.order_code) }, entry.order_code)),
      historyCell(entry.table_number, 'طاولة'),
      historyCell(String(entry.checkout_time).slice(11, 16), 'الوقت'),
      historyCell(money(entry.total_amount), 'الإجمالي'),
      historyCell(entry.cashier, 'الكاشير'),
      el('td', { className: 'history-action' },
        button('btn btn-sm btn-outline-danger end-table', 'إنهاء', () => endTable(entry), ending)));
    tr.dataset.orderCode = entry.order_code;
    return tr;
  }

  function renderHistory(entries) {
    historyBody.replaceChildren(...entries.map(historyRow));
    document.getElementById('history-empty').hidden = entries.length > 0;
  }

  // Reads of the list may cross: only an answer to a later read than the one
  // shown is applied, so the list never goes back to how it was.
  let historyAsked = 0;
  let historyShown = 0;
  // True when the list shown is as read now or later.
  async function loadHistory() {
    const asked = ++historyAsked;
    const { ok, data } = await call('/get_checkout_history', 'GET', undefined, ANSWER_WAIT_MS);
    if (asked < historyShown) return true;
    if (!ok || !Array.isArray(data)) { showIn(historyAlert, data.error || 'تعذر تحميل الفواتير', 'danger'); return false; }
    historyShown = asked;
    // A success message stays; only a stale failure goes.
    if (historyAlert.dataset.kind === 'danger') showIn(historyAlert, '');
    renderHistory(data);
    return true;
  }

  function setEnding(on) {
    ending = on;
    historyBody.querySelectorAll('.end-table').forEach((b) => { b.disabled = on; });
  }

  async function endTable(entry) {
    if (ending) return;
    setEnding(true);
    try {
      const confirmed = await ask('إنهاء الطاولة ' + entry.table_number,
        'إنهاء جلسة الفاتورة ' + entry.order_code + ' (' + money(entry.total_amount) + '). لا يمكن التراجع عن ذلك.',
        'إنهاء الطاولة');
      if (!confirmed) return;
      const sentAt = performance.now();
      const { ok, status, data } = await dialogRequest(() => call(
        '/end_table/' + entry.table_number + '/' + encodeURIComponent(entry.order_code), 'POST', undefined, ANSWER_WAIT_MS));
      if (status === 0 || status >= 500) {
        endUnknown(entry, noAnswer(status, data, 'إنهاء الطاولة ' + entry.table_number + ' (' + entry.order_code + ')'),
          sentAt);
        return;
      }
      if (!ok) { showIn(historyAlert, data.error, 'danger'); return; }
      showIn(historyAlert, endedWords(entry), 'success');
      await loadHistory();
    } finally {
      setEnding(false);
    }
  }

  const endedWords = (entry) => 'تم إنهاء الطاولة ' + entry.table_number + ' (' + entry.order_code + ')';

  // An end whose answer was lost (none came, or a server's failure), which the
  // server may still be carrying out: the list is read every few seconds, and
  // the outcome is known once a read no longer lists the receipt (ended), or
  // lists it though sent when the server could no longer end it (not ended).
  // Until then the note says it is unknown, whatever the list shows.
  async function endUnknown(entry, lost, sentAt) {
    const until = stillPossibleUntil(sentAt);
    const head = lost + '، فلا يُعرف إن انتهت. ';
    for (;;) {
      const askedAt = performance.now();
      const read = await loadHistory();
      const listed = Array.from(historyBody.querySelectorAll('tr')).some((tr) => tr.dataset.orderCode === entry.order_code);
      if (read && !listed) { showIn(historyAlert, endedWords(entry), 'success'); return; }
      if (read && askedAt >= until) {
        showIn(historyAlert, lost + '، ولم تنتهِ: الفاتورة ما زالت في القائمة كما هي محفوظة الآن.', 'danger');
        return;
      }
      showIn(historyAlert, head + (read ? 'وقد يكون الخادم ما زال ينفذه؛ تُعاد قراءة القائمة كل بضع ثوانٍ حتى يُعرف.'
        : 'وتعذر تحميل القائمة؛ تُعاد المحاولة كل بضع ثوانٍ.'), 'danger');
      await pause(READ_AGAIN_MS);
    }
  }

  let historyTimer = null;
  function loadHistorySoon() {
    clearTimeout(historyTimer);
    historyTimer = setTimeout(loadHistory, 300);
  }

  document.getElementById('history-refresh').addEventListener('click', loadHistory);

  // ---------------------------------------------------------------- panels on phones

  function setView(view) {
    app.dataset.view = view;
    placeAlert();
    document.querySelectorAll('.pos-tab').forEach((t) => t.classList.toggle('active', t.dataset.view === view));
  }

  document.querySelectorAll('.pos-tab').forEach((t) => t.addEventListener('click', () => setView(t.dataset.view)));

  // ---------------------------------------------------------------- products and categories

  document.querySelectorAll('.product-btn').forEach((b) => b.addEventListener('click', () => addProduct(b)));

  document.querySelectorAll('.category-btn').forEach((b) => b.addEventListener('click', () => {
    document.querySelectorAll('.category-btn').forEach((o) => {
      o.classList.toggle('btn-dark', o === b);
      o.classList.toggle('btn-outline-dark', o !== b);
    });
    document.querySelectorAll('.category-group').forEach((g) => {
      g.hidden = b.dataset.category !== '' && g.dataset.category !== b.dataset.category;
    });
  }));

  // ---------------------------------------------------------------- live updates

  // A table is read again on notices, which may come by the hundred a second
  // (a screen relaying in a loop): one read of a table runs at a time, each
  // READ_GAP_MS at least after the one before, and the notices that come
  // meanwhile ask for one more read after it between them.
  const READ_GAP_MS = 500;
  const rereads = {}; // table number -> {running, again, startedAt}
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function refreshTable(number) {
    if (!/^[1-9][0-9]{0,8}$/.test(number)) return;
    const r = (rereads[number] ||= { running: false, again: false, startedAt: -Infinity });
    if (r.running) { r.again = true; return; }
    r.running = true;
    try {
      do {
        const wait = r.startedAt + READ_GAP_MS - performance.now();
        if (wait > 0) await pause(wait);
        r.again = false; // this read is later than every notice so far
        r.startedAt = performance.now();
        await showStored(number);
      } while (r.again);
    } finally {
      r.running = false;
    }
  }

  // The server's notices carry the stored cart (with its total, or with its
  // status); a screen's relay carries only what that screen claims, so the
  // stored cart is read instead.
  function onTableUpdated(payload) {
    if (!payload || payload.table_number === undefined || payload.table_number === null) return;
    const number = key(payload.table_number);
    if (number === COUNTER_TABLE) return;
    const stored = Array.isArray(payload.cart) && ('total' in payload || 'status' in payload);
    if (!stored) { refreshTable(number); return; }
    if (!cardOf(number) && !payload.cart.length && payload.status !== 'occupied') return;
    if (!applyStoredCart(number, { lines: payload.cart, revision: payload.revision })) return; // older than shown
    if (payload.status) { statusOf[number] = payload.status; renderTables(); renderCart(); }
  }

  function onStatus(payload) {
    if (!payload || payload.table_number === undefined || payload.table_number === null) return;
    const number = key(payload.table_number);
    if (number === COUNTER_TABLE || (payload.status !== 'occupied' && payload.status !== 'available')) return;
    // A status of an older state than the one shown is not applied, nor read;
    // one of a newer state comes without its lines, which are read.
    const shown = shownRevision[number];
    const known = typeof payload.revision === 'number' && shown !== undefined;
    if (!cardOf(number)) {
      // Only an open cart earns a card for a number that is no dining table.
      if (payload.status === 'occupied' && !(known && payload.revision <= shown)) refreshTable(number);
      return;
    }
    if (known && payload.revision !== shown) {
      if (payload.revision > shown) refreshTable(number);
      return;
    }
    statusOf[number] = payload.status;
    if (payload.status === 'available') dropCardIfUnused(number);
    renderTables();
    renderCart();
  }

  // Every table's lines and revision, read in one request: each table shows
  // it unless what it shows is newer. False when it could not be read.
  async function syncTables() {
    const { ok, data } = await call('/get_tables_state', 'GET', undefined, ANSWER_WAIT_MS);
    if (!ok || !data.tables_cart || !data.revisions) return false;
    const numbers = new Set([...cards().map((c) => c.dataset.table), ...Object.keys(data.tables_cart)]);
    numbers.delete(COUNTER_TABLE);
    for (const number of numbers) {
      applyStoredCart(number, { lines: data.tables_cart[number] || [], revision: data.revisions[number] || 0 });
    }
    return true;
  }

  if (typeof io === 'function') {
    const socket = io({ transports: ['polling', 'websocket'] });
    socket.on('table_updated', onTableUpdated);
    socket.on('table_status_update', onStatus);
    // Notices sent before this screen connected, or while it was away, never
    // reach it: on each connection every table is brought up to date. A
    // failed read is said, and tried again while the connection lasts.
    const SYNC_NOTE = 'tables state';
    const SYNC_RETRY_MS = 5000;
    let connection = 0;
    async function catchUp(which) {
      if (which !== connection || !socket.connected) return;
      if (await syncTables()) { messages.counted(SYNC_NOTE); return; }
      if (which !== connection) return;
      messages.note(SYNC_NOTE, 'تعذر تحديث حالة الطاولات من الخادم، فقد تكون حالتها المعروضة قديمة. ' +
        'تُعاد المحاولة، وتُقرأ كل طاولة عند فتحها.', 'warning', { behind: true });
      setTimeout(() => catchUp(which), SYNC_RETRY_MS);
    }
    socket.on('connection_established', () => {
      app.dataset.live = '1';
      catchUp(++connection);
    });
    socket.on('disconnect', () => { app.dataset.live = '0'; });
  }

  // ---------------------------------------------------------------- leaving

  // Taps not counted yet (waiting for their stock answer, or held by a save)
  // and a save whose answer was lost are unsaved lines too.
  window.PosMoney.askBeforeLeaving(() => needsSave() || taps.pending());

  // ---------------------------------------------------------------- start

  cardOf(COUNTER_TABLE)?.remove();
  for (const card of cards()) card.addEventListener('click', () => selectTable(card.dataset.table));
  const firstCarts = initial.tables_cart || {};
  const revisions = initial.revisions || {};
  for (const number of new Set([...Object.keys(firstCarts), ...cards().map((c) => c.dataset.table)])) {
    if (number === COUNTER_TABLE) continue;
    const lines = firstCarts[number] || [];
    if (lines.length) ensureCard(number);
    takeState(number, { lines, revision: revisions[number] ?? 0 });
  }
  setView('tables');
  renderTables();
  renderCart();
  loadHistory();
})();
