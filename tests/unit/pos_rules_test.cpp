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

// Each TotalsLine is price, quantity and whether the line is taxed. Trace: the subtotal 100.00 +
// 25.00 gives 12500 cents, and 20 percent off gives 2500. The tax is 1400, which is 14 percent of
// the 100.00 of taxed goods before the discount. The total is 12500 - 2500 + 1400 = 11400.
TEST(ReceiptTotals, TaxIsTakenOnTheUndiscountedTaxedLines) {
  auto t = compute_receipt_totals({{50.00, 2, true}, {25.00, 1, false}}, 20);
  EXPECT_EQ(t.subtotal, 12500);
  EXPECT_EQ(t.discount, 2500);
  EXPECT_EQ(t.tax, 1400);
  EXPECT_EQ(t.total, 11400);
}

// Each amount is rounded once, half away from zero, on whole cents; the total
// is exactly subtotal - discount + tax, so the bill adds up as printed.
TEST(ReceiptTotals, CentsRoundedOnceAndTheTotalAddsUp) {
  // Trace of the 33.33 case: 20.00 taxed gives a discount of 6.666, rounded to 667, and a tax of
  // 280, so 2000 - 667 + 280 = 1613.
  struct Case {
    std::vector<TotalsLine> lines;
    double percent;
    pos::Cents subtotal, discount, tax, total;
  };
  const std::vector<Case> cases{
      {{{26.75, 1, false}}, 10, 2675, 268, 0, 2407},        // 2.675 off: the tie goes up
      {{{0.10, 1, true}, {0.10, 9, true}}, 0, 100, 0, 14, 114},
      {{{12.99, 3, true}, {4.5, 1, false}}, 12.5, 4347, 543, 546, 4350},
      {{{45.74, 1, true}}, 100, 4574, 4574, 640, 640},      // all off, the tax stays
      {{{19.99, 1, true}, {0.01, 1, true}}, 33.33, 2000, 667, 280, 1613},
      {{{2.5, 1, true}}, 0, 250, 0, 35, 285},
      {{{0.0445, 10000, false}}, 0, 44500, 0, 0, 44500},    // a price of four decimals
  };
  for (const auto& c : cases) {
    auto t = compute_receipt_totals(c.lines, c.percent);
    EXPECT_EQ(t.subtotal, c.subtotal) << c.percent;
    EXPECT_EQ(t.discount, c.discount) << c.percent;
    EXPECT_EQ(t.tax, c.tax) << c.percent;
    EXPECT_EQ(t.total, c.total) << c.percent;
  }
}

// 0, negative and NaN percentages all give no discount. Above 100 percent, the discount passes the
// subtotal: 1500 off 1000 leaves -500, which is not clamped. No lines give zero throughout.
TEST(ReceiptTotals, NoDiscountUnlessThePercentageIsAboveZero) {
  const double none[] = {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()};
  for (double pct : none) {
    auto t = compute_receipt_totals({{10, 3, true}}, pct);
    EXPECT_EQ(t.discount, 0) << pct;
    EXPECT_EQ(t.total, t.subtotal + t.tax) << pct;
  }
  EXPECT_EQ(compute_receipt_totals({{10, 1, false}}, 150).total, -500);
  auto empty = compute_receipt_totals({}, 50);
  EXPECT_EQ(empty.subtotal, 0);
  EXPECT_EQ(empty.total, 0);
}

// to_cents rounds the decimal figure a double stands for, so 2.675 becomes 268 and
// 45.739999999999995 becomes 4574. Negatives round away from zero: -1.005 gives -101, and -5 / 2
// gives -3.
TEST(Cents, DecimalValueRoundedHalfAwayFromZero) {
  struct Case {
    double in;
    pos::Cents out;
  };
  const Case cases[] = {
      {2.6750000000000003, 268}, {2.675, 268},  // the decimal 2.675, though stored just below it
      {0.125, 13},  {0.375, 38},  {25.0, 2500}, {0.0, 0}, {-1.005, -101}, {-0.004, 0},
      {1234.5678, 123457}, {45.739999999999995, 4574}, {-8.99e-15, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pos::to_cents(c.in), c.out) << c.in;
  EXPECT_EQ(pos::divide_half_away(-5, 2), -3);
  EXPECT_EQ(pos::divide_half_away(5, 2), 3);
  EXPECT_EQ(pos::divide_half_away(4, 3), 1);
  EXPECT_EQ(pos::percent_of(4574, 100), 4574);
}

// Prices print with at least two decimals and keep up to four, as in 0.0445. Quantities drop
// trailing zeros and round off float noise, so 14.019999999999998 prints 14.02 and 0.0004 prints
// 0.
TEST(Cents, UnitPricesAndQuantitiesAsStored) {
  EXPECT_EQ(pos::unit_price_text(0.0445), "0.0445");
  EXPECT_EQ(pos::unit_price_text(12.5), "12.50");
  EXPECT_EQ(pos::unit_price_text(3.125), "3.125");
  EXPECT_EQ(pos::unit_price_text(7), "7.00");
  EXPECT_EQ(pos::quantity_text(14.019999999999998), "14.02");
  EXPECT_EQ(pos::quantity_text(10), "10");
  EXPECT_EQ(pos::quantity_text(2.5), "2.5");
  EXPECT_EQ(pos::quantity_text(0.0004), "0");
}

// Ids are zero-padded to six digits, and larger ids simply widen the code.
TEST(OrderCode, TwoLettersAndAtLeastSixDigits) {
  EXPECT_EQ(pos::order_code_for(1), "ZV000001");
  EXPECT_EQ(pos::order_code_for(42), "ZV000042");
  EXPECT_EQ(pos::order_code_for(999999), "ZV999999");
  EXPECT_EQ(pos::order_code_for(1000000), "ZV1000000");
}

// Accepted are JSON numbers, booleans as 1 or 0, and text with blanks around it. Text may carry
// single underscores between digits, a sign, an exponent, or a bare leading or trailing point.
// Infinity and NaN text come back as inf and nan.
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

// Refused are null, arrays, objects, empty text, misplaced or doubled underscores, incomplete
// exponents, hex, a comma decimal and non-ASCII digits. The message quotes the input as JSON text.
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

// Whole numbers print with .0 and tiny ones in exponent form, as in 5.0 and 1e-05. Listed
// shortages are joined with a separator, and an absent type prints None.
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

// The update payload carries line totals and a cart total (2 × 12.5 + 30 = 55.0); the status
// payload carries a status from the occupied flag and no totals. Each payload includes the
// revision given.
TEST(CartNotifierPayloads, CartWithTotalsThenStatusWithShortLines) {
  using pos::model::NamedCartItem;
  using pos::model::TableCart;
  TableCart table{{{{1, 5, 7, 2, 12.5}, "Wrap"}, {{2, 5, 8, 1, 30.0}, "Cake"}}, true, 12};
  EXPECT_EQ(
      pos::access::cart_update_payload(5, table).dump(),
      R"({"table_number":5,"cart":[{"product_id":7,"product_name":"Wrap","quantity":2,"price":12.5,"total":25.0},)"
      R"({"product_id":8,"product_name":"Cake","quantity":1,"price":30.0,"total":30.0}],"total":55.0,"revision":12})");
  EXPECT_EQ(
      pos::access::cart_status_payload(5, table).dump(),
      R"({"table_number":5,"status":"occupied","cart":[{"product_id":7,"product_name":"Wrap","quantity":2,"price":12.5},)"
      R"({"product_id":8,"product_name":"Cake","quantity":1,"price":30.0}],"revision":12})");
  // An emptied table: the whole number 0, and the table number echoed as given.
  EXPECT_EQ(pos::access::cart_update_payload("5", TableCart{{}, false, 13}).dump(),
            R"({"table_number":"5","cart":[],"total":0,"revision":13})");
  EXPECT_EQ(pos::access::cart_status_payload("5", TableCart{{}, false, 13}).dump(),
            R"({"table_number":"5","status":"available","cart":[],"revision":13})");
  // Stored lines that are not listed (their product is gone) still hold the table.
  EXPECT_EQ(pos::access::cart_status_payload(5, TableCart{{}, true, 2}).dump(),
            R"({"table_number":5,"status":"occupied","cart":[],"revision":2})");
}

}  // namespace
