/*
 * Applies the stock rule in two ways: adjust_stock_by_recipe moves rows one at a time in the
 * caller's transaction, while judge_sale tests a whole sale in memory against recipes and stock
 * rows read beforehand, and take_stock_of_sale then writes the resulting per-row totals in one
 * statement. basis_of and judge_sale classify products alike: "each" and a "kit" without recipe
 * lines use their own row, a "kit" with lines uses its ingredients, other types move nothing.
 * find_stock_shortage and kit_units_available answer stock questions with the same judgement, and
 * the message builders word the refusals.
 */
#include "pos/stock_rule.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "core/model/stock.hpp"
#include "platform/util/cents.hpp"

namespace pos {

namespace {

// The basis of a product and, for a recipe, its lines in reading order.
struct Basis {
  StockBasis kind = StockBasis::none;
  std::vector<model::ProductIngredient> recipe;
};

Basis basis_of(db::Session& s, const model::Product& product) {
  // A missing type reads as "" and so falls to StockBasis::none.
  const std::string type = product.product_type.value_or("");
  if (type == "each") return {StockBasis::own, {}};
  if (type != "kit") return {StockBasis::none, {}};
  auto lines = model::recipe_lines(s, product.id);
  if (lines.empty()) return {StockBasis::own, {}};
  // Recipe order fixes which shortage is reported first and the order of the list.
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return {StockBasis::recipe, std::move(lines)};
}

// What one recipe line takes of its ingredient for `quantity` units, on the stock's decimals.
double recipe_take(double per_unit, double quantity) { return round_stock(per_unit * quantity); }

double current_stock(db::Session& s, long long product_id) {
  // A product whose stock is NULL reads as 0 here.
  return s.scalar("SELECT COALESCE(stock_quantity, 0) FROM product WHERE id = ?", {product_id}).as_double();
}

// Takes `amount` of one row when its stock holds that much; otherwise reports
// the row's shortage as it stands now.
std::optional<Shortage> take(db::Session& s, long long product_id, const std::string& name, double amount,
                             bool checked) {
  // Unchecked takes just lower the stock, which may go below zero.
  if (!checked) {
    model::adjust_stock(s, product_id, -amount);
    return std::nullopt;
  }
  if (model::take_stock_checked(s, product_id, amount)) return std::nullopt;
  // The available figure is read after the failed take, so it is the stock as it stands in the
  // transaction now.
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
  // A single-line sale, so `judged.bases` gets exactly one entry: every branch of judge_sale
  // pushes a basis before it can return early.
  const std::vector<SaleLine> line{SaleLine{&product, quantity}};
  // An "each" product is judged on the row the caller read; a kit reads its recipe and stocks.
  SaleJudgement judged = product.product_type.value_or("") == "each"
                             ? judge_sale(line, model::SaleStock{{}, {{product.id, product.name, product.stock()}}}, mode)
                             : judge_sale(s, line, mode);
  StockCheck out{judged.bases.front(), {}, std::move(judged.refusal)};
  for (auto& shortage : judged.shortages) out.shortages.push_back(std::move(shortage.shortage));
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
      // With a recipe line of 0.5 and quantity -2, amount is -1.0 and 1.0 is taken from the
      // ingredient; ingredients no longer found are skipped.
      double amount = recipe_take(line.quantity, quantity);
      if (amount < 0) {
        out.shortage = take(s, ingredient->id, ingredient->name, -amount, test);
        // The first short ingredient stops the loop; earlier ingredients stay taken in the
        // transaction.
        if (out.shortage) break;
      } else {
        model::adjust_stock(s, ingredient->id, amount);
      }
    }
  }
  return out;
}

SaleJudgement judge_sale(const std::vector<SaleLine>& lines, const model::SaleStock& stock, ShortageMode mode) {
  std::map<long long, std::vector<const model::ProductIngredient*>> recipes;
  for (const auto& r : stock.recipes) recipes[r.product_id].push_back(&r);
  std::map<long long, const model::StockRow*> rows;
  for (const auto& row : stock.rows) rows[row.id] = &row;

  struct Take {
    std::size_t line;
    StockBasis basis;
    long long row;
    double amount;
  };
  SaleJudgement out;
  std::vector<Take> takes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const model::Product& product = *lines[i].product;
    const std::string type = product.product_type.value_or("");
    auto recipe = recipes.find(product.id);
    // A kit with no loaded recipe lines falls back to its own row, matching basis_of.
    if (type == "each" || (type == "kit" && recipe == recipes.end())) {
      out.bases.push_back(StockBasis::own);
      takes.push_back({i, StockBasis::own, product.id, lines[i].quantity});
    } else if (type == "kit") {
      out.bases.push_back(StockBasis::recipe);
      for (const auto* r : recipe->second) {
        // `!(q > 0)` catches zero, negatives and NaN; the refusal returns at once with no
        // shortages and no takes.
        if (!(r->quantity > 0)) {
          auto ingredient = rows.find(r->ingredient_id);
          // An ingredient without a stock row gives an empty name, which bad_recipe_message leaves
          // out.
          out.refusal = bad_recipe_message(product.name, ingredient == rows.end() ? "" : ingredient->second->name);
          return out;
        }
        takes.push_back({i, StockBasis::recipe, r->ingredient_id, recipe_take(r->quantity, lines[i].quantity)});
      }
    } else {
      out.bases.push_back(StockBasis::none);
    }
  }

  // Running totals stay on the stock's decimals, as the stock does.
  std::map<long long, double> taken;
  for (const auto& t : takes) {
    auto row = rows.find(t.row);
    // A missing ingredient row is skipped, but a missing own row means the product itself is gone
    // and throws.
    if (row == rows.end()) {
      if (t.basis == StockBasis::recipe) continue;  // an ingredient that is gone
      throw std::runtime_error("Product " + lines[t.line].product->name + " no longer exists");
    }
    const double before = taken[t.row];
    const double running = round_stock(before + t.amount);
    const double stock = row->second->stock;
    // Example: stock 3, two takes of 2 on one row: the first runs to 2 and passes; the second runs
    // to 4 and is short with required 2 and available 3 - 2 = 1. A stock equal to the running
    // total passes, and a take of 0 against a stock of -1 is short.
    if (stock < running) {
      out.shortages.push_back(SaleShortage{t.line, lines[t.line].product->name, t.basis,
                                           Shortage{row->second->name, t.amount, round_stock(stock - before)}});
      if (mode == ShortageMode::first) break;
      // A short take adds nothing to `taken`, so in mode all later takes are tested as if it were
      // absent.
      continue;
    }
    taken[t.row] = running;
  }
  if (out.shortages.empty())
    for (const auto& [id, amount] : taken) out.takes.push_back({id, amount, amount});
  return out;
}

SaleJudgement judge_sale(db::Session& s, const std::vector<SaleLine>& lines, ShortageMode mode) {
  std::vector<long long> kits;
  std::vector<long long> own;  // a kit without recipe lines takes its own stock
  for (const auto& line : lines) {
    // A kit's id goes into both lists: its recipe lines are needed, and its own row too in case it
    // has none.
    if (line.product->is_kit()) kits.push_back(line.product->id);
    const std::string type = line.product->product_type.value_or("");
    if (type == "each" || type == "kit") own.push_back(line.product->id);
  }
  return judge_sale(lines, model::sale_stock(s, kits, own), mode);
}

long long kit_units_available(const std::vector<model::ProductIngredient>& recipe,
                              const std::map<long long, model::StockRow>& rows) {
  // What one unit takes of each ingredient, in millionths: n units take n
  // times that, so the stock covers n units exactly when n * need <= stock.
  std::map<long long, long long> need;
  for (const auto& r : recipe) {
    if (!(r.quantity > 0)) return 0;  // a bad recipe is not sold
    // Ingredients without a stock row are left out; several lines of one ingredient add up into
    // one need.
    if (rows.count(r.ingredient_id)) need[r.ingredient_id] += scaled_half_away(recipe_take(r.quantity, 1), kStockDecimals);
  }
  std::optional<long long> units;
  for (const auto& [id, per_unit] : need) {
    // A need that rounds to 0 or below does not limit the units.
    if (per_unit <= 0) continue;
    const long long held = scaled_half_away(rows.at(id).stock, kStockDecimals);
    // Example: need 250000 and stock 1000000 in the same scaled units cover 4 units; a stock of 0
    // or below covers none.
    const long long covered = held <= 0 ? 0 : held / per_unit;
    if (!units || covered < *units) units = covered;
  }
  // With no ingredient counted, the kit counts as 0 units.
  return units.value_or(0);
}

SaleTakeResult take_stock_of_sale(db::Session& s, const std::vector<SaleLine>& lines, bool apply) {
  SaleJudgement judged = judge_sale(s, lines, ShortageMode::first);
  if (judged.refusal) return {SaleTake::bad_recipe, std::nullopt, std::move(judged.refusal)};
  // Mode first leaves at most one shortage, the first in take order.
  if (!judged.shortages.empty()) return {SaleTake::short_of_stock, std::move(judged.shortages.front())};
  // With `apply` false nothing is written and the outcome stays taken.
  if (!apply) return {};
  // A false result means a row changed after it was read; nothing of this sale is taken and the
  // caller reruns it.
  if (!model::take_stock_all(s, judged.takes)) return {SaleTake::stock_moved, std::nullopt};
  return {};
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
    // A separator goes between entries, not before the first one.
    if (i) out += "، ";
    out += figures_entry(shortages[i]);
  }
  return out;
}

std::string bad_recipe_message(std::string_view kit, std::string_view ingredient) {
  std::string out = "لا يمكن بيع " + std::string(kit) + ": في وصفته كمية غير صالحة (صفر أو أقل)";
  // The ingredient's name is added only when one is known.
  if (!ingredient.empty()) out += " للمكون " + std::string(ingredient);
  return out + "، صحّح الوصفة أولاً";
}

std::string unknown_type_message(const std::optional<std::string>& product_type) {
  // A missing type prints as "None".
  return "نوع المنتج غير معروف: " + product_type.value_or("None");
}

}  // namespace pos
