#pragma once
#include "core/model/catalogue.hpp"
#include "platform/http/http.hpp"

namespace pos::catalogue {

// Adds the recipe lines a product form posts as parallel "ingredients[]" and
// "quantities[]" fields. Identifiers and quantities are converted here; a
// conversion failure, or an identifier that names no product, throws, and the
// caller rolls the whole product back.
// Returns the number of lines added.
int add_posted_recipe(db::Session& db, long long product_id, const http::MultiMap& form);

}  // namespace pos::catalogue
