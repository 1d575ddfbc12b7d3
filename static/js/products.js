// Products page: an ingredient takes no recipe lines, so its form hides them.
(function () {
  const recipe = window.Catalogue.RecipeEditor(document.getElementById('products-recipe'));
  const ingredientBox = document.getElementById('p-ingredient');
  const sync = () => recipe.setActive(!ingredientBox.checked);
  ingredientBox.addEventListener('change', sync);
  sync();
})();
