/*
 * Checks the sales model against a live test database: discount text and active filtering,
 * receipts with their defaults, their lines and their unique order code, dining tables with unique
 * numbers, and cart lines kept per table. Each fixture test opens its own Session on the fixture's
 * pool and seeds any users, suppliers or products it needs through the shared seed helpers.
 * discount_text is checked without a database.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/model/sales.hpp"
#include "db_test_support.hpp"
#include "model_seed.hpp"

namespace {

namespace model = pos::model;
using pos::db::Error;
using pos::db::Session;

class Sales : public pos::testing::ModelDbTest {};

TEST(DiscountText, NameAndPercentageAsTheirShortestText) {
  struct Case {
    const char* name;
    double percentage;
    const char* text;
  };
  // The percentage keeps one decimal when whole (30 → 30.0, 0 → 0.0) and otherwise its shortest
  // form (12.3 stays 12.3, not 12.300000000000001). The name is copied as given, including
  // non-Latin letters and angle brackets.
  const Case cases[] = {
      {"VIP", 30, "<Discount VIP - 30.0%>"},      {"Half", 12.5, "<Discount Half - 12.5%>"},
      {"Odd", 12.3, "<Discount Odd - 12.3%>"},    {"None", 0, "<Discount None - 0.0%>"},
      {"خصم <b>", 100, "<Discount خصم <b> - 100.0%>"},
  };
  for (const auto& c : cases) {
    model::Discount d;
    d.name = c.name;
    d.percentage = c.percentage;
    EXPECT_EQ(model::discount_text(d), c.text);
  }
}

TEST_F(Sales, DiscountsStartActiveAndOnlyActiveOnesAreOffered) {
  Session s(pool());
  long long on = model::insert_discount(s, {"Staff", 10});
  // The third brace value sets the discount inactive; the first insert leaves it out, and that
  // discount must come back active.
  long long off = model::insert_discount(s, {"Old", 5, false});
  auto d = model::find_discount(s, on);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_active());
  EXPECT_EQ(model::discount_text(*d), "<Discount Staff - 10.0%>");
  std::vector<long long> offered;
  for (const auto& x : model::active_discounts(s)) offered.push_back(x.id);
  EXPECT_NE(std::find(offered.begin(), offered.end(), on), offered.end());
  EXPECT_EQ(std::find(offered.begin(), offered.end(), off), offered.end());
  // all_discounts ignores the active flag, so both rows inserted here are counted.
  EXPECT_EQ(model::all_discounts(s).size(), 2u);
}

TEST_F(Sales, AReceiptTakesItsDefaultsAndItsCodeOnce) {
  Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "receipt");
  model::NewReceipt r;
  r.order_code = "ZV000001";
  r.table_number = 4;
  r.user_id = c.user_id;
  r.subtotal = 100;
  r.discount = 10;
  r.total = 104;
  long long id = model::insert_receipt(s, r);
  auto stored = model::find_receipt_by_code(s, "ZV000001");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, id);
  // None of these four fields is set on r, so the stored values are the defaults applied on
  // insert.
  EXPECT_EQ(stored->status, "completed");
  EXPECT_EQ(stored->cancelled_amount, 0.0);
  EXPECT_EQ(stored->statust, "active");
  EXPECT_EQ(stored->service_type, "table");
  EXPECT_TRUE(stored->created_at);

  model::insert_receipt_item(s, {id, "Tea", 2, 7.5});
  model::insert_receipt_item(s, {id, "Cake", 1, 20});
  auto items = model::receipt_items(s, id);
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    EXPECT_EQ(item.status, "completed");
    EXPECT_FALSE(item.cancelled_at);
  }
  EXPECT_EQ(model::count_receipts(s), 1);

  model::NewReceipt again = r;
  // Changing the table number and the service type does not make the receipt new: the duplicate
  // key is raised on the order code alone.
  again.table_number = 0;
  again.service_type = "american";
  try {
    model::insert_receipt(s, again);
    FAIL() << "second receipt with one order code accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.duplicate_key());
  }
  model::NewReceipt nobody = r;
  nobody.order_code = "ZV000002";
  // No user has this id, so the receipt's foreign key to user rejects the row even though its
  // order code is fresh.
  nobody.user_id = c.user_id + 1000;
  EXPECT_THROW(model::insert_receipt(s, nobody), Error);
}

TEST_F(Sales, DiningTablesAreAvailableAndNumberedOnce) {
  Session s(pool());
  long long id = model::insert_table(s, "5");
  auto t = model::find_table_by_number(s, "5");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, id);
  EXPECT_EQ(t->status, "available");
  EXPECT_THROW(model::insert_table(s, "5"), Error);
}

TEST_F(Sales, CartLinesOfATable) {
  Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "cart-lines");
  long long tea = pos::testing::seed_product(s, c, "S-TEA");
  // Table 9 is never created as a dining table; cart lines carry a plain table number with no
  // foreign key.
  long long line = model::insert_cart_item(s, 9, tea, 2, 3.5);
  model::update_cart_item(s, line, 3, 4.0);
  auto found = model::find_cart_item(s, 9, tea);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->quantity, 3);
  // amount() multiplies the updated quantity by the updated price: 3 × 4.0 = 12.0.
  EXPECT_EQ(found->amount(), 12.0);
  EXPECT_EQ(model::cart_items_of_table(s, 9).size(), 1u);
  // The return value is the number of lines removed, here the single line for table 9.
  EXPECT_EQ(model::delete_cart_of_table(s, 9), 1);
  EXPECT_TRUE(model::cart_items_of_table(s, 9).empty());
}

}  // namespace
