// Shared by every page: JSON calls whose failures read clearly, one run at a
// time for whatever writes, forms the browser posts only once, and tables
// that scroll sideways with their row actions pinned, never over part of a cell.
window.Frame = (function () {
  // What a page says of a server too busy to take a request (503, 429): to try
  // again, which keeps what the page holds; never to reload it. Null for
  // another status.
  const BUSY = 'النظام مشغول الآن، يرجى المحاولة مرة أخرى بعد لحظات';
  const busyWords = (status) => (status === 503 || status === 429 ? BUSY : null);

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
      let error = busyWords(res.status) || 'ردّ الخادم بصفحة بدل البيانات المطلوبة (' + res.status + ')؛ أعد تحميل الصفحة وحاول مجددًا';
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
  // the page shows it (app.css). Its row actions stay pinned at the box's end
  // edge, and the box comes to rest only with a column's edge against them
  // (app.css, given their width here). It opens at its start, and the start is
  // such a resting place too: the columns shown there are widened by the sliver
  // that the actions would leave of the next column, which then hides whole
  // beneath them; a part of it wider than half the room is no sliver (a long
  // name on a desktop): the column keeps that part, its text breaking where it
  // must, rather than leave the start mostly blank. A column wider than the
  // room beside the actions could never be seen whole: it takes that room.
  // Refitted whenever the box's width changes (a box first shown, a phone
  // turned), not when only its height does (a phone's address bar).
  const fittedWidth = new WeakMap();

  // A cell's start and end edges, in pixels from the table's start edge.
  function spanOf(cell, table, rtl) {
    const r = cell.getBoundingClientRect();
    const t = table.getBoundingClientRect();
    return rtl ? { start: t.right - r.right, end: t.right - r.left, width: r.width }
      : { start: r.left - t.left, end: r.right - t.left, width: r.width };
  }

  function fitScrollingTable(box) {
    const width = box.clientWidth;
    if (!width || fittedWidth.get(box) === width) return;
    fittedWidth.set(box, width);
    const table = box.querySelector('table');
    const heads = table ? [...table.querySelectorAll('thead tr:first-child > th')] : [];
    heads.forEach((th) => { th.style.width = ''; th.style.minWidth = ''; });
    box.querySelectorAll('.fits-room').forEach((cell) => cell.classList.remove('fits-room'));
    const actions = box.querySelector('tbody .row-actions');
    const scrolls = () => box.scrollWidth > width + 1;
    if (actions && scrolls()) {
      const pinned = actions.getBoundingClientRect().width;
      box.style.setProperty('--row-actions-width', pinned + 'px');
      const rtl = getComputedStyle(box).direction === 'rtl';
      const room = width - pinned; // where the actions begin, seen from the start
      const columns = heads.filter((th) => !th.classList.contains('row-actions') && th.getClientRects().length > 0);
      const spans = () => columns.map((th) => spanOf(th, table, rtl));
      // A column made exactly `px` wide, its text breaking where it must. A
      // width alone is only a wish in a table squeezed to its content: the
      // column would fall to a letter or two once its text may break anywhere.
      const breakInto = (th, px) => {
        th.style.width = th.style.minWidth = px + 'px';
        const index = heads.indexOf(th);
        for (const row of table.rows) {
          if (row.cells.length === heads.length) row.cells[index].classList.add('fits-room');
        }
      };
      spans().forEach((span, i) => { if (span.width > room + 0.5) breakInto(columns[i], room); });
      // Twice at most: the widths a table gives its columns are rounded.
      for (let pass = 0; pass < 2 && scrolls(); pass++) {
        const now = spans();
        const cut = now.findIndex((s) => s.start < room - 0.5 && s.end > room + 0.5);
        if (cut <= 0) break;
        const shown = room - now[cut].start;
        if (shown > room / 2) {
          breakInto(columns[cut], shown);
          continue;
        }
        columns.slice(0, cut).forEach((th, i) => { th.style.minWidth = (now[i].width + shown / cut) + 'px'; });
      }
    }
    box.classList.toggle('scrolls', scrolls());
    box.classList.toggle('scrolls-pinned', scrolls() && Boolean(actions));
    box.scrollLeft = 0;
  }

  const observer = new ResizeObserver((entries) => entries.forEach((entry) => fitScrollingTable(entry.target)));
  document.addEventListener('DOMContentLoaded', () => {
    document.querySelectorAll('.table-responsive').forEach((box) => observer.observe(box));
  });

  return { json, once, busyWords };
})();
