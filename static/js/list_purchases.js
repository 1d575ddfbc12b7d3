// Purchases list: editing an invoice's lines in a dialog.
(function () {
  const P = window.Purchases;
  const $ = (id) => document.getElementById(id);
  const modalEl = $('editModal');
  const saveButton = $('save-edit');
  let current = null; // { invoice, lines: [{ item, el }] }

  const pending = PageNotice.take();
  if (pending) P.showAlert($('list-alert'), pending.message, pending.kind);

  function lineElement(item) {
    const el = $('edit-line-template').content.firstElementChild.cloneNode(true);
    el.querySelector('.line-name').textContent = item.product_name;
    el.querySelector('.line-price').textContent = P.unitPrice(item.unit_price);
    el.querySelector('.line-quantity').value = P.quantity(item.quantity);
    const box = el.querySelector('.line-delete');
    box.id = 'delete-line-' + item.id;
    el.querySelector('.form-check-label').htmlFor = box.id;
    box.addEventListener('change', () => {
      el.querySelector('.line-quantity').disabled = box.checked;
      el.classList.toggle('opacity-50', box.checked);
    });
    return el;
  }

  document.querySelectorAll('.edit-purchase').forEach((button) => button.addEventListener('click', async () => {
    const invoice = button.dataset.invoice;
    $('edit-alert').textContent = '';
    const { ok, data } = await P.sendJson('/api/purchase_details/' + encodeURIComponent(invoice), 'GET');
    if (!ok) { P.showAlert($('list-alert'), data.error || 'Error', 'danger'); return; }
    $('edit-title').textContent = 'تعديل الفاتورة ' + invoice;
    const box = $('edit-lines');
    box.textContent = '';
    current = { invoice, lines: data.items.map((item) => ({ item, el: lineElement(item) })) };
    current.lines.forEach((l) => box.appendChild(l.el));
    bootstrap.Modal.getOrCreateInstance(modalEl).show();
  }));

  saveButton.addEventListener('click', P.once(saveButton, async () => {
    if (!current) return false;
    const updated = [];
    const deleted = [];
    for (const { item, el } of current.lines) {
      if (el.querySelector('.line-delete').checked) {
        deleted.push({ id: item.id, originalQuantity: item.quantity });
        continue;
      }
      const raw = el.querySelector('.line-quantity').value;
      const quantity = P.kept(raw, 3); // as the server keeps it
      if (raw === '' || !(quantity > 0)) {
        P.showAlert($('edit-alert'), 'الكمية غير صحيحة: ' + item.product_name, 'warning');
        return false;
      }
      if (quantity !== P.kept(item.quantity, 3)) {
        updated.push({ id: item.id, originalQuantity: item.quantity, newQuantity: quantity });
      }
    }
    if (updated.length === 0 && deleted.length === 0) {
      P.showAlert($('edit-alert'), 'لا توجد تعديلات', 'info');
      return false;
    }
    const everything = deleted.length === current.lines.length;
    const question = everything ? 'حذف كل البنود يلغي الفاتورة. متابعة؟' : 'حفظ التعديل وتحريك المخزون؟';
    if (!confirm(question)) return false;
    const { ok, data } = await P.sendJson('/api/update_purchase', 'POST', {
      invoice_number: current.invoice, updated_items: updated, deleted_items: deleted,
    });
    if (!ok) { P.showAlert($('edit-alert'), data.error || 'Error', 'danger'); return false; }
    PageNotice.reloadWith((data.status === 'cancelled' ? 'تم إلغاء الفاتورة ' : 'تم حفظ تعديل الفاتورة ')
      + current.invoice, 'success');
    return true;
  }));
})();
