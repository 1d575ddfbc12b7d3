// Shared by the purchase and stock pages: figures as they are stored, JSON
// requests, alerts, one request at a time (the page frame's guard). Money is
// worked out by PosMoney.
window.Purchases = (function () {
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

  // A figure as stored, without trailing zeros; never "-0".
  function figure(x, digits) {
    const n = Number(x);
    return Number.isFinite(n) ? String(kept(n, digits)) : '';
  }

  // A quantity as stored: at most three decimals.
  const quantity = (x) => figure(x, 3);

  // A stock figure as stored, on six decimals (0.0075, 3, -0.5): the same text
  // the server's pages print.
  const stock = (x) => figure(x, 6);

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

  return { kept, unitPrice, quantity, stock, sendJson, showAlert, once: window.Frame.once };
})();
