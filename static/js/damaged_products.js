// Writing damaged goods off stock; the server refuses more than the stock held.
(function () {
  const form = document.getElementById('damaged-form');
  const select = document.getElementById('damaged-product');
  const stockHint = document.getElementById('damaged-stock');
  const alertBox = document.getElementById('damaged-alert');
  const button = document.getElementById('damaged-submit');

  function show(message, kind) {
    alertBox.replaceChildren();
    const div = document.createElement('div');
    div.className = 'alert alert-' + kind;
    div.textContent = message;
    alertBox.appendChild(div);
  }

  select.addEventListener('change', () => {
    const option = select.selectedOptions[0];
    stockHint.textContent = option && option.value
      ? 'المخزون الحالي: ' + (option.dataset.stock || '0') + ' ' + (option.dataset.unit || '')
      : '';
  });

  let busy = false;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (busy) return;
    const productId = Number(select.value);
    const quantity = Number(document.getElementById('damaged-quantity').value);
    const reason = document.getElementById('damaged-reason').value;
    if (!productId) return;
    if (!Number.isFinite(quantity) || quantity < 0) { show('الكمية يجب أن تكون رقماً غير سالب.', 'danger'); return; }
    const name = select.selectedOptions[0].textContent;
    if (!confirm('خصم ' + quantity + ' من ' + name + ' كتالف؟ لا يمكن التراجع.')) return;
    busy = true;
    button.disabled = true;
    try {
      const res = await fetch('/damaged_products/add', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ product_id: productId, quantity, reason }),
      });
      let data = {};
      try { data = await res.json(); } catch (e) { data = { error: res.statusText }; }
      if (data.success === true) { window.location.reload(); return; }
      show(data.error || 'تعذر التسجيل', 'danger');
    } catch (e) {
      show('تعذر الاتصال بالخادم', 'danger');
    }
    busy = false;
    button.disabled = false;
  });
})();
