// Counter service: build the order from the products, pick a discount, see the
// amount to pay as the server will store it, pay in one step and land on the
// receipt. The cart lives only in this page. A sale carries an id of its own:
// when its answer is lost, the page says it does not know whether the sale was
// stored, keeps the cart as it was sent, and sends that same sale again until
// an answer settles it; the server stores it once.
(function () {
  const app = document.getElementById('counter-app');
  if (!app) return;
  const state = JSON.parse(app.dataset.state || '{}');
  const TAX_RATE = state.tax_rate;
  const products = new Map((state.products || []).map((p) => [p.id, p]));

  let cart = []; // {product, quantity}, in the order they were added
  let orderNo = 0; // which order the cart is: clearing starts the next one
  // The sale confirmed and not settled yet: { body } (its `sale_id` inside).
  // While it stands the cart is that sale and cannot change: it is sent again,
  // as it was, until an answer settles it.
  let sale = null;
  let sending = false; // a request of the sale is on its way
  let resendTimer = null;
  let asking = false; // "دفع" waits for the taps made before it
  let paid = false; // the order is a sale: the page leaves for its receipt

  const search = document.getElementById('product-search');
  const linesBody = document.getElementById('cart-lines');
  const alertBox = document.getElementById('counter-alert');
  const discountSelect = document.getElementById('discount-select');
  const checkoutBtn = document.getElementById('checkout-btn');
  const clearBtn = document.getElementById('clear-cart');
  const barPayBtn = document.getElementById('bar-pay');
  const confirmBtn = document.getElementById('confirm-pay');
  const modalEl = document.getElementById('confirm-modal');
  const modal = window.bootstrap ? new window.bootstrap.Modal(modalEl) : null;

  // ------------------------------------------------------------ money, as the server works it out

  const {
    receiptTotals, money, lineMoney, unitPrice, call, stockQuestion, el, button, saleMessages, afterNativeDialog,
    dialogRequest, tapQueue, newWriteId,
  } = window.PosMoney;

  function figures() {
    const percentage = Number(discountSelect.selectedOptions[0]?.dataset.percentage || 0);
    const lines = cart.map((l) => ({ price: l.product.price, quantity: l.quantity, has_tax: l.product.has_tax }));
    return { ...receiptTotals(lines, percentage, TAX_RATE * 100), percentage };
  }

  // ------------------------------------------------------------ messages and requests

  const messages = saleMessages(alertBox);
  const show = messages.say;

  // ------------------------------------------------------------ products

  const productButtons = Array.from(document.querySelectorAll('.product-btn'));
  let category = '';

  function filterProducts() {
    const words = search.value.trim().toLowerCase().split(/\s+/).filter(Boolean);
    let shown = 0;
    for (const group of document.querySelectorAll('.category-group')) {
      let inGroup = 0;
      const groupMatches = !category || group.dataset.category === category;
      for (const btn of group.querySelectorAll('.product-btn')) {
        const text = (btn.dataset.name + ' ' + btn.dataset.code).toLowerCase();
        const visible = groupMatches && words.every((w) => text.includes(w));
        btn.hidden = !visible;
        if (visible) inGroup++;
      }
      group.hidden = inGroup === 0;
      shown += inGroup;
    }
    document.getElementById('no-match').hidden = shown > 0 || productButtons.length === 0;
  }

  for (const btn of document.querySelectorAll('.category-btn')) {
    btn.addEventListener('click', () => {
      category = btn.dataset.category;
      for (const b of document.querySelectorAll('.category-btn')) {
        const on = b === btn;
        b.classList.toggle('btn-dark', on);
        b.classList.toggle('btn-outline-dark', !on);
        b.setAttribute('aria-pressed', String(on));
      }
      filterProducts();
    });
  }

  search.addEventListener('input', filterProducts);
  search.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      search.value = '';
      filterProducts();
      return;
    }
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const first = productButtons.find((b) => !b.hidden);
    if (first) first.click();
  });

  // Sets a product's quantity in order `no`, asking the server first whether
  // the stock covers a raise. A raise refused, or whose question goes
  // unanswered, does not count, and the page says so; one whose order was
  // cleared meanwhile is gone with it.
  async function setQuantity(product, quantity, no) {
    const line = cart.find((l) => l.product.id === product.id);
    if (quantity <= 0) {
      cart = cart.filter((l) => l !== line);
      messages.counted(product.id);
      render();
      return;
    }
    // Only these types move stock; the others sell without a check, as at the tables.
    const counted = ['each', 'kit'].includes(product.product_type);
    if (counted && (!line || quantity > line.quantity)) {
      const answer = await stockQuestion('/check_stock_american/' + product.id + '/' + quantity, product.name);
      if (no !== orderNo) return;
      if (!answer.ok) {
        messages.note(product.id, answer.message, answer.kind);
        return;
      }
    }
    show('');
    const current = cart.find((l) => l.product.id === product.id);
    if (current) current.quantity = quantity;
    else cart.push({ product, quantity });
    messages.counted(product.id);
    render();
  }

  // A tap on a tile (+1), a line's − (−1) or ×: every one counts. Taps on one
  // product wait for each other, and each works out its quantity when its turn
  // comes, from the cart as the taps before it left it.
  let taps = tapQueue(); // the taps of this order
  function tap(product, step) {
    if (sale) return;
    const no = orderNo;
    taps(product.id, () => {
      if (no !== orderNo) return;
      const line = cart.find((l) => l.product.id === product.id);
      return setQuantity(product, step === null ? 0 : (line ? line.quantity : 0) + step, no);
    });
  }

  for (const btn of productButtons) {
    btn.addEventListener('click', () => tap(products.get(Number(btn.dataset.productId)), +1));
  }

  // ------------------------------------------------------------ the cart

  function render() {
    const locked = sale !== null;
    linesBody.replaceChildren();
    for (const line of cart) {
      const { product } = line;
      const tr = el('tr', {},
        el('td', { className: 'line-name' }, product.name, el('div', { className: 'small text-muted' }, unitPrice(product.price))),
        el('td', { className: 'qty-cell' },
          button('btn btn-sm btn-outline-secondary qty-minus', '−', () => tap(product, -1), locked, 'إنقاص ' + product.name),
          el('span', { className: 'mx-1 qty-value' }, String(line.quantity)),
          button('btn btn-sm btn-outline-secondary qty-plus', '+', () => tap(product, +1), locked, 'زيادة ' + product.name)),
        el('td', { className: 'num line-amount' }, lineMoney(product.price, line.quantity)),
        el('td', {}, button('btn btn-sm btn-outline-danger line-remove', '×', () => tap(product, null), locked, 'حذف ' + product.name)));
      tr.dataset.productId = product.id;
      linesBody.appendChild(tr);
    }
    const f = figures();
    document.getElementById('cart-subtotal').textContent = money(f.subtotal);
    document.getElementById('cart-discount').textContent = money(f.discount);
    document.getElementById('cart-tax').textContent = money(f.tax);
    document.getElementById('cart-total').textContent = money(f.total);
    document.getElementById('cart-empty').hidden = cart.length > 0;
    document.getElementById('bar-total').textContent = money(f.total);
    document.getElementById('bar-count').textContent = cart.reduce((n, l) => n + l.quantity, 0);
    // While the sale's outcome is unknown, "دفع" sends it again at once.
    checkoutBtn.disabled = sending || cart.length === 0;
    barPayBtn.disabled = sending || cart.length === 0;
    clearBtn.disabled = locked || cart.length === 0;
    discountSelect.disabled = locked;
    for (const btn of productButtons) btn.disabled = locked;
  }

  // "10%" rather than the stored "10.0%".
  for (const option of discountSelect.options) {
    if (option.dataset.name !== undefined) {
      option.textContent = option.dataset.name + ' (' + Number(option.dataset.percentage) + '%)';
    }
  }
  discountSelect.addEventListener('change', render);
  // Clearing empties the order there is, the taps of it still asking included;
  // the taps made from then on are the next order's, and wait for none of those.
  clearBtn.addEventListener('click', () => {
    if (sale || !cart.length) return;
    const confirmed = confirm('تفريغ الطلب؟');
    afterNativeDialog();
    if (!confirmed) return;
    orderNo += 1;
    taps = tapQueue();
    cart = [];
    show('');
    render();
  });

  // ------------------------------------------------------------ paying

  const confirmNote = document.getElementById('confirm-note');

  // `note` says why the cashier is asked again (prices changed). The taps made
  // before are counted first: the sale holds all of them. A second click
  // meanwhile asks nothing more.
  async function askToPay(note) {
    if (sale) {
      sendSale(); // the sale already confirmed, never a new one
      return;
    }
    if (asking) return;
    asking = true;
    try { await taps.settled(messages.waiting); } finally { asking = false; }
    if (sale) return;
    if (!cart.length) {
      show('الطلب فارغ', 'warning');
      return;
    }
    const f = figures();
    const message = typeof note === 'string' ? note : '';
    confirmNote.textContent = message;
    confirmNote.hidden = !message;
    document.getElementById('confirm-count').textContent = document.getElementById('bar-count').textContent;
    document.getElementById('confirm-total').textContent = money(f.total);
    if (modal) modal.show();
    else {
      const confirmed = confirm((message ? message + '\n' : '') + 'تأكيد الدفع: ' + money(f.total) + '؟');
      afterNativeDialog();
      if (confirmed) pay();
    }
  }

  // The server refused the figures because prices changed since the page
  // loaded: it sent the current ones. Takes them into the cart and returns
  // whether anything changed.
  function takeCurrentPrices(prices) {
    let changed = false;
    for (const current of prices) {
      const product = products.get(current.product_id);
      if (!product) continue;
      if (product.price !== current.price || product.has_tax !== current.has_tax) changed = true;
      product.price = current.price;
      product.has_tax = current.has_tax;
      const shown = document.querySelector('.product-btn[data-product-id="' + product.id + '"] .price');
      if (shown) shown.textContent = money(product.price);
    }
    return changed;
  }

  // No request of the sale waits longer than this for its answer; the sale's
  // outcome is then unknown, and it is sent again after RESEND_MS (or after
  // the seconds a busy server asks for).
  const SALE_WAIT_MS = 15000;
  const RESEND_MS = 4000;
  const UNKNOWN = 'sale-unknown'; // the note that says so

  // The cashier confirmed: the cart as it is now becomes the sale, under an
  // id of its own. A second click finds the sale made and makes no other.
  function pay() {
    if (sale || !cart.length) return;
    const f = figures();
    sale = {
      body: {
        cart: cart.map((l) => ({
          product_id: l.product.id, product_name: l.product.name, quantity: l.quantity, price: l.product.price,
        })),
        subtotal: f.subtotal,
        discount_amount: f.discount,
        discount_percent: f.percentage,
        final_total: f.total,
        sale_id: newWriteId(),
      },
    };
    confirmBtn.disabled = true;
    sendSale(true);
  }

  // Sends the sale (again: under the same id, so the server stores it once)
  // and settles it on the answer: a receipt, a refusal, or not known yet.
  // `fromDialog`: the confirmation's click is held while it runs.
  async function sendSale(fromDialog) {
    if (!sale || sending) return;
    clearTimeout(resendTimer);
    sending = true;
    render();
    const request = () => messages.onItsWay(call('/checkout_american', 'POST', sale.body, SALE_WAIT_MS), 'جارٍ تسجيل البيع');
    const { ok, status, data, retryAfter } = await (fromDialog ? dialogRequest(request) : request());
    sending = false;
    if (ok && data.redirect_url) {
      paid = true;
      window.location.assign(data.redirect_url);
      return; // the cart stays the sale: the page is leaving
    }
    if (status >= 400 && status < 500) {
      refused(status, data);
      return;
    }
    if (modal) modal.hide();
    // No answer, a cut connection, a 5xx or one that cannot be read: the sale
    // may be stored. It stays, and is sent again.
    const waitMs = Math.max(RESEND_MS, (retryAfter || 0) * 1000);
    const why = status === 503 && retryAfter !== null ? 'الخادم مشغول الآن'
      : status === 0 ? data.error
        : status >= 500 ? 'ردّ الخادم بخطأ (' + status + ')' : 'تعذرت قراءة رد الخادم';
    messages.note(UNKNOWN, why + '، فلا يُعرف إن سُجّل البيع. سيُرسَل البيع نفسه مرة أخرى بعد ' +
      Math.round(waitMs / 1000) + ' ثوانٍ، أو اضغط «دفع» لتحاول مرة أخرى الآن: لن يُسجَّل مرتين. ' +
      'لا يمكن تعديل الطلب حتى يُعرف مصير البيع.', 'danger');
    resendTimer = setTimeout(sendSale, waitMs);
    render();
  }

  // The server answered that it did not store the sale: its id goes, and the
  // cart is the cashier's again, so that a corrected sale is a new one.
  function refused(status, data) {
    sale = null;
    messages.counted(UNKNOWN);
    confirmBtn.disabled = false;
    if (data.error === 'Invalid totals' && Array.isArray(data.prices)) {
      takeCurrentPrices(data.prices);
      render();
      const note = 'تغيّرت الأسعار منذ فتح الصفحة. الإجمالي الجديد ' + money(figures().total) + '، راجع الطلب ثم أكّد الدفع.';
      show(note, 'warning');
      askToPay(note);
      return;
    }
    if (modal) modal.hide();
    if (status === 429) show('الخادم مشغول الآن ولم يُسجَّل البيع. حاول الدفع مرة أخرى بعد قليل.', 'warning');
    else show(data.error || 'تعذر إتمام البيع', 'danger');
    render();
  }

  checkoutBtn.addEventListener('click', () => askToPay());
  barPayBtn.addEventListener('click', () => askToPay());
  confirmBtn.addEventListener('click', pay);
  modalEl.addEventListener('shown.bs.modal', () => confirmBtn.focus());

  document.addEventListener('keydown', (e) => {
    if (e.key === 'F2') {
      e.preventDefault();
      search.focus();
      search.select();
    } else if (e.key === 'F4') {
      e.preventDefault();
      askToPay();
    }
  });

  // The order lives only in this page: leaving with lines in it, or with a
  // tap still waiting for its stock answer, would lose them, so the browser
  // asks first.
  window.PosMoney.askBeforeLeaving(() => !paid && (cart.length > 0 || taps.pending()));

  filterProducts();
  render();
})();
