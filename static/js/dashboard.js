// The dashboard's charts: the year's months and the best sellers, whose
// category filter asks the server for that category's list.
(() => {
  const root = document.getElementById('dashboard');
  if (!root || !window.Chart) return;
  const figures = JSON.parse(root.dataset.figures);

  Chart.defaults.font.family = 'system-ui, -apple-system, "Segoe UI", Tahoma, sans-serif';

  new Chart(document.getElementById('monthly-chart'), {
    data: {
      labels: figures.months,
      datasets: [
        { type: 'bar', label: 'المبيعات', data: figures.monthly_sales, backgroundColor: 'rgba(25, 135, 84, 0.7)' },
        { type: 'bar', label: 'المشتريات', data: figures.monthly_purchases, backgroundColor: 'rgba(13, 110, 253, 0.7)' },
        {
          type: 'line', label: 'الأرباح', data: figures.monthly_profits,
          borderColor: 'rgb(220, 53, 69)', backgroundColor: 'rgb(220, 53, 69)',
        },
      ],
    },
    options: {
      maintainAspectRatio: false,
      interaction: { mode: 'index', intersect: false },
      plugins: { legend: { position: 'bottom', rtl: true } },
      scales: { y: { beginAtZero: true } },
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
      plugins: { legend: { display: false } },
      scales: { x: { beginAtZero: true, ticks: { precision: 0 } } },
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
