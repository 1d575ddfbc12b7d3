// The count page: type the figure found for each item, see the difference at
// once, and record every filled line as one count.
(function () {
  const alertBox = document.getElementById('count-alert');
  const rows = Array.from(document.querySelectorAll('#count-table tbody tr[data-product-id]'));
  const saveButton = document.getElementById('save-count');
  const summary = document.getElementById('counted-summary');

  const show = (message, kind) => Purchases.showAlert(alertBox, message, kind);

  // A count is kept to the stock's six decimals, as the server keeps it, so
  // the stock shown, typed back, is no difference.
  const kept = (value) => Purchases.kept(value, 6);

  function filled() {
    return rows.filter((row) => row.querySelector('.actual-count').value.trim() !== '');
  }

  function refresh(row) {
    const input = row.querySelector('.actual-count');
    const cell = row.querySelector('.difference');
    const text = input.value.trim();
    cell.classList.remove('text-danger', 'text-success');
    if (text === '') { cell.textContent = ''; return; }
    const counted = Number(text);
    if (!Number.isFinite(counted) || counted < 0) {
      cell.textContent = '؟';
      cell.classList.add('text-danger');
      return;
    }
    // The difference the server stores: the kept count minus the stock held (none held counts 0).
    const diff = Purchases.kept(kept(counted) - Number(row.dataset.stock || 0), 6);
    cell.textContent = (diff > 0 ? '+' : '') + Purchases.stock(diff);
    if (diff < 0) cell.classList.add('text-danger');
    if (diff > 0) cell.classList.add('text-success');
  }

  function refreshSummary() {
    const n = filled().length;
    summary.textContent = n === 0 ? 'لم يتم إدخال أي عدد' : 'عدد الأصناف المعدودة: ' + n;
  }

  rows.forEach((row) => {
    const input = row.querySelector('.actual-count');
    input.addEventListener('input', () => { refresh(row); refreshSummary(); });
    // A figure typed beyond the kept decimals is shown as it will be stored.
    input.addEventListener('change', () => {
      const value = Number(input.value.trim());
      if (input.value.trim() !== '' && Number.isFinite(value) && value >= 0 && kept(value) !== value) {
        input.value = String(kept(value));
        refresh(row);
      }
    });
    // Enter moves to the next item, as a counter walks the shelves.
    input.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      const next = rows.slice(rows.indexOf(row) + 1).find((r) => r.offsetParent !== null);
      if (next) next.querySelector('.actual-count').focus();
    });
  });

  const noMatch = document.getElementById('count-no-match');
  document.getElementById('count-search').addEventListener('input', (event) => {
    const term = event.target.value.trim().toLowerCase();
    rows.forEach((row) => {
      row.hidden = term !== '' && !row.dataset.search.toLowerCase().includes(term);
    });
    noMatch.hidden = rows.length === 0 || rows.some((row) => !row.hidden);
  });

  // Typed figures live only in this page: leaving it (a reload, a link, closing
  // the tab) asks first while any is unsaved.
  let leaving = false;
  window.addEventListener('beforeunload', (event) => {
    if (leaving || filled().length === 0) return;
    event.preventDefault();
    event.returnValue = '';
  });

  let busy = false;
  async function post(url, options) {
    const res = await fetch(url, Object.assign({ method: 'POST' }, options));
    let data = {};
    try { data = await res.json(); } catch (e) { data = { error: window.Frame.busyWords(res.status) || res.statusText }; }
    return { ok: res.ok && data.success === true, data };
  }

  saveButton.addEventListener('click', async () => {
    if (busy) return;
    const lines = filled();
    if (lines.length === 0) { show('أدخل العدد الفعلي لصنف واحد على الأقل.', 'warning'); return; }
    const counts = [];
    for (const row of lines) {
      const value = Number(row.querySelector('.actual-count').value.trim());
      if (!Number.isFinite(value) || value < 0) {
        show('العدد الفعلي يجب أن يكون رقماً غير سالب.', 'danger');
        row.querySelector('.actual-count').focus();
        return;
      }
      counts.push({ product_id: Number(row.dataset.productId), actual_count: kept(value) });
    }
    if (!confirm('سيتم تعيين مخزون ' + counts.length + ' صنف إلى العدد الفعلي. متابعة؟')) return;
    busy = true;
    saveButton.disabled = true;
    try {
      const { ok, data } = await post('/inventory/save-count/', {
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ counts }),
      });
      if (ok) { leaving = true; window.location.href = data.redirect_url; return; }
      show(data.error || 'تعذر حفظ الجرد', 'danger');
    } catch (e) {
      show('تعذر الاتصال بالخادم', 'danger');
    }
    busy = false;
    saveButton.disabled = false;
  });

  const importForm = document.getElementById('import-form');
  importForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (busy) return;
    const file = document.getElementById('count-file').files[0];
    if (!file) return;
    if (!confirm('سيتم تعيين المخزون إلى الأعداد الموجودة في الملف. متابعة؟')) return;
    busy = true;
    const button = document.getElementById('import-button');
    button.disabled = true;
    try {
      const body = new FormData();
      body.append('file', file);
      const { ok, data } = await post('/inventory/import-count/', { body });
      if (ok) { leaving = true; window.location.href = data.redirect_url; return; }
      show(data.error || 'تعذر استيراد الملف', 'danger');
    } catch (e) {
      show('تعذر الاتصال بالخادم', 'danger');
    }
    busy = false;
    button.disabled = false;
  });
})();
