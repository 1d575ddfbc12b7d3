// Purchase entry: search products as you type, quantities and unit prices per
// line, totals as they will be stored, the invoice number checked, then saved.
(function () {
  const P = window.Purchases;
  const M = window.PosMoney;
  const TAX_PERCENT = 14;
  const $ = (id) => document.getElementById(id);
  const alertBox = $('entry-alert');
  const searchBox = $('product-search');
  const results = $('search-results');
  const linesBox = $('lines');
  const saveButton = $('save-purchase');
  const numberBox = $('invoice-number');
  const lines = []; // { product, el }
  // A warning speaks of what was typed when it was given: the next change clears it.
  const clearWarning = () => { alertBox.textContent = ''; };
  // What the save says, above its button, the two brought into view: on a
  // phone the message pushes the button down, and may push itself off screen.
  function tell(message, kind) {
    P.showAlert(alertBox, message, kind);
    saveButton.scrollIntoView({ block: 'nearest' });
    alertBox.scrollIntoView({ block: 'nearest' });
  }

  // A line's quantity and unit price as the server keeps them: 3 and 4 decimals.
  const figures = (line) => ({
    quantity: P.kept(line.el.querySelector('.line-quantity').value, 3),
    price: P.kept(line.el.querySelector('.line-price').value, 4),
  });

  // In cents, as the server works them out from the lines: each line rounded
  // once, the subtotal their sum, the tax on it, total = subtotal - discount + tax.
  function totals() {
    let subtotal = 0n;
    for (const line of lines) {
      const { quantity, price } = figures(line);
      const amount = M.amountCents(price, quantity);
      line.el.querySelector('.line-total').textContent = M.centsText(amount);
      subtotal += amount;
    }
    const discount = M.toCents(Number($('discount').value) || 0);
    const tax = $('apply-tax').checked ? M.percentOf(subtotal, TAX_PERCENT) : 0n;
    return { subtotal, discount, tax, total: subtotal - discount + tax };
  }
  const inMoney = (t) => Object.fromEntries(Object.entries(t).map(([k, c]) => [k, Number(c) / 100]));

  function refresh() {
    const t = totals();
    $('subtotal').textContent = M.centsText(t.subtotal);
    $('discount-shown').textContent = M.centsText(t.discount);
    $('tax').textContent = M.centsText(t.tax);
    $('total').textContent = M.centsText(t.total);
    $('no-lines').classList.toggle('d-none', lines.length > 0);
  }

  function addLine(product) {
    clearWarning();
    const existing = lines.find((l) => l.product.id === product.id);
    if (existing) {
      existing.el.querySelector('.line-quantity').focus();
      return;
    }
    const el = $('line-template').content.firstElementChild.cloneNode(true);
    el.querySelector('.line-name').textContent = product.name;
    el.querySelector('.line-code').textContent = product.code + (product.unit ? ' · ' + product.unit : '');
    el.querySelector('.line-price').value = product.price ?? 0;
    const line = { product, el };
    el.querySelectorAll('input').forEach((input) => input.addEventListener('input', refresh));
    // What is typed beyond the kept decimals is shown as it will be stored.
    [['.line-quantity', 3], ['.line-price', 4]].forEach(([selector, digits]) => {
      const input = el.querySelector(selector);
      input.addEventListener('change', () => {
        if (input.value !== '' && P.kept(input.value, digits) !== Number(input.value)) {
          input.value = String(P.kept(input.value, digits));
          refresh();
        }
      });
    });
    el.querySelector('.remove-line').addEventListener('click', () => {
      clearWarning();
      lines.splice(lines.indexOf(line), 1);
      el.remove();
      refresh();
    });
    lines.push(line);
    linesBox.appendChild(el);
    refresh();
    el.querySelector('.line-quantity').select();
  }

  function showResults(products) {
    results.textContent = '';
    if (products.length === 0) {
      const none = document.createElement('div');
      none.className = 'list-group-item text-muted';
      none.id = 'no-search-results';
      none.textContent = 'لا توجد منتجات تطابق البحث.';
      results.appendChild(none);
      return;
    }
    for (const product of products.slice(0, 30)) {
      const item = document.createElement('button');
      item.type = 'button';
      item.className = 'list-group-item list-group-item-action d-flex justify-content-between gap-2';
      const name = document.createElement('span');
      name.dir = 'auto';
      name.textContent = product.name + ' (' + product.code + ')';
      const info = document.createElement('span');
      info.className = 'small text-muted text-nowrap';
      info.textContent = 'المخزون ' + P.stock(product.stock_quantity ?? 0) + ' · ' + P.unitPrice(product.price);
      item.append(name, info);
      item.addEventListener('click', () => {
        addLine(product);
        results.textContent = '';
        searchBox.value = '';
      });
      results.appendChild(item);
    }
  }

  let searchTimer = null;
  let searchSeq = 0;
  searchBox.addEventListener('input', () => {
    clearTimeout(searchTimer);
    const query = searchBox.value.trim();
    if (!query) { results.textContent = ''; return; }
    searchTimer = setTimeout(async () => {
      const seq = ++searchSeq;
      const res = await fetch('/search_products?query=' + encodeURIComponent(query));
      const products = res.ok ? await res.json() : [];
      if (seq === searchSeq) showResults(products); // a slower earlier answer never overwrites a later one
    }, 200);
  });

  // Only the answer about the number still in the box is shown.
  async function numberTaken(number) {
    const res = await fetch('/check_invoice_number?invoice_number=' + encodeURIComponent(number));
    const data = await res.json();
    if (numberBox.value.trim() === number) $('invoice-taken').classList.toggle('d-none', !data.exists);
    return data.exists;
  }
  numberBox.addEventListener('change', () => { if (numberBox.value.trim()) numberTaken(numberBox.value.trim()); });
  numberBox.addEventListener('input', () => $('invoice-taken').classList.add('d-none'));
  document.querySelector('main').addEventListener('input', clearWarning);
  document.querySelector('main').addEventListener('change', clearWarning);

  ['discount', 'apply-tax'].forEach((id) => $(id).addEventListener('input', refresh));

  function problem() {
    if (!numberBox.value.trim()) return 'أدخل رقم الفاتورة';
    if (!$('supplier').value) return 'اختر المورد';
    if (lines.length === 0) return 'أضف منتجاً واحداً على الأقل';
    for (const line of lines) {
      const { quantity, price } = figures(line);
      if (!(quantity > 0)) return 'الكمية غير صحيحة: ' + line.product.name;
      if (!(price >= 0) || line.el.querySelector('.line-price').value === '') return 'السعر غير صحيح: ' + line.product.name;
    }
    if (!(Number($('discount').value) >= 0)) return 'الخصم غير صحيح';
    // The server refuses money off beyond the lines, which would make the total negative.
    const t = totals();
    if (t.discount > t.subtotal) return 'الخصم أكبر من الإجمالي الفرعي';
    return null;
  }

  saveButton.addEventListener('click', P.once(saveButton, async () => {
    const bad = problem();
    if (bad) { tell(bad, 'warning'); return; }
    const number = numberBox.value.trim();
    if (await numberTaken(number)) { tell('رقم الفاتورة موجود بالفعل', 'danger'); return; }
    const cents = totals();
    const t = inMoney(cents);
    if (!confirm('حفظ الفاتورة ' + number + ' بإجمالي ' + M.centsText(cents.total) + '؟')) return;
    const body = {
      invoice_number: number,
      supplier_id: Number($('supplier').value),
      subtotal: t.subtotal,
      discount: t.discount,
      tax: t.tax,
      total: t.total,
      products: lines.map((l) => ({ id: l.product.id, code: l.product.code, name: l.product.name, ...figures(l) })),
    };
    const { ok, data } = await P.sendJson('/save_purchase', 'POST', body);
    if (!ok) { tell(data.error || 'تعذر حفظ الفاتورة', 'danger'); return; }
    location.href = '/purchase_details/' + encodeURIComponent(number);
    return true;
  }));

  refresh();
})();
