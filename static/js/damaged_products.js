// Writing damaged goods off stock; the server refuses more than the stock held.
(function () {
  const form = document.getElementById('damaged-form');
  const select = document.getElementById('damaged-product');
  const stockHint = document.getElementById('damaged-stock');
  const alertBox = document.getElementById('damaged-alert');
  const button = document.getElementById('damaged-submit');

  const show = (message, kind) => Purchases.showAlert(alertBox, message, kind);
  const pending = PageNotice.take();
  if (pending) show(pending.message, pending.kind);

  select.addEventListener('change', () => {
    const option = select.selectedOptions[0];
    stockHint.textContent = option && option.value
      ? 'المخزون الحالي: ' + Purchases.stock(option.dataset.stock || 0) + ' ' + (option.dataset.unit || '')
      : '';
  });

  form.addEventListener('submit', Purchases.once(button, async () => {
    const productId = Number(select.value);
    const typed = Number(document.getElementById('damaged-quantity').value);
    // What is written off and named below: the quantity as the server keeps
    // it, on the stock's six decimals, so the whole stock shown can be taken.
    const quantity = Purchases.kept(typed, 6);
    const reason = document.getElementById('damaged-reason').value;
    if (!productId) return false;
    if (!Number.isFinite(typed) || typed < 0) { show('الكمية يجب أن تكون رقماً غير سالب.', 'danger'); return false; }
    const name = select.selectedOptions[0].textContent;
    if (!confirm('خصم ' + Purchases.stock(quantity) + ' من ' + name + ' كتالف؟ لا يمكن التراجع.')) return false;
    try {
      const res = await fetch('/damaged_products/add', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ product_id: productId, quantity, reason }),
      });
      let data = {};
      try { data = await res.json(); } catch (e) { data = { error: window.Frame.busyWords(res.status) || res.statusText }; }
      if (data.success === true) {
        PageNotice.reloadWith('تم تسجيل التالف وخصم ' + Purchases.stock(quantity) + ' من مخزون ' + name, 'success');
        return true;
      }
      show(data.error || 'تعذر التسجيل', 'danger');
    } catch (e) {
      show('تعذر الاتصال بالخادم', 'danger');
    }
    return false;
  }));
})();
