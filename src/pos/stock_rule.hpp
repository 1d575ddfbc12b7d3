#pragma once
// The stock rule of the point of sale, shared by every handler that sells,
// saves a cart or puts goods back: an "each" product and a "kit" without
// recipe lines move their own stock; a "kit" with recipe lines moves each
// ingredient by the recipe quantity times the quantity sold; any other type
// moves nothing and is never short.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/catalogue.hpp"
#include "platform/db/db.hpp"
#include "platform/db/retry.hpp"

namespace pos {

enum class StockBasis { none, own, recipe };

// One item that falls short: the product itself or one of its ingredients.
struct Shortage {
  std::string name;
  double required = 0;
  double available = 0;
};

enum class ShortageMode { first, all };

struct StockCheck {
  StockBasis basis = StockBasis::none;
  std::vector<Shortage> shortages;  // empty when the stock covers the quantity
  bool covered() const { return shortages.empty(); }
};

// Does the stock cover `quantity` units of `product`? Reads only. A stock equal
// to the requirement suffices; recipe lines whose ingredient is gone are skipped.
StockCheck find_stock_shortage(db::Session& s, const model::Product& product, double quantity, ShortageMode mode);

struct StockMove {
  StockBasis basis = StockBasis::none;
  std::optional<Shortage> shortage;  // set when a checked take stopped
  bool done() const { return !shortage; }
};

// Moves stock by a signed `quantity` of `product` (negative takes, positive
// puts back) in the caller's transaction; never commits. With `checked`, each
// take is tested against the stock left by the moves before it and the first
// short row stops the procedure; moves already made stay in the transaction,
// so the caller must not commit a stopped move.
StockMove adjust_stock_by_recipe(db::Session& s, const model::Product& product, double quantity, bool checked);

// One line of a sale: its product and the units it takes.
struct SaleLine {
  const model::Product* product = nullptr;
  double quantity = 0;
};

// Where a sale's take stopped: the line, its product's name and stock basis,
// and the short row, whose `available` is the stock as the earlier takes of
// the same sale left it.
struct SaleShortage {
  std::size_t line = 0;
  std::string product_name;
  StockBasis basis = StockBasis::none;
  Shortage shortage;
};

enum class SaleTake {
  taken,
  short_of_stock,  // nothing was written
  stock_moved,     // another sale took stock after it was read: roll back, run again
  bad_recipe,      // a recipe line of zero or less (stored before such lines were refused); nothing was written
};

struct SaleTakeResult {
  SaleTake outcome = SaleTake::taken;
  std::optional<SaleShortage> shortage;
  std::optional<std::string> refusal;  // the words of a bad recipe
};

// A sale's transaction, run again after a deadlock or when the stock moved under it.
template <class Attempt>
auto retry_sale(db::Session& s, Attempt&& attempt) {
  return db::retry_transaction(s, std::forward<Attempt>(attempt), "The stock kept changing, try again");
}

// Takes the stock of all lines of a sale by the stock rule. Recipes and stock
// are read first; the takes are tested in line and recipe order, each against
// what the earlier ones left, exactly as checked takes one after the other
// would be; then everything is taken in one checked statement over the product
// rows in id order. With `apply` false it only tests. Never commits.
SaleTakeResult take_stock_of_sale(db::Session& s, const std::vector<SaleLine>& lines, bool apply);

// The shortage messages the sales pages show.
std::string own_stock_message(std::string_view name, double stock);
std::string short_kit_message(std::string_view kit);
std::string short_ingredient_message(std::string_view kit, std::string_view ingredient);
std::string short_ingredient_figures_message(std::string_view kit, const Shortage& shortage);
std::string short_ingredients_list_message(std::string_view kit, const std::vector<Shortage>& shortages);
// The refusal of a sale whose product's recipe holds a line of zero or less.
std::string bad_recipe_message(std::string_view kit, std::string_view ingredient);
// "نوع المنتج غير معروف: " + the type, "None" for a missing one.
std::string unknown_type_message(const std::optional<std::string>& product_type);

}  // namespace pos
