// Catalogue hub: every form and button here calls one catalogue route and
// reloads the page to show the lists as the server now holds them.
(function () {
  const { formBody, call, show, refuse, clearRefusal, reloadWith, showPending, RecipeEditor } = window.Catalogue;
  const main = document.getElementById('catalogue');
  const alertBox = document.getElementById('catalogue-alert');

  // Controls the user's flags do not allow are hidden; the server refuses them anyway.
  const canProducts = main.dataset.manageProducts === '1';
  const allowed = {
    'needs-products': canProducts,
    'needs-suppliers': canProducts || main.dataset.manageSuppliers === '1',
    'needs-categories': canProducts || main.dataset.manageCategories === '1',
  };
  for (const [cls, ok] of Object.entries(allowed)) {
    if (!ok) document.querySelectorAll('.' + cls).forEach((el) => { el.hidden = true; });
  }

  showPending(alertBox);

  // A refusal is shown beside the control that asked: in its form or dialog,
  // or at the head of its card.
  async function submit(url, body, successMessage, form) {
    const result = await call(url, 'POST', body);
    if (result.ok) reloadWith(result.message || successMessage);
    else refuse(form, result.message);
    return result;
  }

  async function remove(url, what, btn) {
    if (!confirm('حذف ' + what + '؟')) return undefined;
    const result = await call(url, 'DELETE');
    if (result.ok) reloadWith(result.message || 'تم الحذف');
    else refuse(btn, result.message);
    return result;
  }

  // One run at a time per form or button (a double click adds one row); a
  // handler answering a successful result leaves it disabled for the reload.
  const guarded = (control, handler) => window.Frame.once(control, async () => {
    const result = await handler(control);
    return Boolean(result && result.ok);
  });

  function onSubmit(id, handler) {
    const form = document.getElementById(id);
    form.addEventListener('submit', guarded(form, handler));
    return form;
  }

  function onClick(selector, handler) {
    document.querySelectorAll(selector).forEach((btn) => btn.addEventListener('click', guarded(btn, handler)));
  }

  document.querySelectorAll('dialog .close-dialog').forEach((btn) =>
    btn.addEventListener('click', () => btn.closest('dialog').close()));

  // Suppliers
  onSubmit('supplier-form', (form) => submit('/products-management/supplier/add', formBody(form), undefined, form));
  onClick('.delete-supplier', (btn) =>
    remove('/products-management/supplier/delete/' + btn.dataset.id, btn.dataset.name, btn));

  // Categories
  onSubmit('category-form', (form) => submit('/products-management/category/add', formBody(form), undefined, form));
  onClick('.delete-category', (btn) =>
    remove('/products-management/category/delete/' + btn.dataset.id, btn.dataset.name, btn));
  const categoryDialog = document.getElementById('category-dialog');
  const categoryEdit = onSubmit('category-edit-form', (form) => {
    const body = formBody(form);
    body.delete('id');
    return submit('/products-management/category/edit/' + form.elements.id.value, body, 'تم تحديث الفئة', form);
  });
  onClick('.edit-category', async (btn) => {
    const result = await call('/products-management/category/' + btn.dataset.id);
    if (!result.ok || !result.data) { refuse(btn, result.message); return; }
    clearRefusal(categoryEdit);
    categoryEdit.elements.id.value = result.data.id;
    categoryEdit.elements.name.value = result.data.name;
    categoryEdit.elements.description.value = result.data.description ?? '';
    categoryDialog.showModal();
  });

  // Ingredients: the add form posts like a page form and is answered by a redirect.
  onSubmit('ingredient-form', (form) =>
    submit('/products-management/ingredient/add', formBody(form, ['initial_stock']), 'تمت إضافة المكون', form));
  onClick('.delete-ingredient', (btn) =>
    remove('/products-management/ingredient/delete/' + btn.dataset.id, btn.dataset.name, btn));
  const ingredientDialog = document.getElementById('ingredient-dialog');
  const ingredientEdit = onSubmit('ingredient-edit-form', (form) => {
    const body = formBody(form);
    body.delete('id');
    return submit('/products-management/ingredient/edit/' + form.elements.id.value, body, 'تم تحديث المكون', form);
  });
  onClick('.edit-ingredient', async (btn) => {
    const result = await call('/products-management/ingredient/' + btn.dataset.id);
    if (!result.ok || !result.data) { refuse(btn, result.message); return; }
    clearRefusal(ingredientEdit);
    ingredientEdit.elements.id.value = result.data.id;
    ingredientEdit.elements.code.value = result.data.code;
    ingredientEdit.elements.name.value = result.data.name;
    ingredientEdit.elements.unit.value = result.data.unit ?? '';
    ingredientEdit.elements.cost_price.value = btn.dataset.cost;
    ingredientDialog.showModal();
  });

  // Products: the recipe editor belongs to composite products.
  const productForm = document.getElementById('product-form');
  const recipe = RecipeEditor(document.getElementById('product-recipe'));
  const typeSelect = document.getElementById('product-type');
  const unitInput = document.getElementById('product-unit');
  function syncType() {
    const kit = typeSelect.value === 'kit';
    recipe.setActive(kit);
    unitInput.placeholder = kit ? 'Kit' : 'Each';
  }
  typeSelect.addEventListener('change', syncType);
  syncType();
  onSubmit('product-form', (form) =>
    submit('/products-management/product/add', formBody(form, ['unit', 'stock_quantity']), 'تمت إضافة المنتج', form));
  onClick('.delete-product', (btn) =>
    remove('/products-management/product/delete/' + btn.dataset.id, btn.dataset.name, btn));

  const recipeDialog = document.getElementById('recipe-dialog');
  onClick('.show-recipe', async (btn) => {
    const result = await call('/products-management/product/' + btn.dataset.id);
    if (!result.ok || !result.data) { refuse(btn, result.message); return; }
    document.getElementById('recipe-dialog-title').textContent = result.data.name;
    const list = document.getElementById('recipe-dialog-lines');
    list.innerHTML = '';
    for (const line of result.data.ingredients) {
      const li = document.createElement('li');
      li.textContent = `${line.name} (${line.code}): ${line.quantity} ${line.unit ?? ''}`;
      list.appendChild(li);
    }
    if (!result.data.ingredients.length) list.innerHTML = '<li class="text-muted">لا توجد مكونات</li>';
    recipeDialog.showModal();
  });

  // Preparation methods
  onSubmit('preparation-form', (form) => submit('/products-management/preparation/add', formBody(form), undefined, form));
  onClick('.delete-preparation', (btn) =>
    remove('/products-management/preparation/delete/' + btn.dataset.id, 'طريقة التحضير', btn));
  const preparationDialog = document.getElementById('preparation-dialog');
  const preparationEdit = onSubmit('preparation-edit-form', (form) => {
    const body = formBody(form);
    body.delete('id');
    return submit('/products-management/preparation/edit/' + form.elements.id.value, body, undefined, form);
  });
  onClick('.edit-preparation', async (btn) => {
    const result = await call('/products-management/preparation/' + btn.dataset.id);
    if (!result.ok || !result.data) { refuse(btn, result.message); return; }
    clearRefusal(preparationEdit);
    const f = preparationEdit.elements;
    f.id.value = result.data.id;
    f.product_id.value = String(result.data.product_id);
    f.prep_time.value = result.data.prep_time;
    f.preparation_method.value = result.data.preparation_method;
    f.notes.value = result.data.notes;
    preparationDialog.showModal();
  });

  // Spreadsheet imports: the answer and its per-row warnings stay on the page
  // (a reload would lose them); the lists above show the import after a reload.
  function showImport(box, result) {
    show(box, result.message || (result.ok ? 'تم الاستيراد' : 'حدث خطأ'), result.ok ? 'success' : 'danger');
    const warnings = (result.data && Array.isArray(result.data.warnings)) ? result.data.warnings : [];
    if (warnings.length) {
      const div = document.createElement('div');
      div.className = 'alert alert-warning small';
      const list = document.createElement('ul');
      list.className = 'import-warnings mb-0';
      for (const warning of warnings) {
        const li = document.createElement('li');
        li.textContent = warning;
        list.appendChild(li);
      }
      div.appendChild(list);
      box.appendChild(div);
    }
    if (result.ok) {
      const reload = document.createElement('button');
      reload.type = 'button';
      reload.className = 'btn btn-sm btn-link p-0';
      reload.textContent = 'تحديث الصفحة لعرض القوائم';
      reload.addEventListener('click', () => location.reload());
      box.appendChild(reload);
    }
  }

  document.querySelectorAll('.import-form').forEach((form) => {
    const box = form.closest('.sheet-block').querySelector('.import-result');
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const button = form.querySelector('button[type=submit]');
      button.disabled = true;
      show(box, 'جارٍ الاستيراد…', 'info');
      const result = await call(form.dataset.url, 'POST', new FormData(form));
      button.disabled = false;
      showImport(box, result);
    });
  });

  // Recipe search
  const resultBox = document.getElementById('recipe-result');
  onSubmit('recipe-search-form', async (form) => {
    const term = form.elements.term.value;
    const result = await call('/search_recipe/' + encodeURIComponent(term));
    if (!result.ok || !result.data) { show(resultBox, result.message, 'warning'); return; }
    resultBox.innerHTML = '';
    const title = document.createElement('h3');
    title.className = 'h6';
    title.textContent = result.data.name;
    const steps = document.createElement('ol');
    steps.id = 'recipe-steps';
    for (const step of result.data.preparation_steps) {
      const li = document.createElement('li');
      li.textContent = step;
      steps.appendChild(li);
    }
    resultBox.append(title, steps);
  });
})();
