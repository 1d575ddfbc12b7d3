// Products page: an ingredient takes no recipe lines, so its form hides them.
(function () {
  const recipeBox = document.getElementById('products-recipe');
  const recipe = window.Catalogue.RecipeEditor(recipeBox);
  // A refused post comes back with the recipe lines as they were typed.
  let typed = [];
  try { typed = JSON.parse(recipeBox.dataset.lines || '[]'); } catch (e) { typed = []; }
  for (const line of typed) recipe.addLine(line.id || undefined, line.quantity);
  const ingredientBox = document.getElementById('p-ingredient');
  const sync = () => recipe.setActive(!ingredientBox.checked);
  ingredientBox.addEventListener('change', sync);
  sync();
})();

// The refusal of a post stands above the form: bring it into view.
(function () {
  const refusal = document.getElementById('products-refusal');
  if (refusal) refusal.scrollIntoView({ block: 'center' });
})();
