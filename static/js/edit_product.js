// Product edit page: prices always, the recipe for a composite product. The
// current recipe comes from the product details route.
(function () {
  const { formBody, call, show, refuse, clearRefusal, RecipeEditor } = window.Catalogue;
  const main = document.getElementById('edit-product');
  const productId = main.dataset.productId;
  const alertBox = document.getElementById('edit-alert');
  const form = document.getElementById('update-form');
  const recipeBox = document.getElementById('edit-recipe');
  const recipe = recipeBox ? RecipeEditor(recipeBox) : null;

  const saveButton = form.querySelector('button[type=submit]');

  // Saving replaces the whole recipe, so the form stays closed until the stored
  // recipe is on the page: an unloaded recipe would post as an empty one.
  async function loadRecipe() {
    saveButton.disabled = true;
    const result = await call('/products-management/product/' + productId);
    if (!result.ok || !result.data) { show(alertBox, result.message || 'تعذر تحميل الوصفة', 'danger'); return; }
    recipe.clear();
    for (const line of result.data.ingredients) {
      recipe.addLine(line.id, line.quantity, line.unit ? `${line.name} (${line.unit})` : line.name);
    }
    saveButton.disabled = false;
  }
  if (recipe) loadRecipe();

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (saveButton.disabled) return;
    saveButton.disabled = true;
    const result = await call('/products-management/product/update/' + productId, 'POST', formBody(form));
    saveButton.disabled = false;
    if (!result.ok) { refuse(saveButton, result.message); return; }
    clearRefusal(form);
    show(alertBox, result.message || 'تم الحفظ', 'success');
    if (recipe) loadRecipe();
  });
})();
