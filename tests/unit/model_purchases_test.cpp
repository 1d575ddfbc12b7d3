/*
 * Checks purchase storage against a live test database. It computes PurchaseItem::total, stores an
 * invoice with its lines, reads the invoice back by its number with the defaults filled in, and
 * expects a second insert with the same number to fail.
 */
#include <gtest/gtest.h>

#include "core/model/purchases.hpp"
#include "db_test_support.hpp"
#include "model_seed.hpp"

namespace {

namespace model = pos::model;
using pos::db::Error;
using pos::db::Session;

class Purchases : public pos::testing::ModelDbTest {};

TEST(PurchaseItemTotal, IsQuantityTimesPriceUnrounded) {
  struct Case {
    double quantity, price, total;
  };
  // In binary floating point 3 × 0.1 is 0.30000000000000004, so the third case shows that total()
  // returns the raw product without rounding.
  for (const Case& c : {Case{2.5, 4, 10.0}, Case{0, 9.99, 0.0}, Case{3, 0.1, 0.30000000000000004}}) {
    model::PurchaseItem item;
    item.quantity = c.quantity;
    item.price = c.price;
    EXPECT_EQ(item.total(), c.total);
  }
}

TEST_F(Purchases, AnInvoiceWithItsLines) {
  Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "purchase");
  model::NewPurchase p;
  p.invoice_number = "INV-1";
  p.supplier_id = c.supplier_id;
  p.user_id = c.user_id;
  p.date = "2024-05-01 10:30:00";
  p.subtotal = 10;
  p.tax = 1.4;
  p.total = 11.4;
  long long id = model::insert_purchase(s, p);
  model::insert_purchase_item(s, {id, "Flour", 2.5, 4});
  // The two lines come to 2.5 × 4 = 10 and 1 × 0 = 0, so the sum checked below must be exactly
  // 10.0.
  model::insert_purchase_item(s, {id, "Salt", 1, 0});

  auto stored = model::find_purchase_by_invoice(s, "INV-1");
  ASSERT_TRUE(stored);
  // Discount and status are never assigned on p, yet the stored row must carry 0 and completed.
  EXPECT_EQ(stored->discount, 0.0);
  EXPECT_EQ(stored->status, "completed");
  EXPECT_EQ(stored->date, "2024-05-01 10:30:00");
  EXPECT_TRUE(stored->created_at);
  auto items = model::purchase_items(s, id);
  ASSERT_EQ(items.size(), 2u);
  double sum = 0;
  for (const auto& item : items) sum += item.total();
  EXPECT_EQ(sum, 10.0);

  model::NewPurchase again = p;
  try {
    // The copy keeps the invoice number, so the insert must fail with a duplicate-key Error rather
    // than any other error.
    model::insert_purchase(s, again);
    FAIL() << "second purchase with one invoice number accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.duplicate_key());
  }
}

}  // namespace
