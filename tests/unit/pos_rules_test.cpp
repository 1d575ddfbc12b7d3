// The pure rules of a sale: totals, the stored discount, order codes, the
// discount percentage a page may send, and the shortage messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "access/notifier.hpp"
#include "pos/receipt_rules.hpp"
#include "pos/stock_rule.hpp"

namespace {

using pos::compute_receipt_totals;
using pos::Json;
using pos::TotalsLine;

TEST(ReceiptTotals, TaxIsTakenOnTheUndiscountedTaxedLines) {
  auto t = compute_receipt_totals({{50.00, 2, true}, {25.00, 1, false}}, 20);
  EXPECT_EQ(t.subtotal, 125.0);
  EXPECT_EQ(t.discount_value, 25.0);
  EXPECT_EQ(t.tax_amount, 14.000000000000002);  // 100.0 * 0.14 in double precision
  EXPECT_EQ(t.total, 114.0);
}

TEST(ReceiptTotals, ThePercentageIsDividedBeforeTheSubtotalIsMultiplied) {
  auto t = compute_receipt_totals({{26.75, 1, false}}, 10);
  EXPECT_EQ(t.discount_value, 2.6750000000000003);
  EXPECT_EQ(pos::round_money(t.discount_value), 2.68);
  EXPECT_EQ(t.total, 24.075);
  EXPECT_EQ(t.tax_amount, 0.0);
}

TEST(ReceiptTotals, SumsAreCompensated) {
  std::vector<TotalsLine> lines(10, TotalsLine{0.10, 1, true});
  auto t = compute_receipt_totals(lines, 0);
  EXPECT_EQ(t.subtotal, 1.0);
  EXPECT_EQ(t.tax_amount, 0.14);
  // The order of the terms matters only without compensation.
  auto big = compute_receipt_totals({{1e16, 1, false}, {1.0, 1, false}, {-1e16, 1, false}}, 0);
  EXPECT_EQ(big.subtotal, 1.0);
}

TEST(ReceiptTotals, NoDiscountUnlessThePercentageIsAboveZero) {
  const double none[] = {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()};
  for (double pct : none) {
    auto t = compute_receipt_totals({{10, 3, true}}, pct);
    EXPECT_EQ(t.discount_value, 0.0) << pct;
    EXPECT_EQ(t.total, t.subtotal + t.tax_amount) << pct;
  }
  EXPECT_EQ(compute_receipt_totals({{10, 1, false}}, 150).total, -5.0);
  auto empty = compute_receipt_totals({}, 50);
  EXPECT_EQ(empty.subtotal, 0.0);
  EXPECT_EQ(empty.total, 0.0);
}

TEST(RoundMoney, RoundsTheExactBinaryValueTiesToEven) {
  struct Case {
    double in, out;
  };
  const Case cases[] = {
      {2.6750000000000003, 2.68},
      {2.675, 2.67},  // 2.675 is stored just below the tie
      {0.125, 0.12},
      {0.375, 0.38},  // exact ties go to the even hundredth
      {25.0, 25.0},
      {0.0, 0.0},
      {-1.005, -1.0},
      {1234.5678, 1234.57},
  };
  for (const auto& c : cases) EXPECT_EQ(pos::round_money(c.in), c.out) << c.in;
}

TEST(OrderCode, TwoLettersAndAtLeastSixDigits) {
  EXPECT_EQ(pos::order_code_for(1), "ZV000001");
  EXPECT_EQ(pos::order_code_for(42), "ZV000042");
  EXPECT_EQ(pos::order_code_for(999999), "ZV999999");
  EXPECT_EQ(pos::order_code_for(1000000), "ZV1000000");
}

TEST(DiscountPercent, NumbersBooleansAndDecimalText) {
  struct Case {
    Json in;
    double out;
  };
  const Case cases[] = {
      {15, 15},        {12.5, 12.5},  {true, 1},   {false, 0}, {"15", 15},     {" 7.5\n", 7.5},
      {"1_000", 1000}, {"-2e1", -20}, {".5", 0.5}, {"5.", 5},  {"+3E-1", 0.3}, {"1_0.2_5", 10.25},
  };
  for (const auto& c : cases) EXPECT_EQ(pos::discount_percent_value(c.in), c.out) << c.in.dump();
  EXPECT_TRUE(std::isinf(pos::discount_percent_value("Infinity")));
  EXPECT_TRUE(std::isinf(pos::discount_percent_value("-inf")));
  EXPECT_TRUE(std::isnan(pos::discount_percent_value("NaN")));
}

TEST(DiscountPercent, AnythingElseIsAFailure) {
  const Json bad[] = {nullptr, Json::array(), Json::object(), "",       "ten",  "1__0", "_1",
                      "1_",    "1e",          "e5",           "nan(1)", "0x10", "1,5",  "٥"};
  for (const auto& v : bad) EXPECT_THROW(pos::discount_percent_value(v), std::invalid_argument) << v.dump();
  try {
    pos::discount_percent_value("ten");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "discount_percent is not a number: \"ten\"");
  }
}

TEST(ShortageMessages, FixedTextsAndNumbersInTheirShortestFloatForm) {
  EXPECT_EQ(pos::own_stock_message("شاي", 5), "عذراً، الكمية المتوفرة من شاي هي 5.0 فقط");
  EXPECT_EQ(pos::own_stock_message("Tea", 0.00001), "عذراً، الكمية المتوفرة من Tea هي 1e-05 فقط");
  EXPECT_EQ(pos::short_kit_message("Pie"), "عذراً، لا يمكن إعداد Pie لعدم توفر المكونات الكافية");
  EXPECT_EQ(pos::short_ingredient_message("Pie", "Sugar"), "عذراً، لا يمكن إعداد Pie لعدم توفر المكونات الكافية: Sugar");
  pos::Shortage sugar{"Sugar", 0.75, 0.5};
  pos::Shortage flour{"Flour", 1.5, 1};
  EXPECT_EQ(pos::short_ingredient_figures_message("Pie", sugar),
            "عذراً، لا يمكن إعداد Pie لعدم توفر المكونات الكافية: Sugar (متوفر: 0.5, مطلوب: 0.75)");
  EXPECT_EQ(pos::short_ingredients_list_message("Pie", {flour, sugar}),
            "عذراً، لا يمكن إعداد Pie لعدم توفر المكونات الكافية: Flour (متوفر: 1.0, مطلوب: 1.5)، "
            "Sugar (متوفر: 0.5, مطلوب: 0.75)");
  EXPECT_EQ(pos::unknown_type_message(std::nullopt), "نوع المنتج غير معروف: None");
  EXPECT_EQ(pos::unknown_type_message("box"), "نوع المنتج غير معروف: box");
}

TEST(CartNotifierPayloads, CartWithTotalsThenStatusWithShortLines) {
  using pos::model::NamedCartItem;
  std::vector<NamedCartItem> lines = {{{1, 5, 7, 2, 12.5}, "Wrap"}, {{2, 5, 8, 1, 30.0}, "Cake"}};
  EXPECT_EQ(
      pos::access::cart_update_payload(5, lines).dump(),
      R"({"table_number":5,"cart":[{"product_id":7,"product_name":"Wrap","quantity":2,"price":12.5,"total":25.0},)"
      R"({"product_id":8,"product_name":"Cake","quantity":1,"price":30.0,"total":30.0}],"total":55.0})");
  EXPECT_EQ(
      pos::access::cart_status_payload(5, lines, true).dump(),
      R"({"table_number":5,"status":"occupied","cart":[{"product_id":7,"product_name":"Wrap","quantity":2,"price":12.5},)"
      R"({"product_id":8,"product_name":"Cake","quantity":1,"price":30.0}]})");
  // An emptied table: the whole number 0, and the table number echoed as given.
  EXPECT_EQ(pos::access::cart_update_payload("5", {}).dump(), R"({"table_number":"5","cart":[],"total":0})");
  EXPECT_EQ(pos::access::cart_status_payload("5", {}, false).dump(),
            R"({"table_number":"5","status":"available","cart":[]})");
  // Stored lines that are not listed (their product is gone) still hold the table.
  EXPECT_EQ(pos::access::cart_status_payload(5, {}, true).dump(), R"({"table_number":5,"status":"occupied","cart":[]})");
}

}  // namespace
