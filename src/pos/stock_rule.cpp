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
      double required = round_stock(line.quantity * quantity);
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
      double amount = round_stock(line.quantity * quantity);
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

SaleTakeResult take_stock_of_sale(db::Session& s, const std::vector<SaleLine>& lines, bool apply) {
  std::vector<long long> kits;
  std::vector<long long> own;  // a kit without recipe lines takes its own stock
  for (const auto& line : lines) {
    if (line.product->is_kit()) kits.push_back(line.product->id);
    const std::string type = line.product->product_type.value_or("");
    if (type == "each" || type == "kit") own.push_back(line.product->id);
  }
  auto stock = model::sale_stock(s, kits, own);
  std::map<long long, std::vector<model::ProductIngredient>> recipes;
  for (auto& r : stock.recipes) recipes[r.product_id].push_back(std::move(r));

  struct Move {
    std::size_t line;
    StockBasis basis;
    long long row;
    double amount;
  };
  std::vector<Move> moves;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const model::Product& product = *lines[i].product;
    const std::string type = product.product_type.value_or("");
    auto recipe = recipes.find(product.id);
    if (type == "each" || (type == "kit" && recipe == recipes.end())) {
      moves.push_back({i, StockBasis::own, product.id, lines[i].quantity});
    } else if (type == "kit") {
      for (const auto& r : recipe->second) {
        if (!(r.quantity > 0)) {
          auto ingredient = std::find_if(stock.rows.begin(), stock.rows.end(),
                                         [&](const model::StockRow& row) { return row.id == r.ingredient_id; });
          return {SaleTake::bad_recipe, std::nullopt,
                  bad_recipe_message(product.name, ingredient == stock.rows.end() ? "" : ingredient->name)};
        }
        moves.push_back({i, StockBasis::recipe, r.ingredient_id, round_stock(r.quantity * lines[i].quantity)});
      }
    }
  }
  std::map<long long, model::StockRow> rows;
  for (auto& row : stock.rows) rows[row.id] = std::move(row);

  // Replays the takes in order: a take passes when the stock covers it after
  // the earlier takes of the row, which comes to the stock covering the row's
  // highest running total. Totals stay on the stock's decimals, as the stock does.
  std::map<long long, double> taken;
  std::map<long long, double> need;
  for (const auto& m : moves) {
    auto row = rows.find(m.row);
    if (row == rows.end()) {
      if (m.basis == StockBasis::recipe) continue;  // an ingredient that is gone
      throw std::runtime_error("Product " + lines[m.line].product->name + " no longer exists");
    }
    double before = taken[m.row];
    if (m.amount > 0) {
      double running = round_stock(before + m.amount);
      if (row->second.stock < running)
        return {SaleTake::short_of_stock,
                SaleShortage{m.line, lines[m.line].product->name, m.basis,
                             Shortage{row->second.name, m.amount, round_stock(row->second.stock - before)}}};
      auto n = need.find(m.row);
      if (n == need.end() || n->second < running) need[m.row] = running;
      taken[m.row] = running;
    }
  }
  if (!apply) return {};

  std::vector<model::StockTake> takes;
  for (const auto& [id, amount] : taken) {
    auto n = need.find(id);
    if (amount == 0 && n == need.end()) continue;
    takes.push_back({id, amount, n == need.end() ? std::nullopt : std::optional<double>(n->second)});
  }
  if (!model::take_stock_all(s, takes)) return {SaleTake::stock_moved, std::nullopt};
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
    if (i) out += "، ";
    out += figures_entry(shortages[i]);
  }
  return out;
}

std::string bad_recipe_message(std::string_view kit, std::string_view ingredient) {
  std::string out = "لا يمكن بيع " + std::string(kit) + ": في وصفته كمية غير صالحة (صفر أو أقل)";
  if (!ingredient.empty()) out += " للمكون " + std::string(ingredient);
  return out + "، صحّح الوصفة أولاً";
}

std::string unknown_type_message(const std::optional<std::string>& product_type) {
  return "نوع المنتج غير معروف: " + product_type.value_or("None");
}

}  // namespace pos
