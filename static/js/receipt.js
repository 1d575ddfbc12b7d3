// Corrections on the receipt page: cancel a line (money back, goods stay out
// of stock), return units (money back, goods back to stock), or cancel the
// whole receipt. Each asks first; the figures are read again afterwards.
(function () {
  const panel = document.getElementById('corrections');
  if (!panel) return;
  const code = panel.dataset.orderCode;
  const dialog = document.getElementById('correction-dialog');
  const alertBox = document.getElementById('correction-alert');
  const cancelAllBtn = document.getElementById('cancel-receipt');
  const quantityRow = document.getElementById('dialog-quantity-row');
  const quantityInput = document.getElementById('dialog-quantity');
  const STATE = { completed: 'مباع', modified: 'أُرجع جزء منه', cancelled: 'ملغي' };
  let busy = false;

  const { money, lineMoney, moneyLess } = window.PosMoney;
  const lines = () => Array.from(panel.querySelectorAll('.correction-line'));

  function show(message, kind) {
    alertBox.replaceChildren();
    if (!message) return;
    const div = document.createElement('div');
    div.className = 'alert py-2 alert-' + kind;
    div.textContent = message;
    alertBox.appendChild(div);
  }

  // Resolves to false when the user steps back, else to true (or to the
  // number of units typed when `maxUnits` is given).
  function ask(title, text, maxUnits) {
    document.getElementById('dialog-title').textContent = title;
    document.getElementById('dialog-text').textContent = text;
    quantityRow.hidden = !maxUnits;
    quantityInput.required = Boolean(maxUnits);
    if (maxUnits) {
      quantityInput.max = String(maxUnits);
      quantityInput.value = String(maxUnits);
    }
    dialog.returnValue = '';
    dialog.showModal();
    // Nothing irreversible on a stray Enter: focus starts on the way back.
    if (maxUnits) quantityInput.select();
    else dialog.querySelector('button[value="back"]').focus();
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => {
        if (dialog.returnValue !== 'confirm') resolve(false);
        else resolve(maxUnits ? Number(quantityInput.value) : true);
      }, { once: true });
    });
  }

  async function post(url, body) {
    try {
      const res = await fetch(url, {
        method: 'POST',
        credentials: 'same-origin',
        headers: body !== undefined ? { 'Content-Type': 'application/json' } : {},
        body: body !== undefined ? JSON.stringify(body) : undefined,
      });
      const data = await res.json();
      return { ok: res.ok && !data.error, data };
    } catch (e) {
      return { ok: false, data: { error: 'تعذر تنفيذ الطلب، حاول مرة أخرى' } };
    }
  }

  function setBusy(on) {
    busy = on;
    panel.dataset.busy = on ? '1' : '0';
    panel.querySelectorAll('button').forEach((b) => { b.disabled = on; });
  }

  function renderLineState(li) {
    const status = li.dataset.status || 'completed';
    li.querySelector('.line-state').textContent =
      (STATE[status] || status) + ' — الكمية ' + li.dataset.quantity;
    // A class, not `hidden`: the flex utility would win over the attribute.
    li.querySelector('.line-actions').classList.toggle('d-none', status === 'cancelled');
  }

  function stamp() {
    if (document.getElementById('cancelled-stamp')) return;
    const div = document.createElement('div');
    div.className = 'stamp';
    div.id = 'cancelled-stamp';
    div.textContent = 'فاتورة ملغاة كلياً أو جزئياً';
    document.querySelector('#receipt header').after(div);
  }

  // The receipt as stored now: lines, the amount given back and what remains.
  async function refresh() {
    const res = await fetch('/api/receipt_details/' + encodeURIComponent(code), { credentials: 'same-origin' });
    if (!res.ok) return;
    const receipt = await res.json();
    for (const item of receipt.items) {
      const cancelled = item.status === 'cancelled';
      const li = panel.querySelector('.correction-line[data-item-id="' + item.id + '"]');
      if (li) {
        li.dataset.status = item.status;
        li.dataset.quantity = item.quantity;
        renderLineState(li);
      }
      const row = document.querySelector('#receipt-lines tr[data-item-id="' + item.id + '"]');
      if (row) {
        row.dataset.status = item.status;
        row.dataset.quantity = item.quantity;
        row.classList.toggle('line-cancelled', cancelled);
        row.querySelector('.line-name').textContent = item.product_name + (cancelled ? ' (ملغي)' : '');
        // The units sold stay on the line, with what went back beneath them.
        row.querySelector('.line-quantity').textContent = item.sold_quantity;
        row.querySelector('.line-amount').textContent = lineMoney(item.price, item.sold_quantity);
        const notes = [];
        if (item.returned_quantity > 0) notes.push('مرتجع ' + item.returned_quantity);
        if (item.cancelled_quantity > 0) notes.push('ملغى ' + item.cancelled_quantity);
        const corrections = row.querySelector('.line-corrections');
        corrections.textContent = notes.join(' · ');
        corrections.hidden = notes.length === 0;
      }
    }
    const refunded = Number(receipt.cancelled_amount) || 0;
    document.querySelectorAll('.refund-row').forEach((r) => { r.hidden = refunded <= 0; });
    document.getElementById('cancelled-amount').textContent = money(refunded);
    document.getElementById('net-total').textContent = moneyLess(receipt.total, refunded);
    if (receipt.status !== 'completed') stamp();
    cancelAllBtn.hidden = receipt.status === 'cancelled';
  }

  async function correct(confirmation, request, done) {
    if (busy) return;
    setBusy(true);
    try {
      const answer = await confirmation();
      if (answer === false) return;
      const { ok, data } = await request(answer);
      if (!ok) { show(data.error || 'تعذر تنفيذ الطلب', 'danger'); return; }
      show(done(data), 'success');
      await refresh();
    } finally {
      setBusy(false);
    }
  }

  function cancelLine(li) {
    const name = li.dataset.name;
    correct(
      () => ask('إلغاء السطر', 'إلغاء ' + name + ' (' + li.dataset.quantity + '). يُرد مبلغه بعد حصته من الخصم، ' +
        'ولا تعود البضاعة إلى المخزون.'),
      () => post('/cancel_receipt_item/' + encodeURIComponent(code) + '/' + li.dataset.itemId),
      () => 'تم إلغاء ' + name + ' دون إرجاع للمخزون');
  }

  function returnUnits(li) {
    const name = li.dataset.name;
    const held = Number(li.dataset.quantity);
    correct(
      () => ask('إرجاع إلى المخزون', 'كم وحدة من ' + name + ' يعيدها الزبون؟ تعود إلى المخزون ويُرد مبلغها ' +
        'بعد حصتها من الخصم.', held),
      (units) => {
        if (!Number.isInteger(units) || units < 1 || units > held) {
          return { ok: false, data: { error: 'عدد الوحدات يجب أن يكون بين 1 و ' + held } };
        }
        return post('/api/return_receipt_item/' + encodeURIComponent(code) + '/' + li.dataset.itemId,
          { new_quantity: held - units });
      },
      (data) => 'تم إرجاع ' + data.returned_quantity + ' من ' + name + ' إلى المخزون، المبلغ المسترد ' +
        money(data.cancelled_amount));
  }

  cancelAllBtn.addEventListener('click', () => correct(
    () => ask('إلغاء الفاتورة كاملة', 'تُلغى كل الأسطر المفتوحة ويُرد مبلغها بعد الخصم، وتعود بضاعتها إلى المخزون. ' +
      'لا يمكن التراجع عن ذلك.'),
    () => post('/cancel_receipt/' + encodeURIComponent(code)),
    (data) => 'تم إلغاء الفاتورة، المبلغ المسترد ' + money(data.cancelled_amount)));

  for (const li of lines()) {
    renderLineState(li);
    li.querySelector('.cancel-line').addEventListener('click', () => cancelLine(li));
    li.querySelector('.return-line').addEventListener('click', () => returnUnits(li));
  }
  cancelAllBtn.hidden = lines().every((li) => li.dataset.status === 'cancelled');
})();
