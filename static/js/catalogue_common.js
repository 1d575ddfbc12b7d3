// Shared by the catalogue pages: calling the catalogue routes, showing their
// answers, and the recipe editor whose lines post as ingredients[] / quantities[].
window.Catalogue = (function () {
  // Form fields as a urlencoded body; `dropEmpty` names fields that mean
  // "use the default" when left blank, so they are not sent at all.
  function formBody(form, dropEmpty = []) {
    const body = new URLSearchParams();
    for (const [name, value] of new FormData(form)) {
      if (dropEmpty.includes(name) && String(value).trim() === '') continue;
      body.append(name, value);
    }
    return body;
  }

  // Refusals begin with the English words the routes' callers rely on; the
  // reason after them names the field by its label, in Arabic already.
  const ROUTE_WORDS = [
    ['Error adding product', 'تعذرت إضافة المنتج'],
    ['Error updating ingredient', 'تعذر تعديل المكون'],
    ['Error updating category', 'تعذر تعديل الفئة'],
    ['Error adding ingredient', 'تعذرت إضافة المكون'],
    ['Missing required fields', 'يجب تعبئة الحقول المطلوبة'],
    ['Invalid numeric values', 'القيم الرقمية غير صالحة'],
    ['Product code already exists', 'الكود مستخدم لمنتج آخر'],
    ['Category with this name already exists', 'توجد فئة بهذا الاسم'],
  ];
  function inArabic(message) {
    for (const [english, arabic] of ROUTE_WORDS) {
      if (message.startsWith(english)) return arabic + message.slice(english.length);
    }
    return message;
  }

  // The routes answer JSON ({success, message} or {error}), plain text, or a
  // redirect to a page. A redirect to the sign-in or error page is a failure.
  async function call(url, method = 'GET', body = undefined) {
    let res;
    try {
      res = await fetch(url, { method, body, credentials: 'same-origin' });
    } catch (e) {
      return { ok: false, status: 0, data: null, message: 'تعذر الاتصال بالخادم' };
    }
    const landed = new URL(res.url, location.href).pathname;
    const text = await res.text();
    let data = null;
    if ((res.headers.get('content-type') || '').includes('json')) {
      try { data = JSON.parse(text); } catch (e) { data = null; }
    }
    const badLanding = res.redirected && (landed === '/login' || landed === '/system-error');
    const ok = res.ok && !badLanding && !(data && data.success === false);
    let message = '';
    if (data) message = data.message || data.error || '';
    else if (!res.ok) message = window.Frame.busyWords(res.status) || text;
    else if (badLanding) message = landed === '/login' ? 'انتهت الجلسة، سجّل الدخول مجددًا' : 'حدث خطأ في النظام. يرجى المحاولة مرة أخرى.';
    return { ok, status: res.status, data, message: ok ? message : inArabic(message) };
  }

  function show(box, message, kind) {
    box.innerHTML = '';
    if (!message) return;
    const div = document.createElement('div');
    div.className = 'alert alert-' + kind;
    div.setAttribute('role', 'alert');
    div.textContent = message;
    box.appendChild(div);
  }

  // Where a refusal of `control` is shown: inside its form (a dialog's form
  // keeps it in the dialog), or at the head of its card; brought into view.
  function refuse(control, message) {
    const form = control.closest('form');
    const holder = form || control.closest('.card-body') || document.body;
    let box = holder.querySelector(':scope > .form-alert');
    if (!box) {
      box = document.createElement('div');
      box.className = 'form-alert col-12';
      box.setAttribute('aria-live', 'polite');
      if (form) holder.appendChild(box);
      else holder.prepend(box);
    }
    show(box, message || 'حدث خطأ', 'danger');
    box.scrollIntoView({ block: 'nearest' });
  }

  function clearRefusal(form) {
    const box = form.querySelector(':scope > .form-alert');
    if (box) box.innerHTML = '';
  }

  // A message shown by the page after the reload that follows a change.
  function reloadWith(message) {
    if (message) sessionStorage.setItem('catalogue-message', message);
    location.reload();
  }

  function showPending(box) {
    const message = sessionStorage.getItem('catalogue-message');
    if (!message) return;
    sessionStorage.removeItem('catalogue-message');
    show(box, message, 'success');
  }

  // container holds .recipe-lines, a .add-line button and a <template class="recipe-line">.
  function RecipeEditor(container) {
    const lines = container.querySelector('.recipe-lines');
    const template = container.querySelector('template.recipe-line');

    // `label` names a component the choices lack (a recipe may use a product that
    // is not an ingredient): the line keeps it, so saving posts the recipe as shown.
    function addLine(ingredientId, quantity, label) {
      const row = template.content.firstElementChild.cloneNode(true);
      if (ingredientId !== undefined) {
        const select = row.querySelector('select');
        const value = String(ingredientId);
        if (![...select.options].some((o) => o.value === value)) {
          const option = document.createElement('option');
          option.value = value;
          option.textContent = label || value;
          select.appendChild(option);
        }
        select.value = value;
      }
      if (quantity !== undefined) row.querySelector('input').value = quantity;
      row.querySelector('.remove-line').addEventListener('click', () => row.remove());
      lines.appendChild(row);
      return row;
    }

    container.querySelector('.add-line').addEventListener('click', () => addLine());
    return {
      addLine,
      clear() { lines.innerHTML = ''; },
      // Hidden lines are disabled so the form does not post them.
      setActive(active) {
        container.hidden = !active;
        container.querySelectorAll('.recipe-lines select, .recipe-lines input').forEach((el) => { el.disabled = !active; });
      },
    };
  }

  return { formBody, call, show, refuse, clearRefusal, reloadWith, showPending, RecipeEditor };
})();
