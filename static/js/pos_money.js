// What the selling pages share: money worked out as the server works it out,
// element building, messages, and one way of talking to the server's JSON routes.
window.PosMoney = (function () {
  // Neumaier's compensated sum, in the order given, as the server adds a receipt.
  function sum(values) {
    let s = 0;
    let c = 0;
    for (const x of values) {
      const t = s + x;
      c += Math.abs(s) >= Math.abs(x) ? (s - t) + x : (x - t) + s;
      s = t;
    }
    return s + c;
  }

  // Two decimals of the exact binary value, as the server rounds and prints
  // them: an exact tie (an odd multiple of 1/8, such as 10.125) goes to the
  // even hundredth.
  function roundMoney(value) {
    const x = Number(value);
    if (!Number.isFinite(x)) return x;
    if (Number.isInteger(x * 8) && !Number.isInteger(x * 4)) {
      const cents = Math.floor(x * 100);
      return (cents % 2 === 0 ? cents : cents + 1) / 100;
    }
    return Number(x.toFixed(2));
  }

  const money = (value) => roundMoney(value).toFixed(2);

  // { ok, data }: ok when the answer is a success without an `error`.
  async function call(url, method, body) {
    try {
      const res = await fetch(url, {
        method,
        headers: body !== undefined ? { 'Content-Type': 'application/json' } : {},
        body: body !== undefined ? JSON.stringify(body) : undefined,
        credentials: 'same-origin',
      });
      let data;
      try { data = await res.json(); } catch (e) { data = { error: 'تعذر الاتصال بالخادم (' + res.status + ')' }; }
      return { ok: res.ok && !(data && data.error), data: data || {} };
    } catch (e) {
      return { ok: false, data: { error: 'تعذر الاتصال بالخادم' } };
    }
  }

  // Builds an element; children given as strings go in as text, never as markup.
  function el(tag, props, ...children) {
    const node = Object.assign(document.createElement(tag), props);
    node.append(...children);
    return node;
  }

  function button(className, text, onClick, disabled, label) {
    const b = el('button', { type: 'button', className, disabled: Boolean(disabled) }, text);
    if (label) b.setAttribute('aria-label', label);
    b.addEventListener('click', onClick);
    return b;
  }

  // Puts one alert in `box`, or empties it for no message.
  function showIn(box, message, kind) {
    box.dataset.kind = message ? kind : '';
    box.replaceChildren(...(message ? [el('div', { className: 'alert py-2 mb-2 alert-' + kind }, message)] : []));
  }

  return { sum, roundMoney, money, call, el, button, showIn };
})();
