#include "pos/stock_rule.hpp"

#include <algorithm>

#include "core/model/stock.hpp"

namespace pos {

namespace {

// The basis of a product and, for a recipe, its lines in reading order.
struct Basis {
  StockBasis kind = StockBasis::none;
  std::vector<model::ProductIngredient> recipe;
};

Basis basis_of(db::Session& s, const model::Product& product) {
  const std::string type = product.product_type.value_or("");
  if (type == "each") return {StockBasis::own, {}};
  if (type != "kit") return {StockBasis::none, {}};
  auto lines = model::recipe_lines(s, product.id);
  if (lines.empty()) return {StockBasis::own, {}};
  // Recipe order fixes which shortage is reported first and the order of the list.
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return {StockBasis::recipe, std::move(lines)};
}

double current_stock(db::Session& s, long long product_id) {
  return s.scalar("SELECT COALESCE(stock_quantity, 0) FROM product WHERE id = ?", {product_id}).as_double();
}

// Takes `amount` of one row when its stock holds that much; otherwise reports
// the row's shortage as it stands now.
std::optional<Shortage> take(db::Session& s, long long product_id, const std::string& name, double amount,
                             bool checked) {
  if (!checked) {
    model::adjust_stock(s, product_id, -amount);
    return std::nullopt;
  }
  if (model::take_stock_checked(s, product_id, amount)) return std::nullopt;
  return Shortage{name, amount, current_stock(s, product_id)};
}

const char* const kCannotPrepare = "عذراً، لا يمكن إعداد ";
const char* const kMissingIngredients = " لعدم توفر المكونات الكافية";

std::string figures_entry(const Shortage& shortage) {
  return shortage.name + " (متوفر: " + db::float_text(shortage.available) +
         ", مطلوب: " + db::float_text(shortage.required) + ")";
}

}  // namespace

StockCheck find_stock_shortage(db::Session& s, const model::Product& product, double quantity, ShortageMode mode) {
  Basis basis = basis_of(s, product);
  StockCheck out{basis.kind, {}};
  if (basis.kind == StockBasis::own) {
    if (product.stock() < quantity) out.shortages.push_back({product.name, quantity, product.stock()});
  } else if (basis.kind == StockBasis::recipe) {
    for (const auto& line : basis.recipe) {
      auto ingredient = model::find_product(s, line.ingredient_id);
      if (!ingredient) continue;
      double required = line.quantity * quantity;
      if (ingredient->stock() < required) {
        out.shortages.push_back({ingredient->name, required, ingredient->stock()});
        if (mode == ShortageMode::first) break;
      }
    }
  }
  return out;
}

StockMove adjust_stock_by_recipe(db::Session& s, const model::Product& product, double quantity, bool checked) {
  Basis basis = basis_of(s, product);
  StockMove out{basis.kind, std::nullopt};
  // Only takes are tested; putting back never falls short.
  const bool test = checked && quantity < 0;
  if (basis.kind == StockBasis::own) {
    if (quantity < 0) {
      out.shortage = take(s, product.id, product.name, -quantity, test);
    } else {
      model::adjust_stock(s, product.id, quantity);
    }
  } else if (basis.kind == StockBasis::recipe) {
    for (const auto& line : basis.recipe) {
      auto ingredient = model::find_product(s, line.ingredient_id);
      if (!ingredient) continue;
      double amount = line.quantity * quantity;
      if (amount < 0) {
        out.shortage = take(s, ingredient->id, ingredient->name, -amount, test);
        if (out.shortage) break;
      } else {
        model::adjust_stock(s, ingredient->id, amount);
      }
    }
  }
  return out;
}

std::optional<model::Product> find_product_by_name(db::Session& s, std::string_view name) {
  return model::find_product_by_name(s, name);
}

std::string own_stock_message(std::string_view name, double stock) {
  return "عذراً، الكمية المتوفرة من " + std::string(name) + " هي " + db::float_text(stock) + " فقط";
}

std::string short_kit_message(std::string_view kit) { return kCannotPrepare + std::string(kit) + kMissingIngredients; }

std::string short_ingredient_message(std::string_view kit, std::string_view ingredient) {
  return short_kit_message(kit) + ": " + std::string(ingredient);
}

std::string short_ingredient_figures_message(std::string_view kit, const Shortage& shortage) {
  return short_kit_message(kit) + ": " + figures_entry(shortage);
}

std::string short_ingredients_list_message(std::string_view kit, const std::vector<Shortage>& shortages) {
  std::string out = short_kit_message(kit) + ": ";
  for (std::size_t i = 0; i < shortages.size(); ++i) {
    if (i) out += "، ";
    out += figures_entry(shortages[i]);
  }
  return out;
}

std::string unknown_type_message(const std::optional<std::string>& product_type) {
  return "نوع المنتج غير معروف: " + product_type.value_or("None");
}

}  // namespace pos
