// The stock rule against a real database: what moves for each kind of
// product, in both directions, and where a checked take stops.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "core/model/catalogue.hpp"
#include "db_test_support.hpp"
#include "model_seed.hpp"
#include "pos/stock_rule.hpp"

namespace {

namespace model = pos::model;
using pos::StockBasis;
using pos::db::Session;

class StockRule : public pos::testing::ModelDbTest {
 protected:
  // A product of the given type and stock.
  static model::Product make(Session& s, const pos::testing::Catalogue& c, const std::string& code,
                             std::optional<std::string> type, double stock) {
    long long id = pos::testing::seed_product(s, c, code, stock);
    s.exec("UPDATE product SET product_type = ? WHERE id = ?", {type, id});
    return *model::find_product(s, id);
  }
  static double stock(Session& s, long long id) { return model::find_product(s, id)->stock(); }
};

TEST_F(StockRule, PuttingBackMovesEachRecipeLineAndNothingForUnknownTypes) {
  Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "putback");
  auto milk = make(s, c, "pb-milk", "each", 1);
  auto cocoa = make(s, c, "pb-cocoa", "each", 0);
  auto latte = make(s, c, "pb-latte", "kit", 0);
  model::insert_recipe_line(s, latte.id, milk.id, 0.5);
  model::insert_recipe_line(s, latte.id, cocoa.id, 0.1);
  model::insert_recipe_line(s, latte.id, milk.id, 0.5);  // the same ingredient twice
  auto box = make(s, c, "pb-box", "kit", 2);
  auto odd = make(s, c, "pb-odd", std::nullopt, 7);

  EXPECT_EQ(pos::adjust_stock_by_recipe(s, latte, 2, true).basis, StockBasis::recipe);
  EXPECT_DOUBLE_EQ(stock(s, milk.id), 3.0);  // 1 + 2 * 0.5 twice
  EXPECT_DOUBLE_EQ(stock(s, cocoa.id), 0.2);
  EXPECT_EQ(pos::adjust_stock_by_recipe(s, box, 3, false).basis, StockBasis::own);
  EXPECT_DOUBLE_EQ(stock(s, box.id), 5.0);
  EXPECT_EQ(pos::adjust_stock_by_recipe(s, odd, -100, true).basis, StockBasis::none);
  EXPECT_DOUBLE_EQ(stock(s, odd.id), 7.0);
  s.rollback();
}

TEST_F(StockRule, ACheckedTakeStopsAtTheFirstShortRowAndReportsItAsItStands) {
  Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "take");
  auto milk = make(s, c, "tk-milk", "each", 1.5);
  auto cocoa = make(s, c, "tk-cocoa", "each", 5);
  auto latte = make(s, c, "tk-latte", "kit", 0);
  model::insert_recipe_line(s, latte.id, milk.id, 0.5);
  model::insert_recipe_line(s, latte.id, cocoa.id, 0.1);
  model::insert_recipe_line(s, latte.id, milk.id, 0.5);
  s.commit();

  // Two cups need 1.0 milk on the first line, then 1.0 again against the 0.5 left.
  auto move = pos::adjust_stock_by_recipe(s, latte, -2, true);
  ASSERT_TRUE(move.shortage);
  EXPECT_EQ(move.basis, StockBasis::recipe);
  EXPECT_EQ(move.shortage->name, milk.name);
  EXPECT_DOUBLE_EQ(move.shortage->required, 1.0);
  EXPECT_DOUBLE_EQ(move.shortage->available, 0.5);
  // The moves before the stop stay in the transaction for the caller to undo.
  EXPECT_DOUBLE_EQ(stock(s, cocoa.id), 4.8);
  s.rollback();
  EXPECT_DOUBLE_EQ(stock(s, milk.id), 1.5);

  // Unchecked, a take goes below zero.
  EXPECT_TRUE(pos::adjust_stock_by_recipe(s, milk, -4, false).done());
  EXPECT_DOUBLE_EQ(stock(s, milk.id), -2.5);
  auto check = pos::find_stock_shortage(s, *model::find_product(s, milk.id), 0, pos::ShortageMode::all);
  EXPECT_FALSE(check.covered());
  s.rollback();
}

// Stock stays on its decimals: a recipe line of 0.0025 sold 400 times, one
// unit at a time, moves exactly 1 by every road a sale or a return takes.
TEST_F(StockRule, FourHundredUnitsOfARecipeLineOfAQuarterPercentMoveExactlyOne) {
  Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "drift");
  auto sale = [&](const model::Product& kit) {
    return pos::take_stock_of_sale(s, {{&kit, 1}}, true).outcome == pos::SaleTake::taken;
  };
  auto by_recipe = [&](double units, bool checked) {
    return [&s, units, checked](const model::Product& kit) {
      return pos::adjust_stock_by_recipe(s, kit, units, checked).done();
    };
  };
  struct Case {
    const char* road;
    double start;
    std::function<bool(const model::Product&)> move;
    double end;
  };
  const Case cases[] = {
      {"a sale's take", 1, sale, 0},
      {"a checked take", 5, by_recipe(-1, true), 4},
      {"an unchecked take", 1, by_recipe(-1, false), 0},
      {"putting back", 0, by_recipe(1, true), 1},
  };
  int n = 0;
  for (const auto& each : cases) {
    const std::string tag = "dr-" + std::to_string(++n);
    auto salt = make(s, c, tag + "-salt", "each", each.start);
    auto kit = make(s, c, tag + "-kit", "kit", 0);
    model::insert_recipe_line(s, kit.id, salt.id, 0.0025);
    int moved = 0;
    for (int i = 0; i < 400; ++i) moved += each.move(kit) ? 1 : 0;
    EXPECT_EQ(moved, 400) << each.road;
    EXPECT_EQ(stock(s, salt.id), each.end) << each.road;
  }
  s.rollback();
}

// A stock that holds exactly what the recipe needs, as decimals, covers it.
TEST_F(StockRule, AStockEqualToTheDecimalNeedCoversIt) {
  Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "exact");
  auto milk = make(s, c, "ex-milk", "each", 0.3);
  auto cup = make(s, c, "ex-cup", "kit", 0);
  model::insert_recipe_line(s, cup.id, milk.id, 0.1);
  EXPECT_TRUE(pos::find_stock_shortage(s, cup, 3, pos::ShortageMode::all).covered());
  EXPECT_EQ(pos::take_stock_of_sale(s, {{&cup, 3}}, false).outcome, pos::SaleTake::taken);
  EXPECT_TRUE(pos::adjust_stock_by_recipe(s, cup, -3, true).done());
  EXPECT_EQ(stock(s, milk.id), 0.0);
  s.rollback();
}

}  // namespace

// The sale's judgement of a kit on stock as read, and the stock report's
// figure drawn from it: the lines of one ingredient add up, every short take
// is named with the figures the sale finds, a bad line sells none.
namespace judged {

struct Kit {
  const char* label;
  std::vector<pos::model::StockRow> ingredients;           // ids from 1
  std::vector<std::pair<long long, double>> lines;         // ingredient id, per unit
  double quantity;
  std::vector<std::string> shortages;                      // "name available required", mode all
  long long units;                                         // what the stock report shows
};

pos::model::SaleStock stock_of(const Kit& kit, long long kit_id) {
  pos::model::SaleStock stock{{}, kit.ingredients};
  long long id = 0;
  for (const auto& [ingredient, per_unit] : kit.lines) stock.recipes.push_back({++id, kit_id, ingredient, per_unit});
  stock.rows.push_back({kit_id, "kit", 0});
  return stock;
}

TEST(KitJudgement, TheQuestionTheSaleAndTheReportJudgeAKitAlike) {
  const Kit kits[] = {
      {"0.2 + 0.2 on 0.3 beside 5 on 1", {{1, "a", 0.3}, {2, "b", 1}}, {{1, 0.2}, {2, 5}, {1, 0.2}}, 1,
       {"b 1 5", "a 0.1 0.2"}, 0},
      {"0.1 + 0.2 on 0.3 for 2", {{1, "a", 0.3}}, {{1, 0.1}, {1, 0.2}}, 2, {"a 0.1 0.4"}, 1},
      {"0.2 + 0.2 on 0.4 for 2", {{1, "cream", 0.4}}, {{1, 0.2}, {1, 0.2}}, 2, {"cream 0 0.4"}, 1},
      {"the same ingredient short on both lines", {{1, "a", 0.1}}, {{1, 0.2}, {1, 0.2}}, 1,
       {"a 0.1 0.2", "a 0.1 0.2"}, 0},
      {"a stock equal to the decimal need", {{1, "salt", 0.3}}, {{1, 0.1}}, 3, {}, 3},
      {"a line whose ingredient is gone", {{1, "a", 7}}, {{1, 2}, {9, 1}}, 3, {}, 3},
      {"a negative stock", {{1, "a", -1}}, {{1, 0.5}}, 1, {"a -1 0.5"}, 0},
  };
  const long long kit_id = 100;
  for (const auto& kit : kits) {
    const auto stock = stock_of(kit, kit_id);
    pos::model::Product product;
    product.id = kit_id;
    product.name = "kit";
    product.product_type = "kit";
    auto judge = [&](double quantity, pos::ShortageMode mode) {
      return pos::judge_sale({{&product, quantity}}, stock, mode);
    };
    std::vector<std::string> named;
    for (const auto& s : judge(kit.quantity, pos::ShortageMode::all).shortages) {
      std::ostringstream text;
      text << s.shortage.name << ' ' << s.shortage.available << ' ' << s.shortage.required;
      named.push_back(text.str());
    }
    EXPECT_EQ(named, kit.shortages) << kit.label;
    // The sale stops at the first of them.
    auto first = judge(kit.quantity, pos::ShortageMode::first);
    EXPECT_EQ(first.shortages.size(), std::min<std::size_t>(1, kit.shortages.size())) << kit.label;

    std::map<long long, pos::model::StockRow> rows;
    for (const auto& row : stock.rows) rows[row.id] = row;
    const long long units = pos::kit_units_available(stock.recipes, rows);
    EXPECT_EQ(units, kit.units) << kit.label;
    if (units > 0) {
      EXPECT_TRUE(judge(static_cast<double>(units), pos::ShortageMode::all).covered()) << kit.label;
    }
    EXPECT_FALSE(judge(static_cast<double>(units + 1), pos::ShortageMode::all).covered()) << kit.label;
  }
}

TEST(KitJudgement, AStoredLineOfZeroOrLessSellsNone) {
  pos::model::Product product;
  product.id = 100;
  product.name = "Soup";
  product.product_type = "kit";
  const pos::model::SaleStock stock{{{1, 100, 1, 1}, {2, 100, 2, -0.5}}, {{1, "water", 5}, {2, "salt", 5}, {100, "Soup", 0}}};
  const auto judged = pos::judge_sale({{&product, 1}}, stock, pos::ShortageMode::all);
  ASSERT_TRUE(judged.refusal);
  EXPECT_EQ(*judged.refusal, pos::bad_recipe_message("Soup", "salt"));
  EXPECT_TRUE(judged.takes.empty());
  std::map<long long, pos::model::StockRow> rows;
  for (const auto& row : stock.rows) rows[row.id] = row;
  EXPECT_EQ(pos::kit_units_available(stock.recipes, rows), 0);
}

}  // namespace judged
