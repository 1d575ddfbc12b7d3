// Report pages: one bar chart per canvas[data-chart] ({labels, data} drawn
// from the server's figures), the supplier page's invoice list, and the
// stock page's table filter. Names reach the page as text only.
(() => {
  function drawCharts() {
    if (!window.Chart) return;
    Chart.defaults.font.family = 'system-ui, -apple-system, "Segoe UI", Tahoma, sans-serif';
    for (const canvas of document.querySelectorAll('canvas[data-chart]')) {
      const series = JSON.parse(canvas.dataset.chart);
      // Long name lists read better as horizontal bars.
      const horizontal = series.labels.length > 4;
      canvas.chart = new Chart(canvas, {
        type: 'bar',
        data: {
          labels: series.labels,
          datasets: [{
            label: canvas.dataset.label || '',
            data: series.data,
            backgroundColor: 'rgba(13, 110, 253, 0.7)',
            maxBarThickness: 36,
          }],
        },
        options: {
          indexAxis: horizontal ? 'y' : 'x',
          maintainAspectRatio: false,
          plugins: { legend: { display: false } },
          scales: { [horizontal ? 'x' : 'y']: { beginAtZero: true } },
        },
      });
    }
  }

  const money = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

  function cell(row, text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    row.appendChild(td);
  }

  // Supplier page: a row's button lists that supplier's invoices of the range.
  function supplierInvoices() {
    const panel = document.getElementById('supplier-invoices');
    if (!panel) return;
    const title = document.getElementById('supplier-invoices-title');
    const body = document.getElementById('supplier-invoices-body');
    const status = document.getElementById('supplier-invoices-status');
    let asked = 0;
    document.getElementById('suppliers').addEventListener('click', async (e) => {
      const button = e.target.closest('button[data-supplier]');
      if (!button) return;
      const ticket = ++asked;
      const name = button.dataset.supplier;
      panel.classList.remove('d-none');
      title.textContent = name;
      body.replaceChildren();
      status.textContent = 'جارٍ التحميل…';
      const params = new URLSearchParams({ start_date: panel.dataset.start, end_date: panel.dataset.end });
      try {
        const { ok, data: answer } = await window.Frame.json(
          `/api/supplier-purchases/${encodeURIComponent(name)}?${params}`, { headers: { Accept: 'application/json' } });
        if (ticket !== asked) return;
        if (!ok || !Array.isArray(answer)) throw new Error(answer.error || 'Error');
        for (const invoice of answer) {
          const row = document.createElement('tr');
          cell(row, invoice.invoice_number);
          cell(row, invoice.purchase_date, 'num');
          cell(row, money.format(invoice.total_amount), 'num');
          body.appendChild(row);
        }
        status.textContent = answer.length ? '' : 'لا توجد فواتير في هذه الفترة.';
      } catch (err) {
        if (ticket === asked) status.textContent = `تعذر تحميل الفواتير: ${err.message}`;
      }
      panel.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
    });
  }

  // Stock page: narrow the table by category and by a searched name or code.
  function stockFilter() {
    const table = document.getElementById('products');
    if (!table) return;
    const category = document.getElementById('category-filter');
    const search = document.getElementById('product-search');
    const noMatch = document.getElementById('no-matching-products');
    const apply = () => {
      const wanted = category.value;
      const text = search.value.trim().toLowerCase();
      let shown = 0;
      for (const row of table.tBodies[0].rows) {
        const matches = (!wanted || row.dataset.category === wanted)
          && (!text || row.dataset.search.toLowerCase().includes(text));
        row.hidden = !matches;
        if (matches) shown++;
      }
      table.hidden = shown === 0;
      noMatch.hidden = shown > 0;
    };
    category.addEventListener('change', apply);
    search.addEventListener('input', apply);
  }

  // A start after the end selects no day at all: say so rather than show an empty report.
  function reversedRange() {
    const form = document.getElementById('filters');
    const start = document.getElementById('start_date');
    const end = document.getElementById('end_date');
    if (!form || !start || !end) return;
    const note = document.createElement('div');
    note.className = 'alert alert-warning py-2 mt-2 mb-0';
    note.id = 'reversed-range';
    note.setAttribute('role', 'alert');
    note.textContent = 'تاريخ البداية بعد تاريخ النهاية، فلا توجد أيام في هذه الفترة. بدّل التاريخين.';
    const check = () => {
      const reversed = start.value !== '' && end.value !== '' && start.value > end.value;
      if (reversed && !note.isConnected) form.appendChild(note);
      if (!reversed) note.remove();
    };
    start.addEventListener('input', check);
    end.addEventListener('input', check);
    check();
  }

  drawCharts();
  supplierInvoices();
  stockFilter();
  reversedRange();
})();
