// Table service: pick a table, build its order from the products, save it,
// check it out. Every screen follows the others through the real-time channel.
(function () {
  const app = document.getElementById('pos-app');
  if (!app) return;
  const initial = JSON.parse(app.dataset.state || '{}');

  const carts = {};      // table number (text) -> stored lines
  const statusOf = {};   // table number (text) -> "occupied" | "available"
  let selected = null;   // table number (text)
  let draft = [];        // {product_id, product_name, quantity, price, saved}
  let busy = false;

  const grid = document.getElementById('tables-grid');
  const linesBody = document.getElementById('cart-lines');
  const alertBox = document.getElementById('pos-alert');
  const saveBtn = document.getElementById('save-cart');
  const checkoutBtn = document.getElementById('checkout');
  const discountInput = document.getElementById('discount-percent');
  const kitchenBtn = document.getElementById('kitchen-ticket');
  const historyBody = document.getElementById('history-lines');

  const money = (n) => Number(n).toFixed(2);
  const key = (n) => String(n);

  function show(message, kind) {
    alertBox.innerHTML = '';
    if (!message) return;
    const div = document.createElement('div');
    div.className = 'alert py-2 alert-' + kind;
    div.textContent = message;
    alertBox.appendChild(div);
  }

  async function call(url, method, body) {
    const res = await fetch(url, {
      method,
      headers: body !== undefined ? { 'Content-Type': 'application/json' } : {},
      body: body !== undefined ? JSON.stringify(body) : undefined,
      credentials: 'same-origin',
    });
    let data = {};
    try { data = await res.json(); } catch (e) { data = { error: 'تعذر الاتصال بالخادم (' + res.status + ')' }; }
    return { ok: res.ok && !data.error, data };
  }

  // ---------------------------------------------------------------- tables

  function cards() { return Array.from(grid.querySelectorAll('.table-card')); }
  function cardOf(number) { return cards().find((c) => c.dataset.table === number); }

  function ensureCard(number) {
    let card = cardOf(number);
    if (card) return card;
    document.getElementById('no-tables')?.remove();
    card = document.createElement('button');
    card.type = 'button';
    card.className = 'btn table-card available';
    card.dataset.table = number;
    card.dataset.routable = /^(0|[1-9][0-9]{0,8})$/.test(number) ? '1' : '0';
    card.dataset.listed = '0';
    const title = document.createElement('div');
    title.className = 'fw-bold';
    title.textContent = 'طاولة ' + number;
    const state = document.createElement('div');
    state.className = 'small table-state';
    card.append(title, state);
    card.addEventListener('click', () => selectTable(number));
    grid.appendChild(card);
    return card;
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
    // Counted the server's way: table rows for the total, cart numbers for the occupied.
    const total = cards().filter((c) => c.dataset.listed === '1').length;
    const occupied = Object.values(statusOf).filter((s) => s === 'occupied').length;
    setStatistics({ total_tables: total, occupied_tables: occupied, available_tables: total - occupied });
  }

  function setStatistics(stats) {
    document.getElementById('stat-total').textContent = stats.total_tables;
    document.getElementById('stat-occupied').textContent = stats.occupied_tables;
    document.getElementById('stat-available').textContent = stats.available_tables;
  }

  function storeCart(number, lines) {
    carts[number] = (lines || []).map((l) => ({
      product_id: l.product_id, product_name: l.product_name, quantity: Number(l.quantity), price: Number(l.price),
    }));
  }

  // ---------------------------------------------------------------- the order

  function isDirty() { return draft.some((l) => l.quantity !== l.saved); }

  function loadDraft(number) {
    draft = (carts[number] || []).map((l) => ({ ...l, saved: l.quantity }));
  }

  function renderCart() {
    document.getElementById('selected-table').textContent = selected === null ? 'اختر طاولة' : 'طاولة ' + selected;
    const badge = document.getElementById('selected-status');
    const status = selected === null ? '' : statusOf[selected] || 'available';
    badge.textContent = status === 'occupied' ? 'مشغولة' : status ? 'متاحة' : '';
    badge.className = 'badge ' + (status === 'occupied' ? 'text-bg-danger' : 'text-bg-success');

    linesBody.innerHTML = '';
    let total = 0;
    draft.forEach((line, index) => {
      const tr = document.createElement('tr');
      tr.dataset.product = line.product_name;
      const name = document.createElement('td');
      name.textContent = line.product_name;
      const qty = document.createElement('td');
      qty.className = 'qty-cell';
      const minus = document.createElement('button');
      minus.type = 'button';
      minus.className = 'btn btn-sm btn-outline-secondary qty-minus';
      minus.textContent = '−';
      // Taking back what was saved needs a manager; here only unsaved units go.
      minus.disabled = line.saved > 0 && line.quantity <= line.saved;
      minus.addEventListener('click', () => changeQuantity(index, -1));
      const value = document.createElement('span');
      value.className = 'mx-2 qty-value';
      value.textContent = line.quantity;
      const plus = document.createElement('button');
      plus.type = 'button';
      plus.className = 'btn btn-sm btn-outline-secondary qty-plus';
      plus.textContent = '+';
      plus.addEventListener('click', () => changeQuantity(index, +1));
      qty.append(minus, value, plus);
      const price = document.createElement('td');
      price.textContent = money(line.price);
      const amount = document.createElement('td');
      amount.textContent = money(line.price * line.quantity);
      tr.append(name, qty, price, amount);
      if (line.saved > 0) name.appendChild(removeSavedLineButton(line));
      if (line.quantity !== line.saved) tr.classList.add('table-warning');
      linesBody.appendChild(tr);
      total += line.price * line.quantity;
    });
    document.getElementById('cart-total').textContent = money(total);
    saveBtn.disabled = busy || selected === null || !isDirty();
    checkoutBtn.disabled = busy || selected === null || draft.length === 0;
    kitchenBtn.disabled = busy || selected === null || draft.length === 0;
  }

  async function selectTable(number) {
    if (selected !== null && selected !== number && isDirty() &&
        !confirm('لم يتم حفظ طلب الطاولة ' + selected + '. الانتقال دون حفظ؟')) return;
    selected = number;
    loadDraft(number);
    show('');
    renderTables();
    renderCart();
    const { ok, data } = await call('/get_cart_items/' + number, 'GET');
    if (ok && selected === number && !isDirty()) {
      storeCart(number, data.cart);
      loadDraft(number);
      renderCart();
    }
  }

  // Asks the server before raising a line beyond what is saved: only the
  // increase is taken from stock when the order is saved.
  async function stockAllows(productId, increase) {
    if (increase <= 0 || !productId) return true;
    const { ok, data } = await call('/check_stock/' + productId + '/' + increase, 'GET');
    if (!ok) show(data.error, 'warning');
    return ok;
  }

  async function addProduct(button) {
    if (selected === null) { show('اختر طاولة أولاً', 'warning'); return; }
    const productName = button.dataset.name;
    const productId = Number(button.dataset.productId);
    let line = draft.find((l) => l.product_name === productName);
    const wanted = (line ? line.quantity : 0) + 1;
    if (!(await stockAllows(productId, wanted - (line ? line.saved : 0)))) return;
    line = draft.find((l) => l.product_name === productName);
    if (line) {
      line.quantity += 1;
    } else {
      draft.push({ product_id: productId, product_name: productName, quantity: 1,
        price: Number(button.dataset.price), saved: 0 });
    }
    show('');
    renderCart();
  }

  async function changeQuantity(index, step) {
    const line = draft[index];
    if (!line) return;
    if (step > 0) {
      if (!(await stockAllows(line.product_id, line.quantity + 1 - line.saved))) return;
      line.quantity += 1;
    } else if (line.quantity > 1 && line.quantity > line.saved) {
      line.quantity -= 1;
    } else if (line.saved === 0) {
      draft.splice(index, 1);
    }
    renderCart();
  }

  async function saveOrder() {
    const number = selected;
    const cart = draft.map((l) => ({ product_name: l.product_name, quantity: l.quantity }));
    const { ok, data } = await call('/save_cart/' + number, 'POST', { cart });
    if (!ok) { show(data.error, 'danger'); return false; }
    // The broadcast may arrive before or after this answer; the stored lines decide.
    const fresh = await call('/get_cart_items/' + number, 'GET');
    if (fresh.ok) storeCart(number, fresh.data.cart);
    statusOf[number] = data.status;
    if (selected === number) loadDraft(number);
    show(data.message === 'Cart saved successfully' ? 'تم حفظ الطلب' : data.message, 'success');
    return true;
  }

  async function withBusy(work) {
    if (busy) return;
    busy = true;
    renderCart();
    try { await work(); } finally { busy = false; renderTables(); renderCart(); }
  }

  saveBtn.addEventListener('click', () => withBusy(saveOrder));

  checkoutBtn.addEventListener('click', () => withBusy(async () => {
    const number = selected;
    if (isDirty() && !(await saveOrder())) return;
    const percent = discountInput.value.trim() === '' ? 0 : Number(discountInput.value);
    if (!(percent >= 0 && percent <= 100)) { show('نسبة الخصم يجب أن تكون بين 0 و 100', 'warning'); return; }
    const { ok, data } = await call('/checkout/' + number, 'POST', { discount_percent: percent });
    if (!ok) { show(data.error, 'danger'); return; }
    window.location.href = data.redirect_url;
  }));

  // The kitchen gets what was added since the last save (saved first), or the
  // whole order when nothing is new.
  kitchenBtn.addEventListener('click', () => withBusy(async () => {
    const number = selected;
    const added = draft.filter((l) => l.quantity > l.saved)
      .map((l) => ({ product_name: l.product_name, quantity: l.quantity - l.saved, price: l.price }));
    // Opened while the click still counts, so no pop-up blocker stops it.
    const ticket = window.open('', '_blank');
    if (added.length && !(await saveOrder())) { if (ticket) ticket.close(); return; }
    let url = '/Receipt/print_kitchen/' + encodeURIComponent(number);
    if (added.length) url += '?new_items=' + encodeURIComponent(JSON.stringify(added));
    if (ticket) ticket.location.href = url; else window.location.href = url;
  }));

  // ---------------------------------------------------------------- removing a saved line

  // A saved line's units were taken from stock: taking the line off needs a
  // manager's name and password, and puts those units back.
  const removeDialog = document.getElementById('remove-line-dialog');
  let removing = false;

  function removeSavedLineButton(line) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-sm btn-link text-danger p-0 ms-2 remove-saved-line';
    button.textContent = 'حذف';
    button.title = 'حذف السطر المحفوظ بموافقة المدير';
    button.disabled = busy || removing;
    button.addEventListener('click', () => removeSavedLine(selected, line));
    return button;
  }

  async function removeSavedLine(number, line) {
    if (busy || removing || !removeDialog) return;
    const form = removeDialog.querySelector('form');
    form.reset();
    show('');
    document.getElementById('remove-line-text').textContent =
      'حذف ' + line.product_name + ' (' + line.saved + ') من طلب الطاولة ' + number + ' وإعادة الكمية إلى المخزون.';
    removeDialog.returnValue = '';
    removeDialog.showModal();
    const confirmed = await new Promise((resolve) =>
      removeDialog.addEventListener('close', () => resolve(removeDialog.returnValue === 'confirm'), { once: true }));
    if (!confirmed) return;
    removing = true;
    renderCart();
    try {
      const { ok, data } = await call('/delete_saved_product', 'POST', {
        product_id: line.product_id,
        table_number: Number(number),
        quantity: line.saved,
        manager_username: document.getElementById('remove-manager-name').value.trim(),
        manager_password: document.getElementById('remove-manager-password').value,
      });
      if (!ok) { show(data.error, 'danger'); return; }
      const fresh = await call('/get_cart_items/' + number, 'GET');
      if (fresh.ok) storeCart(number, fresh.data.cart);
      statusOf[number] = data.status;
      if (selected === number) {
        // Unsaved changes to the other lines stay in the draft.
        draft = draft.filter((l) => l.product_id !== line.product_id);
        for (const l of draft) {
          const stored = (carts[number] || []).find((c) => c.product_id === l.product_id);
          l.saved = stored ? stored.quantity : 0;
        }
      }
      show('تم حذف ' + line.product_name + ' وإعادة الكمية للمخزون', 'success');
    } finally {
      removing = false;
      renderTables();
      renderCart();
    }
  }

  // ---------------------------------------------------------------- checked-out tables

  function showHistoryMessage(message, kind) {
    const box = document.getElementById('history-alert');
    box.innerHTML = '';
    if (!message) return;
    const div = document.createElement('div');
    div.className = 'alert py-1 mb-2 alert-' + kind;
    div.textContent = message;
    box.appendChild(div);
  }

  function renderHistory(entries) {
    historyBody.innerHTML = '';
    for (const entry of entries) {
      const tr = document.createElement('tr');
      tr.dataset.orderCode = entry.order_code;
      const code = document.createElement('td');
      const link = document.createElement('a');
      link.href = '/receipt_details/' + encodeURIComponent(entry.order_code);
      link.textContent = entry.order_code;
      code.appendChild(link);
      const table = document.createElement('td');
      table.textContent = entry.table_number;
      const time = document.createElement('td');
      time.textContent = String(entry.checkout_time).slice(11, 16);
      const total = document.createElement('td');
      total.textContent = money(entry.total_amount);
      const cashier = document.createElement('td');
      cashier.textContent = entry.cashier;
      const action = document.createElement('td');
      const end = document.createElement('button');
      end.type = 'button';
      end.className = 'btn btn-sm btn-outline-danger end-table';
      end.textContent = 'إنهاء';
      end.addEventListener('click', () => endTable(entry, end));
      action.appendChild(end);
      tr.append(code, table, time, total, cashier, action);
      historyBody.appendChild(tr);
    }
    document.getElementById('history-empty').hidden = entries.length > 0;
  }

  async function loadHistory() {
    const { ok, data } = await call('/get_checkout_history', 'GET');
    if (!ok || !Array.isArray(data)) { showHistoryMessage(data.error || 'تعذر تحميل الفواتير', 'danger'); return; }
    showHistoryMessage('');
    renderHistory(data);
  }

  async function endTable(entry, button) {
    button.disabled = true;
    const { ok, data } = await call(
      '/end_table/' + entry.table_number + '/' + encodeURIComponent(entry.order_code), 'POST');
    if (!ok) {
      button.disabled = false;
      showHistoryMessage(data.error, 'danger');
      return;
    }
    showHistoryMessage('تم إنهاء الطاولة ' + entry.table_number, 'success');
    await loadHistory();
  }

  // A checkout on another screen empties that table's cart: the list may have grown.
  let historyTimer = null;
  function loadHistorySoon() {
    clearTimeout(historyTimer);
    historyTimer = setTimeout(loadHistory, 300);
  }

  document.getElementById('history-refresh').addEventListener('click', loadHistory);

  document.querySelectorAll('.product-btn').forEach((b) => b.addEventListener('click', () => addProduct(b)));
  cards().forEach((c) => c.addEventListener('click', () => selectTable(c.dataset.table)));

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

  function onTableUpdated(payload) {
    if (!payload || payload.table_number === undefined || payload.table_number === null) return;
    const number = key(payload.table_number);
    if (Array.isArray(payload.cart) && payload.cart.length === 0) loadHistorySoon();
    ensureCard(number);
    if (Array.isArray(payload.cart)) storeCart(number, payload.cart);
    if (payload.status) statusOf[number] = payload.status;
    else if (Array.isArray(payload.cart)) statusOf[number] = payload.cart.length ? 'occupied' : 'available';
    if (number === selected && Array.isArray(payload.cart)) {
      if (!isDirty()) loadDraft(number);
      else show('تم تعديل طلب هذه الطاولة من شاشة أخرى', 'info');
    }
    renderTables();
    renderCart();
  }

  function onStatus(payload) {
    if (!payload || payload.table_number === undefined) return;
    const number = key(payload.table_number);
    ensureCard(number);
    statusOf[number] = payload.status;
    renderTables();
    renderCart();
  }

  if (typeof io === 'function') {
    const socket = io({ transports: ['polling', 'websocket'] });
    socket.on('table_updated', onTableUpdated);
    socket.on('table_status_update', onStatus);
    socket.on('table_statistics_update', setStatistics);
    socket.on('connection_established', () => app.dataset.live = '1');
    socket.on('disconnect', () => { app.dataset.live = '0'; });
  }

  // ---------------------------------------------------------------- start

  for (const card of cards()) statusOf[card.dataset.table] = card.dataset.status;
  for (const [number, lines] of Object.entries(initial.tables_cart || {})) {
    ensureCard(number);
    storeCart(number, lines);
    statusOf[number] = lines.length ? 'occupied' : 'available';
  }
  renderTables();
  renderCart();
  loadHistory();
})();
