#include "catalogue/recipe.hpp"

#include "catalogue/input.hpp"

namespace pos::catalogue {

int add_posted_recipe(db::Session& db, long long product_id, const http::MultiMap& form) {
  int added = 0;
  for (const auto& [ingredient, quantity] : pair_fields(form.all("ingredients[]"), form.all("quantities[]"))) {
    model::insert_recipe_line(db, product_id, parse_whole_number(ingredient), parse_figure(quantity, Figure::quantity));
    ++added;
  }
  return added;
}

}  // namespace pos::catalogue
