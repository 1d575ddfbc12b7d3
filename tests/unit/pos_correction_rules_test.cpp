// The pure rules of the corrections after a sale: the refund, the receipt's
// status after a line is cancelled, and the quantities a page may post.
#include <gtest/gtest.h>

#include <limits>

#include "pos/correction_rules.hpp"

namespace {

using pos::Json;

pos::model::Receipt receipt(double subtotal, double discount, double cancelled = 0) {
  pos::model::Receipt r;
  r.subtotal = subtotal;
  r.discount = discount;
  r.cancelled_amount = cancelled;
  return r;
}

pos::model::ReceiptItem line(long long id, const char* status) {
  pos::model::ReceiptItem l;
  l.id = id;
  if (status) l.status = status;
  return l;
}

TEST(LineRefund, TheGoodsLessTheirShareOfTheDiscountInCents) {
  const auto r = receipt(200, 50);
  EXPECT_EQ(pos::line_refund_cents(r, 40, 2), 6000);
  EXPECT_EQ(pos::line_refund_cents(r, 40, 3), 9000);
  // A third off 1.00: the share 0.3333 rounds to 0.33.
  EXPECT_EQ(pos::line_refund_cents(receipt(3, 1), 1, 1), 67);
}

TEST(LineRefund, NeverNegativeNorMoreThanIsLeft) {
  // All off: nothing to give back, never a negative amount.
  EXPECT_EQ(pos::line_refund_cents(receipt(8.99, 8.99), 8.99, 1), 0);
  EXPECT_EQ(pos::line_refund_cents(receipt(45.739999999999995, 45.74), 45.74, 1), 0);
  // Two of three thirds given back already: only what is left.
  EXPECT_EQ(pos::line_refund_cents(receipt(3, 1, 1.34), 1, 1), 66);
  EXPECT_EQ(pos::line_refund_cents(receipt(3, 1, 2), 1, 1), 0);
  EXPECT_EQ(pos::refundable_cents(receipt(3, 1, 2.5)), 0);
  EXPECT_EQ(pos::cancelled_amount_after(receipt(3, 1, 1.34), 66), 2.0);
}

TEST(LineRefund, NoSubtotalMeansNoDiscountShare) {
  EXPECT_EQ(pos::line_refund_cents(receipt(0, 0), 7.5, 2), 0);  // nothing left to give back
  EXPECT_EQ(pos::line_refund_cents(receipt(-10, -20), 7.5, 2), 1000);
}

TEST(ReceiptStatusRule, CancelledOnlyWhenNoOtherLineStaysOpen) {
  std::vector<pos::model::ReceiptItem> lines{line(1, "completed"), line(2, "cancelled"), line(3, "modified")};
  EXPECT_EQ(pos::receipt_status_after_cancel(lines, 1), "partially_cancelled");
  lines[2].status = "cancelled";
  EXPECT_EQ(pos::receipt_status_after_cancel(lines, 1), "cancelled");
  // A line without a status is open, as the column's default says.
  EXPECT_EQ(pos::receipt_status_after_cancel({line(1, "completed"), line(2, nullptr)}, 1), "partially_cancelled");
  EXPECT_EQ(pos::receipt_status_after_cancel({line(1, "completed")}, 1), "cancelled");
}

TEST(NewQuantity, AcceptedForms) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  const std::vector<std::pair<Json, long long>> cases{
      {Json(2), 2},
      {Json(-1), -1},
      {Json(2.9), 2},
      {Json(-0.5), 0},
      {Json(true), 1},
      {Json(false), 0},
      {Json("1"), 1},
      {Json("  -7\t"), -7},
      {Json("+1_000"), 1000},
      {Json("\u0661\u0662"), 12},        // Arabic-Indic digits
      {Json("\u06F3"), 3},               // Extended Arabic-Indic
      {Json("\u00A05\u3000"), 5},        // blanks beyond ASCII
      {Json(1e300), kMax},
      {Json(-1e300), kMin},
      {Json(18446744073709551615ULL), kMax},
      {Json("99999999999999999999999"), kMax},
      {Json("-99999999999999999999999"), kMin},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(pos::read_new_quantity(value), expected) << value.dump();
}

TEST(NewQuantity, RefusedForms) {
  for (const Json& value : {Json(), Json("1.5"), Json(""), Json("  "), Json("-"), Json("1__0"), Json("_1"),
                            Json("1_"), Json("1 2"), Json("- 1"), Json("0x10"), Json::array({1}), Json::object(),
                            Json(std::string("\xff"))}) {
    EXPECT_THROW(pos::read_new_quantity(value), std::invalid_argument) << value.dump();
  }
}

TEST(PostedWholeNumber, NumbersAndDigitTextOnly) {
  EXPECT_EQ(pos::posted_whole_number(Json(5)), 5);
  EXPECT_EQ(pos::posted_whole_number(Json(5.0)), 5);
  EXPECT_EQ(pos::posted_whole_number(Json("12")), 12);
  for (const Json& value : {Json(5.5), Json("5.0"), Json(" 5"), Json(""), Json("seven"), Json(true), Json(),
                            Json("1234567890123456789012"), Json(1e300)})
    EXPECT_FALSE(pos::posted_whole_number(value).has_value()) << value.dump();
}

}  // namespace
