// The dashboard's charts: the year's months and the best sellers, whose
// category filter asks the server for that category's list.
(() => {
  const root = document.getElementById('dashboard');
  if (!root || !window.Chart) return;
  const figures = JSON.parse(root.dataset.figures);

  Chart.defaults.font.family = 'system-ui, -apple-system, "Segoe UI", Tahoma, sans-serif';

  // A name as at most two lines that fit `maxWidth`; what does not fit ends in
  // "…", and the tooltip shows the whole name.
  function fitName(name, maxWidth, ctx) {
    // The mark keeps "…" at the end of the name in its own direction (after
    // "Mixed grill", before "شاورما" reading right to left).
    const firstStrong = String(name).match(/[A-Za-z\u00C0-\u024F]|[\u0590-\u08FF\uFB1D-\uFEFC]/);
    const mark = firstStrong && /[A-Za-z\u00C0-\u024F]/.test(firstStrong[0]) ? '\u200E' : '\u200F';
    const fits = (text) => ctx.measureText(text).width <= maxWidth;
    const cut = (text) => {
      let t = text;
      while (t.length > 1 && !fits(t + '…')) t = t.slice(0, -1);
      return t + '…' + mark;
    };
    const lines = [];
    let line = '';
    for (const word of String(name).split(/\s+/).filter(Boolean)) {
      const longer = line ? line + ' ' + word : word;
      if (fits(longer)) { line = longer; continue; }
      if (line) lines.push(line);
      line = word;
    }
    if (line) lines.push(line);
    const shown = lines.slice(0, 2).map((l) => (fits(l) ? l : cut(l)));
    if (lines.length > 2 && !shown[1].endsWith(mark)) shown[1] = cut(shown[1]);
    return shown.length > 1 ? shown : shown[0] || '';
  }

  // Right to left: the first month on the right, sales on the right of each
  // month, amounts on the right-hand axis. Months and series are laid out last
  // to first rather than on a reversed axis, so the axis leaves room for the
  // month name at its left end; the legend and tooltip list them first to last.
  const backwards = (list) => list.slice().reverse();
  new Chart(document.getElementById('monthly-chart'), {
    data: {
      labels: backwards(figures.months),
      datasets: [
        {
          type: 'line', label: 'الأرباح', data: backwards(figures.monthly_profits),
          borderColor: 'rgb(220, 53, 69)', backgroundColor: 'rgb(220, 53, 69)',
        },
        {
          type: 'bar', label: 'المشتريات', data: backwards(figures.monthly_purchases),
          backgroundColor: 'rgba(13, 110, 253, 0.7)',
        },
        { type: 'bar', label: 'المبيعات', data: backwards(figures.monthly_sales), backgroundColor: 'rgba(25, 135, 84, 0.7)' },
      ],
    },
    options: {
      maintainAspectRatio: false,
      interaction: { mode: 'index', intersect: false },
      plugins: {
        legend: { position: 'bottom', rtl: true, reverse: true },
        tooltip: { rtl: true, itemSort: (a, b) => b.datasetIndex - a.datasetIndex },
      },
      scales: { y: { beginAtZero: true, position: 'right' } },
    },
  });

  const topChart = new Chart(document.getElementById('top-products-chart'), {
    type: 'bar',
    data: {
      labels: [],
      datasets: [{ label: 'الكمية المباعة', data: [], backgroundColor: 'rgba(255, 193, 7, 0.8)', maxBarThickness: 36 }],
    },
    options: {
      indexAxis: 'y',
      maintainAspectRatio: false,
      plugins: {
        legend: { display: false },
        tooltip: { rtl: true, callbacks: { title: (items) => items.map((i) => i.chart.data.labels[i.dataIndex]) } },
      },
      scales: {
        x: { beginAtZero: true, reverse: true, ticks: { precision: 0 } },
        y: {
          position: 'right',
          ticks: {
            crossAlign: 'far', // against the right edge, as the page reads
            // Names take at most 38 % of the chart's width.
            callback(value) {
              const ctx = this.chart.ctx;
              ctx.save();
              ctx.font = Chart.helpers.toFont(this.options.ticks.font).string;
              const label = fitName(this.getLabelForValue(value), this.chart.width * 0.38, ctx);
              ctx.restore();
              return label;
            },
          },
        },
      },
    },
  });

  const errorBox = document.getElementById('top-products-error');
  const emptyNote = document.getElementById('top-products-empty');

  function showTopProducts(labels, data) {
    topChart.data.labels = labels;
    topChart.data.datasets[0].data = data;
    topChart.update();
    emptyNote.classList.toggle('d-none', labels.length > 0);
  }

  function showError(text) {
    errorBox.textContent = text;
    errorBox.classList.toggle('d-none', !text);
  }

  // "All categories" shows the page's own list (it leaves cancelled lines out);
  // a category is asked for, and only the latest answer is drawn.
  let asked = 0;
  async function selectCategory(categoryId) {
    const ticket = ++asked;
    showError('');
    if (!categoryId) {
      showTopProducts(figures.top_products_labels, figures.top_products_data);
      return;
    }
    try {
      const res = await fetch(`/get_top_products/${encodeURIComponent(categoryId)}`, {
        headers: { Accept: 'application/json' },
        credentials: 'same-origin',
      });
      const body = await res.json();
      if (ticket !== asked) return;
      if (!res.ok) throw new Error(body.error || `HTTP ${res.status}`);
      showTopProducts(body.labels, body.data);
    } catch (err) {
      if (ticket === asked) showError(`تعذر تحميل الأكثر مبيعاً: ${err.message}`);
    }
  }

  document.getElementById('top-products-category')
    .addEventListener('change', (e) => selectCategory(e.target.value));
  showTopProducts(figures.top_products_labels, figures.top_products_data);
})();
