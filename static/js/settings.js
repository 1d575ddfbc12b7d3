// Settings page: tables and discounts by form, and the JSON routes for editing
// discounts, deleting tables, company details with the logo, mail settings and contacts.
(function () {
  const notice = document.getElementById('settings-notice');

  function show(message, kind) {
    notice.innerHTML = '';
    const div = document.createElement('div');
    div.className = 'alert alert-' + kind;
    div.setAttribute('role', 'alert');
    div.textContent = message;
    notice.appendChild(div);
    notice.scrollIntoView({ block: 'nearest' });
  }

  // A save that changes the page header reloads the page, which then says how it went.
  const pending = PageNotice.take();
  if (pending) show(pending.message, pending.kind);

  // One request at a time per button: a second click while it runs does nothing.
  async function busy(button, work) {
    if (button.disabled) return;
    button.disabled = true;
    try { await work(); } finally { button.disabled = false; }
  }

  async function call(url, options) {
    let res;
    try {
      res = await fetch(url, options);
    } catch (e) {
      return { ok: false, data: { error: 'تعذر الاتصال بالخادم' } };
    }
    let data;
    try { data = await res.json(); } catch (e) {
      // A failure the route does not answer itself ends on the error page.
      data = { error: 'حدث خطأ في النظام. يرجى المحاولة مرة أخرى.' };
      return { ok: false, data };
    }
    return { ok: res.ok && data.success !== false && !data.error, data };
  }

  function sendJson(url, method, body) {
    return call(url, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  }

  // Plain form posts (tables, discounts) are sent once by the page frame.

  // ---- Tables
  document.querySelectorAll('.delete-table').forEach((btn) => btn.addEventListener('click', () => busy(btn, async () => {
    if (!confirm('حذف الطاولة ' + btn.dataset.number + '؟')) return;
    const { ok, data } = await sendJson('/settings/table/delete/' + btn.dataset.id, 'DELETE');
    if (!ok) { show(data.error || 'تعذر حذف الطاولة', 'danger'); return; }
    btn.closest('[data-table-id]').remove();
    show('تم حذف الطاولة ' + btn.dataset.number, 'success');
  })));

  // ---- Discounts: inline edit
  function discountCells(row) {
    return {
      name: row.querySelector('.discount-name'),
      percentage: row.querySelector('.discount-percentage'),
      active: row.querySelector('.discount-active'),
      actions: row.lastElementChild,
    };
  }

  function renderDiscountRow(row) {
    const cells = discountCells(row);
    cells.name.textContent = row.dataset.name;
    cells.percentage.textContent = row.dataset.percentage;
    cells.active.textContent = row.dataset.active === '1' ? 'نعم' : 'لا';
    cells.actions.querySelector('.edit-discount').textContent = 'تعديل';
    cells.actions.querySelector('.delete-discount').textContent = 'حذف';
    delete row.dataset.editing;
  }

  function input(value, attrs) {
    const el = document.createElement('input');
    el.className = 'form-control form-control-sm';
    el.value = value;
    Object.assign(el, attrs);
    return el;
  }

  function startEdit(row) {
    const cells = discountCells(row);
    row.dataset.editing = '1';
    cells.name.replaceChildren(input(row.dataset.name, { maxLength: 50, ariaLabel: 'الاسم' }));
    cells.percentage.replaceChildren(input(row.dataset.percentage, { inputMode: 'decimal', ariaLabel: 'النسبة' }));
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'form-check-input';
    box.checked = row.dataset.active === '1';
    box.setAttribute('aria-label', 'مفعل');
    cells.active.replaceChildren(box);
    cells.actions.querySelector('.edit-discount').textContent = 'حفظ';
    cells.actions.querySelector('.delete-discount').textContent = 'إلغاء';
    cells.name.querySelector('input').focus();
  }

  async function saveEdit(row) {
    const cells = discountCells(row);
    const name = cells.name.querySelector('input').value;
    const percentage = cells.percentage.querySelector('input').value.trim();
    const active = cells.active.querySelector('input').checked;
    if (name.trim() === '') { show('اسم الخصم مطلوب', 'danger'); return; }
    const { ok, data } = await sendJson('/settings/discount/edit/' + row.dataset.discountId, 'POST',
      { name, percentage, active });
    if (!ok) { show(data.error || 'تعذر حفظ الخصم', 'danger'); return; }
    row.dataset.name = name;
    // What the server stored: the same reading of the typed number.
    const shown = Number(percentage);
    row.dataset.percentage = Number.isNaN(shown) ? percentage : String(shown);
    row.dataset.active = active ? '1' : '0';
    renderDiscountRow(row);
    show('تم حفظ الخصم', 'success');
  }

  document.querySelectorAll('#discounts-table tbody tr').forEach((row) => {
    const edit = row.querySelector('.edit-discount');
    const del = row.querySelector('.delete-discount');
    if (!edit) return;
    edit.addEventListener('click', () => busy(edit, async () => {
      if (row.dataset.editing) await saveEdit(row); else startEdit(row);
    }));
    del.addEventListener('click', () => busy(del, async () => {
      if (row.dataset.editing) { renderDiscountRow(row); return; }
      if (!confirm('حذف الخصم ' + row.dataset.name + '؟')) return;
      const { ok, data } = await sendJson('/settings/discount/delete/' + row.dataset.discountId, 'DELETE');
      if (!ok) { show(data.error || 'تعذر حذف الخصم', 'danger'); return; }
      row.remove();
      show('تم حذف الخصم', 'success');
    }));
  });

  // ---- Company details and logo, mail settings: the same route, each form its own fields.
  const MAX_LOGO_BYTES = 2 * 1024 * 1024;

  async function saveCompanyForm(form) {
    const fields = new FormData(form);
    const logo = form.querySelector('input[type=file]');
    if (logo && logo.files.length && logo.files[0].size > MAX_LOGO_BYTES) {
      show('حجم الشعار أكبر من 2 ميجابايت', 'danger');
      return;
    }
    if (logo && !logo.files.length) fields.delete('company_logo');
    const { ok, data } = await call('/update_company_settings', { method: 'POST', body: fields });
    if (!ok) { show(data.error || 'تعذر حفظ الإعدادات', 'danger'); return; }
    if (data.warning) {
      PageNotice.reloadWith('تم حفظ الإعدادات، لكن فشل اختبار الاتصال بخادم البريد: ' + data.reason, 'warning');
    } else {
      PageNotice.reloadWith(data.message, 'success');
    }
  }

  ['company-form', 'mail-form'].forEach((id) => {
    const form = document.getElementById(id);
    if (!form) return;
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const button = form.querySelector('button[type=submit]');
      if (button) busy(button, () => saveCompanyForm(form));
    });
  });

  // ---- Contacts
  const contactsList = document.getElementById('contacts-list');
  const noContacts = document.getElementById('no-contacts');
  const refreshEmpty = () => noContacts.classList.toggle('d-none', contactsList.children.length > 0);
  refreshEmpty();

  function bindContactDelete(li) {
    const btn = li.querySelector('.delete-contact');
    if (!btn) return;
    btn.addEventListener('click', () => busy(btn, async () => {
      const name = li.querySelector('.contact-name').textContent;
      if (!confirm('حذف جهة الاتصال ' + name + '؟')) return;
      const { ok, data } = await sendJson('/api/email_contacts/' + li.dataset.contactId, 'DELETE');
      if (!ok) { show(data.error || 'تعذر حذف جهة الاتصال', 'danger'); return; }
      li.remove();
      refreshEmpty();
      show('تم حذف جهة الاتصال', 'success');
    }));
  }
  contactsList.querySelectorAll('li').forEach(bindContactDelete);

  const contactForm = document.getElementById('contact-form');
  if (contactForm) {
    contactForm.addEventListener('submit', (event) => {
      event.preventDefault();
      const button = contactForm.querySelector('button[type=submit]');
      busy(button, async () => {
        const name = document.getElementById('contact-name').value.trim();
        const email = document.getElementById('contact-email').value.trim();
        const { ok, data } = await sendJson('/api/email_contacts', 'POST', { name, email });
        if (!ok) {
          const duplicate = /duplicate/i.test(data.error || '');
          show(duplicate ? 'هذا البريد موجود بالفعل في جهات الاتصال' : (data.error || 'تعذر إضافة جهة الاتصال'), 'danger');
          return;
        }
        const li = document.getElementById('contact-row').content.firstElementChild.cloneNode(true);
        li.dataset.contactId = data.contact.id;
        li.querySelector('.contact-name').textContent = data.contact.name;
        li.querySelector('.contact-email').textContent = data.contact.email;
        contactsList.appendChild(li);
        bindContactDelete(li);
        refreshEmpty();
        contactForm.reset();
        show('تمت إضافة جهة الاتصال', 'success');
      });
    });
  }
})();
