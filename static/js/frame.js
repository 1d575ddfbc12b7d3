// Shared by every page: JSON calls whose failures read clearly, one run at a
// time for whatever writes, and forms the browser posts only once.
window.Frame = (function () {
  // `options` as for fetch; a plain object in `json` goes as a JSON body.
  // An answer that is not JSON (an error page, the sign-in page after a
  // redirect) is a failure with a message, never a parse error.
  async function json(url, options = {}) {
    const init = Object.assign({ credentials: 'same-origin' }, options);
    if (options.json !== undefined) {
      init.headers = Object.assign({ 'Content-Type': 'application/json' }, options.headers);
      init.body = JSON.stringify(options.json);
      delete init.json;
    }
    let res;
    try {
      res = await fetch(url, init);
    } catch (e) {
      return { ok: false, status: 0, data: { error: 'تعذر الاتصال بالخادم' } };
    }
    let data;
    try {
      data = JSON.parse(await res.text());
    } catch (e) {
      data = undefined;
    }
    if (data === null || typeof data !== 'object') {
      const landed = new URL(res.url || url, location.href).pathname;
      let error = 'ردّ الخادم بصفحة بدل البيانات المطلوبة (' + res.status + ')؛ أعد تحميل الصفحة وحاول مجددًا';
      if (res.redirected && landed === '/login') error = 'انتهت الجلسة، سجّل الدخول مجددًا';
      return { ok: false, status: res.status, data: { error } };
    }
    return { ok: res.ok && data.success !== false, status: res.status, data };
  }

  // Runs `work` once at a time for `control` (a button or a form): clicks and
  // submits while it runs are ignored. When the work answers true (done, the
  // page moves on) the control stays disabled.
  function once(control, work) {
    let running = false;
    const buttons = () => (control.tagName === 'FORM'
      ? [...control.querySelectorAll('button[type=submit], button:not([type]), input[type=submit]')]
      : [control]);
    return async function (event) {
      if (event) event.preventDefault();
      if (running) return;
      running = true;
      const disabled = buttons();
      disabled.forEach((b) => { b.disabled = true; });
      let done = false;
      try { done = await work(event); } finally {
        if (!done) {
          running = false;
          disabled.forEach((b) => { b.disabled = false; });
        }
      }
    };
  }

  // A form the browser posts itself (no script took the submit): a second
  // submit while the page loads the answer is dropped.
  const sending = new WeakSet();
  const submitters = (form) => form.querySelectorAll('button, input[type=submit]');
  document.addEventListener('submit', (event) => {
    const form = event.target;
    if (event.defaultPrevented || form.method !== 'post') return;
    if (sending.has(form)) { event.preventDefault(); return; }
    sending.add(form);
    // After the browser took the form's values: a disabled submitter would not post its own.
    setTimeout(() => submitters(form).forEach((b) => { b.disabled = true; }));
  });
  // Back to a page the browser kept: its forms work again.
  window.addEventListener('pageshow', (event) => {
    if (!event.persisted) return;
    document.querySelectorAll('form').forEach((form) => {
      if (!sending.delete(form)) return;
      submitters(form).forEach((b) => { b.disabled = false; });
    });
  });

  // A table wider than its box scrolls inside it; the box is marked so that
  // the page shows it (app.css), on load and whenever the width changes.
  // Its pinned row actions' width lets the box rest with a whole column
  // beside them.
  function markScrollingTables() {
    document.querySelectorAll('.table-responsive').forEach((box) => {
      const scrolls = box.scrollWidth > box.clientWidth + 1;
      const actions = box.querySelector('tbody .row-actions');
      const wasPinned = box.classList.contains('scrolls-pinned');
      box.classList.toggle('scrolls', scrolls);
      box.classList.toggle('scrolls-pinned', scrolls && Boolean(actions));
      if (!scrolls || !actions) return;
      box.style.setProperty('--row-actions-width', actions.offsetWidth + 'px');
      // A scroll asks the box to come to rest on a column's edge from the start.
      // Once only: each such scroll snaps a column further, and phones fire
      // resize whenever their address bar comes and goes.
      if (!wasPinned) box.scrollBy({ left: getComputedStyle(box).direction === 'rtl' ? -1 : 1 });
    });
  }
  document.addEventListener('DOMContentLoaded', markScrollingTables);
  window.addEventListener('resize', markScrollingTables);

  return { json, once };
})();
