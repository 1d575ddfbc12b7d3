// Shared by the purchase and stock pages: money as it is stored, JSON requests,
// alerts, one request at a time (the page frame's guard).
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

  // x to `digits` decimals as the server keeps it: ties away from zero, judged
  // on the decimal value (1.0005 -> 1.001, where 1.0005 * 1000 is 1000.4999...).
  function kept(x, digits) {
    const n = Number(x);
    if (!Number.isFinite(n)) return 0;
    const [mantissa, exponent] = Math.abs(n).toExponential().split('e');
    const k = Number(Math.round(Number(mantissa + 'e' + (Number(exponent) + digits))) + 'e-' + digits);
    return n < 0 && k !== 0 ? -k : k;
  }

  // A unit price as stored: at least two and at most four decimals.
  function unitPrice(x) {
    const n = Number(x);
    if (!Number.isFinite(n)) return '';
    return kept(n, 4).toFixed(4).replace(/(\.\d\d\d*?)0+$/, '$1');
  }

  // A quantity as stored: at most three decimals, no trailing zeros.
  function quantity(x) {
    const n = Number(x);
    return Number.isFinite(n) ? String(kept(n, 3)) : '';
  }

  // A JSON call through the page frame's helper: an answer that is not JSON fails clearly.
  function sendJson(url, method, body) {
    return window.Frame.json(url, { method, json: body });
  }

  function showAlert(box, message, kind) {
    box.textContent = '';
    const div = document.createElement('div');
    div.className = 'alert alert-' + kind;
    div.setAttribute('role', 'alert');
    div.textContent = message;
    box.appendChild(div);
  }

  return { round2, money, kept, unitPrice, quantity, sendJson, showAlert, once: window.Frame.once };
})();
