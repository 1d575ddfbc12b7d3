#pragma once
// The stock rule of the point of sale, shared by every handler that sells,
// saves a cart or puts goods back: an "each" product and a "kit" without
// recipe lines move their own stock; a "kit" with recipe lines moves each
// ingredient by the recipe quantity times the quantity sold; any other type
// moves nothing and is never short.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/catalogue.hpp"
#include "core/model/stock.hpp"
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
  std::vector<Shortage> shortages;     // empty when the stock covers the quantity
  std::optional<std::string> refusal;  // the words of a bad recipe: the kit is not sold at all
  bool covered() const { return !refusal && shortages.empty(); }
};

// Does the stock cover `quantity` units of `product`? Reads only. Judged as the
// sale judges it (judge_sale), so the shortages carry the sale's figures: a
// stock equal to the requirement suffices, recipe lines whose ingredient is
// gone are skipped, and a line naming an ingredient named before is tested
// against what the earlier lines leave.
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

// The sale's own test of its lines, the one judgement of a kit that the sale,
// the stock questions and the stock report share. The takes are made in line
// and recipe order, each tested against the stock as the earlier takes of the
// same sale leave it (the lines of one ingredient add up; a stock equal to the
// running total suffices; a take of 0 finds a negative stock short). A short
// take is reported with the amount it takes and the stock left for it, and
// takes nothing, so in mode all the takes after it are tested as the sale
// would test them had it not been there. A kit whose recipe holds a line of
// zero or less (stored before such lines were refused) is not sold at all.
struct SaleJudgement {
  std::optional<std::string> refusal;  // the words of a bad recipe
  std::vector<StockBasis> bases;       // each line's
  std::vector<SaleShortage> shortages;  // in take order; at most one in mode first
  std::vector<model::StockTake> takes;  // what the sale takes of each row, when nothing is short
  bool covered() const { return !refusal && shortages.empty(); }
};

// Judges the lines on their recipes and stocks as read (`model::sale_stock`).
SaleJudgement judge_sale(const std::vector<SaleLine>& lines, const model::SaleStock& stock, ShortageMode mode);
// The same, reading them first in one statement.
SaleJudgement judge_sale(db::Session& s, const std::vector<SaleLine>& lines, ShortageMode mode);

// The whole units of a kit with these recipe lines that judge_sale covers,
// given each existing product's stock row by id: per ingredient, its stock
// over what its lines take of it for one unit, the scarcest deciding, on the
// six decimals stock and recipe lines are kept on; 0 for a bad recipe, a stock
// of 0 or less, or lines that all name ingredients that are gone.
long long kit_units_available(const std::vector<model::ProductIngredient>& recipe,
                              const std::map<long long, model::StockRow>& rows);

// A sale's transaction, run again after a deadlock or when the stock moved under it.
template <class Attempt>
auto retry_sale(db::Session& s, Attempt&& attempt) {
  return db::retry_transaction(s, std::forward<Attempt>(attempt), "The stock kept changing, try again");
}

// Takes the stock of all lines of a sale by the stock rule. Recipes and stock
// are read first and judged (judge_sale, mode first), exactly as checked takes
// one after the other would be; then everything is taken in one checked
// statement over the product rows in id order. With `apply` false it only
// tests. Never commits.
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
