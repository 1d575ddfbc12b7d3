// Shared by the purchase and stock pages: money as it is stored, JSON requests,
// alerts, one request at a time.
window.Purchases = (function () {
  // Two decimals, the value the server stores; shown and sent alike.
  function round2(x) {
    const n = Number(x);
    if (!Number.isFinite(n)) return 0;
    return Math.round((n + (n >= 0 ? Number.EPSILON : -Number.EPSILON)) * 100) / 100;
  }

  function money(x) {
    return round2(x).toFixed(2);
  }

  // A unit price as stored: at least two and at most four decimals.
  function unitPrice(x) {
    const n = Number(x);
    if (!Number.isFinite(n)) return '';
    return (Math.round(n * 10000) / 10000).toFixed(4).replace(/(\.\d\d\d*?)0+$/, '$1');
  }

  // A quantity with at most three decimals, no trailing zeros.
  function quantity(x) {
    const n = Number(x);
    return Number.isFinite(n) ? String(Number(n.toFixed(3))) : '';
  }

  async function sendJson(url, method, body) {
    const res = await fetch(url, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    let data = {};
    try { data = await res.json(); } catch (e) { data = { error: res.statusText || 'Error' }; }
    return { ok: res.ok && data.success !== false, status: res.status, data };
  }

  function showAlert(box, message, kind) {
    box.textContent = '';
    const div = document.createElement('div');
    div.className = 'alert alert-' + kind;
    div.setAttribute('role', 'alert');
    div.textContent = message;
    box.appendChild(div);
  }

  // Runs `work` once at a time: clicks while it runs are ignored. When the
  // work answers true (done, the page moves on) the button stays disabled.
  function once(button, work) {
    let running = false;
    return async function (event) {
      if (event) event.preventDefault();
      if (running) return;
      running = true;
      button.disabled = true;
      let done = false;
      try { done = await work(); } finally {
        if (!done) {
          running = false;
          button.disabled = false;
        }
      }
    };
  }

  return { round2, money, unitPrice, quantity, sendJson, showAlert, once };
})();
