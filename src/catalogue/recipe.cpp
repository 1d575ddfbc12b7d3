#include "catalogue/recipe.hpp"

#include "catalogue/input.hpp"
#include "shared/text_fields.hpp"

namespace pos::catalogue {

int add_posted_recipe(db::Session& db, long long product_id, const http::MultiMap& form) {
  int added = 0;
  for (const auto& [ingredient, quantity] : pair_fields(form.all("ingredients[]"), form.all("quantities[]"))) {
    const long long ingredient_id = parse_whole_number(ingredient);
    // A line of zero or less would make every sale of the product fail.
    const double per_unit = posted_figure(quantity, fields::recipe_quantity, Figure::per_unit);
    // Refused here rather than by the foreign key, whose words name the database.
    if (!model::find_product(db, ingredient_id))
      throw FieldRefusal(std::string(fields::recipe_ingredient.label) + ": لا يوجد منتج بالرقم " +
                         std::to_string(ingredient_id));
    model::insert_recipe_line(db, product_id, ingredient_id, per_unit);
    ++added;
  }
  return added;
}

}  // namespace pos::catalogue
