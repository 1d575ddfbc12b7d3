// The pure rules of purchasing: reading a request's numbers and the amounts
// of an edited invoice.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "purchasing/body_values.hpp"
#include "purchasing/totals.hpp"

namespace {

using pos::Json;
namespace purchasing = pos::purchasing;

// Each case pairs a JSON value with the number number_or_numeric_text must return, or with none
// when it must throw std::invalid_argument. Numbers and numeric text pass, and spaces around the
// text are ignored (" -3 " gives -3). Text that reads as a non-finite value fails, including
// "1e999", which overflows a double. Other text, booleans, null and arrays fail as well.
TEST(PurchaseBodyNumbers, NumbersAndNumericTextsPassNonFiniteAndOtherKindsFail) {
  struct Case {
    Json value;
    std::optional<double> expected;  // none: refused
  };
  const Case cases[] = {
      {2.5, 2.5},        {Json("2.5"), 2.5}, {Json(" -3 "), -3.0}, {0, 0.0},          {Json("nan"), std::nullopt},
      {Json("inf"), std::nullopt}, {Json("1e999"), std::nullopt}, {Json("two"), std::nullopt},
      {true, std::nullopt}, {Json(), std::nullopt}, {Json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      // dump() puts the failing value in the message, because one loop covers every case.
      EXPECT_EQ(purchasing::number_or_numeric_text(c.value, "quantity"), *c.expected) << c.value.dump();
    } else {
      EXPECT_THROW(purchasing::number_or_numeric_text(c.value, "quantity"), std::invalid_argument) << c.value.dump();
    }
  }
  // The edit takes JSON numbers only.
  EXPECT_THROW(purchasing::json_number(Json("5"), "newQuantity"), std::invalid_argument);
  // json_number takes negative values, so any range check on the new quantity is left to its
  // caller.
  EXPECT_EQ(purchasing::json_number(Json(-1.5), "newQuantity"), -1.5);
}

// row_id accepts an integer, integer text, or a double with no fraction (3.0 gives 3). A fraction,
// a non-numeric text, and both 1e12 and -3e9 throw; the last two lie outside the range of a 32-bit
// signed integer.
TEST(PurchaseBodyNumbers, IdsAreWholeAndFitTheColumn) {
  EXPECT_EQ(purchasing::row_id(Json(7), "id"), 7);
  EXPECT_EQ(purchasing::row_id(Json("12"), "id"), 12);
  EXPECT_EQ(purchasing::row_id(Json(3.0), "id"), 3);
  for (const Json& bad : {Json(3.5), Json(1e12), Json(-3e9), Json("x")})
    EXPECT_THROW(purchasing::row_id(bad, "id"), std::invalid_argument) << bad.dump();
}

TEST(PurchaseBodyNumbers, AMissingKeyIsNamed) {
  try {
    pos::required_member(Json{{"a", 1}}, "products");
    // This line is reached only if required_member returns instead of throwing BodyRefusal, which
    // turns a missing key into a test failure.
    FAIL();
  } catch (const pos::BodyRefusal& e) {
    EXPECT_STREQ(e.what(), "'products' is missing");
  }
}

TEST(EditedInvoiceAmounts, NoLineLeftCancelsWithZeroAmounts) {
  // An empty item list stands for an invoice whose every line was removed by the edit.
  auto a = purchasing::amounts_after_edit({});
  EXPECT_EQ(a.status, "cancelled");
  EXPECT_EQ(a.subtotal, 0.0);
  EXPECT_EQ(a.tax, 0.0);
  EXPECT_EQ(a.total, 0.0);
}

TEST(EditedInvoiceAmounts, TaxIsFourteenPercentOfEveryLineInCents) {
  // Line a gives 10000 × 0.0445 = 445.00. Line b gives 14.02 × 0.1 = 1.402, and the quantity
  // carries floating-point noise on purpose. Summed, the subtotal is 446.402, which rounds to
  // 446.40. Tax is 14% of that, 62.496, which rounds to 62.50. The total 446.40 + 62.50 is 508.90.
  pos::model::PurchaseItem a;
  a.quantity = 10000;
  a.price = 0.0445;
  pos::model::PurchaseItem b;
  b.quantity = 14.019999999999998;
  b.price = 0.1;
  auto amounts = purchasing::amounts_after_edit({a, b});
  // Any line left after the edit gives "partially_modified" rather than "cancelled".
  EXPECT_EQ(amounts.status, "partially_modified");
  EXPECT_EQ(amounts.subtotal, 446.40);  // 445.00 + 1.402 -> 1.40
  EXPECT_EQ(amounts.tax, 62.50);        // 62.496
  EXPECT_EQ(amounts.total, 508.90);
}

}  // namespace
