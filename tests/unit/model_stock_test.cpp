/*
 * Tests the model's stock functions against a real database through the ModelDbTest fixture. Each
 * test opens Sessions on the shared pool, seeds a user, category, supplier and products with
 * tagged names, calls the stock functions, and reads stock_quantity back. The concurrent tests
 * commit their seed before starting threads, so each worker's own Session can see the rows. Each
 * worker then opens, uses and commits a separate Session for every move. The other tests work
 * inside one Session, and the decimal test ends with an explicit rollback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/model/catalogue.hpp"
#include "core/model/stock.hpp"
#include "db_test_support.hpp"
#include "model_seed.hpp"

namespace {

namespace model = pos::model;
using pos::db::Session;

// The first stock_of opens a fresh Session, so it is called only after the seeding and moving
// sessions have committed. The second reads through the caller's Session, so moves not yet
// committed in that transaction are visible.
class Stock : public pos::testing::ModelDbTest {
 protected:
  static double stock_of(long long product) {
    Session s(pool());
    return stock_of(s, product);
  }
  static double stock_of(Session& s, long long product) {
    return s.scalar("SELECT stock_quantity FROM product WHERE id = ?", {product}).as_double();
  }
};

// Starting at 500, the 200 committed moves of -1 must leave exactly 300; a move lost between
// concurrent transactions would leave more.
TEST_F(Stock, ConcurrentMovesAllTakeEffect) {
  long long product;
  {
    Session s(pool());
    auto c = pos::testing::seed_catalogue(s, "concurrent");
    product = pos::testing::seed_product(s, c, "M-1", 500);
    // Committed before the threads start, so sessions on other connections find the product row.
    s.commit();
  }
  // 200 sales of one unit from 20 threads, each sale its own transaction.
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t)
    threads.emplace_back([product] {
      for (int i = 0; i < 10; ++i) {
        Session s(pool());
        model::adjust_stock(s, product, -1);
        s.commit();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stock_of(product), 300.0);
}

// 16 threads times 5 tries make 80 attempts against 50 units, so exactly 50 must succeed and the
// other 30 be refused, leaving 0; an oversell would show as more than 50 taken or a negative
// stock.
TEST_F(Stock, ConcurrentCheckedTakesNeverOversell) {
  long long product;
  {
    Session s(pool());
    auto c = pos::testing::seed_catalogue(s, "checked");
    product = pos::testing::seed_product(s, c, "M-2", 50);
    s.commit();
  }
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Session s(pool());
        if (model::take_stock_checked(s, product, 1)) ++taken;
        // Committed even after a refusal, since a refused take leaves nothing in the transaction
        // to undo.
        s.commit();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 50);
  EXPECT_EQ(stock_of(product), 0.0);
}

// Trace: 5.5 against 5 is refused and the stock stays 5; 5 against 5 leaves 0; an id 100000 past p
// is refused. With the stock set to NULL, a take of 1 fails but a take of 0 passes, so NULL acts
// as 0. From NULL, adjust_stock by 2.5 gives 2.5, and -4 then gives -1.5. adjust_stock returns
// false when no row matched.
TEST_F(Stock, CheckedTakeNeedsEnoughStockAndNullCountsAsZero) {
  Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "rules");
  long long p = pos::testing::seed_product(s, c, "M-3", 5);
  EXPECT_FALSE(model::take_stock_checked(s, p, 5.5));
  EXPECT_EQ(model::find_product(s, p)->stock(), 5.0);
  EXPECT_TRUE(model::take_stock_checked(s, p, 5));  // equal suffices
  EXPECT_EQ(model::find_product(s, p)->stock(), 0.0);
  EXPECT_FALSE(model::take_stock_checked(s, p + 100000, 1));  // no such product

  s.exec("UPDATE product SET stock_quantity = NULL WHERE id = ?", {p});
  EXPECT_FALSE(model::take_stock_checked(s, p, 1));
  EXPECT_TRUE(model::take_stock_checked(s, p, 0));
  s.exec("UPDATE product SET stock_quantity = NULL WHERE id = ?", {p});
  EXPECT_TRUE(model::adjust_stock(s, p, 2.5));
  EXPECT_EQ(model::find_product(s, p)->stock_quantity, 2.5);
  EXPECT_TRUE(model::adjust_stock(s, p, -4));  // unchecked moves may go below zero
  EXPECT_EQ(model::find_product(s, p)->stock(), -1.5);
  EXPECT_FALSE(model::adjust_stock(s, p + 100000, 1));
}

// Each entry is product, amount and an optional need the stock must reach. Trace: b holds 2 and
// needs 2, so taking 1 leaves 1; a holds 5 and needs 3, so taking 3 leaves 2; loose goes from -1
// to -2. In the second call, b at 1 is short of its need 2, so the call yields false. An empty
// list yields true.
TEST_F(Stock, TakeAllTestsEveryRowAndSaysWhetherAllPassed) {
  Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "take-all");
  long long a = pos::testing::seed_product(s, c, "TA-1", 5);
  long long b = pos::testing::seed_product(s, c, "TA-2", 2);
  long long loose = pos::testing::seed_product(s, c, "TA-3", -1);
  // A need above the amount: the row must cover the takes before this one too.
  EXPECT_TRUE(model::take_stock_all(s, {{b, 1, 2}, {a, 3, 3}, {loose, 1, std::nullopt}}));
  EXPECT_EQ(stock_of(s, a), 2.0);
  EXPECT_EQ(stock_of(s, b), 1.0);
  EXPECT_EQ(stock_of(s, loose), -2.0);  // untested rows may go below zero
  EXPECT_FALSE(model::take_stock_all(s, {{a, 1, 1}, {b, 2, 2}}));
  EXPECT_TRUE(model::take_stock_all(s, {}));
}

// Two products of 40 units each face 80 attempts that each take one unit of both, so exactly 40
// sales succeed and both stocks end at 0. The opposite listing orders between threads are there so
// that the test also checks that every attempt finishes.
TEST_F(Stock, ConcurrentTakesOfSeveralRowsNeverOversellNorDeadlock) {
  long long a, b;
  {
    Session s(pool());
    auto c = pos::testing::seed_catalogue(s, "take-all-race");
    a = pos::testing::seed_product(s, c, "TR-1", 40);
    b = pos::testing::seed_product(s, c, "TR-2", 40);
    s.commit();
  }
  std::atomic<int> sold{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        Session s(pool());
        // Half the sales list the rows the other way round.
        bool all = t % 2 ? model::take_stock_all(s, {{a, 1, 1}, {b, 1, 1}})
                         : model::take_stock_all(s, {{b, 1, 1}, {a, 1, 1}});
        if (all) {
          s.commit();
          ++sold;
        } else {
          // Rolling back undoes any take this attempt made before the row that was short.
          s.rollback();
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sold.load(), 40);
  EXPECT_EQ(stock_of(a), 0.0);
  EXPECT_EQ(stock_of(b), 0.0);
}

// replace_stock returns the stock it overwrote, or an empty optional for an absent product. Trace:
// 10 replaced by 7 gives previous 10 and difference -3; 7 replaced by 12 gives previous 7 and
// difference 5. So difference is counted minus previous, and the sort by id sets the insertion
// order, which count_records is not relied on to keep.
TEST_F(Stock, ACountRecordsTheStockItReplaced) {
  Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "count");
  long long p = pos::testing::seed_product(s, c, "M-4", 10);
  long long count = model::insert_inventory_count(s, {"Count 2024-05-01 10:00", c.user_id, std::nullopt});
  for (double counted : {7.0, 12.0}) {
    auto previous = model::replace_stock(s, p, counted);
    ASSERT_TRUE(previous);
    model::insert_inventory(s, {count, p, *previous, counted, c.user_id, std::nullopt});
  }
  EXPECT_FALSE(model::replace_stock(s, p + 100000, 1));
  auto records = model::count_records(s, count);
  ASSERT_EQ(records.size(), 2u);
  std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.id < b.id; });
  EXPECT_EQ(records[0].previous_quantity, 10.0);
  EXPECT_EQ(records[0].difference, -3.0);
  EXPECT_EQ(records[1].previous_quantity, 7.0);
  EXPECT_EQ(records[1].difference, 5.0);
  EXPECT_FALSE(records[0].notes);
  EXPECT_EQ(model::find_product(s, p)->stock(), 12.0);
  EXPECT_EQ(model::find_inventory_count(s, count)->name, "Count 2024-05-01 10:00");
}

// lock_stocks is given b twice and an absent id. It is expected to return one row per existing
// product, ordered by id, and a was seeded first. The four figures are packed into one vector of
// doubles so that a single assertion compares them all.
TEST_F(Stock, ABatchedCountLocksReadsAndReplacesManyStocks) {
  Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "batch");
  long long a = pos::testing::seed_product(s, c, "M-6", 4);
  long long b = pos::testing::seed_product(s, c, "M-7", 9);
  const auto held = model::lock_stocks(s, {b, a + 100000, a, b});
  ASSERT_EQ(held.size(), 2u);  // each existing product once, in id order
  EXPECT_EQ((std::vector<double>{static_cast<double>(held[0].id), held[0].stock, static_cast<double>(held[1].id),
                                 held[1].stock}),
            (std::vector<double>{static_cast<double>(a), 4.0, static_cast<double>(b), 9.0}));

  // 1e6 checks that a large figure is stored as given.
  model::set_stocks(s, {{a, 0.5}, {b, 1e6}});
  EXPECT_EQ(model::find_product(s, a)->stock(), 0.5);
  EXPECT_EQ(model::find_product(s, b)->stock(), 1e6);

  long long count = model::insert_inventory_count(s, {"Count", c.user_id, std::nullopt});
  // The second record carries its own created_at text, which count_records must return unchanged;
  // the first passes nullopt. Differences: 0.5 - 4 = -3.5 and 1e6 - 9.
  model::insert_inventories(s, {{count, a, 4, 0.5, c.user_id, std::nullopt}, {count, b, 9, 1e6, c.user_id, "2024-05-01 10:00:00"}});
  auto records = model::count_records(s, count);
  ASSERT_EQ(records.size(), 2u);
  std::sort(records.begin(), records.end(), [](auto& x, auto& y) { return x.id < y.id; });
  EXPECT_EQ(records[0].difference, -3.5);
  EXPECT_EQ(records[1].difference, 1e6 - 9);
  EXPECT_EQ(records[1].created_at, "2024-05-01 10:00:00");
}

// The write-off itself leaves stock at 3, since the checked take of 3 afterwards still succeeds. A
// user id 1000 past the seeded one is expected to be rejected with pos::db::Error.
TEST_F(Stock, AWriteOffNamesItsProductAndUser) {
  Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "damaged");
  long long p = pos::testing::seed_product(s, c, "M-5", 3);
  model::insert_damaged_product(s, {p, c.user_id, 3, "dropped"});
  ASSERT_TRUE(model::take_stock_checked(s, p, 3));
  EXPECT_EQ(model::find_product(s, p)->stock(), 0.0);
  EXPECT_EQ(model::all_damaged_products(s).front().reason, "dropped");
  EXPECT_THROW(model::insert_damaged_product(s, {p, c.user_id + 1000, 1, "x"}), pos::db::Error);
}

// Every write of a stock lands on six decimals, so that sums of moves never
// drift off the decimal figure (0.1 + 0.2 is 0.3, not 0.30000000000000004).
TEST_F(Stock, EveryStockWriteLandsOnTheDecimalFigure) {
  Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "decimals");
  // Each case gives a label, the stock to seed, the write to apply and the exact figure that must
  // be stored.
  struct Case {
    const char* write;
    double start;
    std::function<void(long long)> apply;
    double end;
  };
  const Case cases[] = {
      {"adding", 0.1, [&](long long p) { EXPECT_TRUE(model::adjust_stock(s, p, 0.2)); }, 0.3},
      {"a checked take", 0.3, [&](long long p) { EXPECT_TRUE(model::take_stock_checked(s, p, 0.1)); }, 0.2},
      {"a take of a binary remainder", 0.3,
       [&](long long p) { EXPECT_TRUE(model::take_stock_checked(s, p, 0.1 * 3)); }, 0},
      {"a sale's takes", 0.3, [&](long long p) { EXPECT_TRUE(model::take_stock_all(s, {{p, 0.1, 0.1}})); }, 0.2},
      {"a replacement", 0, [&](long long p) { model::replace_stock(s, p, 0.1000004); }, 0.1},
      {"a count's figures", 0, [&](long long p) { model::set_stocks(s, {{p, 0.1000004}}); }, 0.1},
  };
  // Numbers the product codes DEC-1, DEC-2 and so on, keeping each code unique.
  int n = 0;
  for (const auto& each : cases) {
    long long p = pos::testing::seed_product(s, c, "DEC-" + std::to_string(++n), each.start);
    each.apply(p);
    EXPECT_EQ(stock_of(s, p), each.end) << each.write;
  }
  // A new product's stock, a recipe line (whole units sold of it stay on
  // the stock's decimals), and a count's difference.
  long long fresh = pos::testing::seed_product(s, c, "DEC-new", 0.1000004);
  EXPECT_EQ(stock_of(s, fresh), 0.1);
  long long kit = pos::testing::seed_product(s, c, "DEC-kit");
  model::insert_recipe_line(s, kit, fresh, 0.0025000004);
  EXPECT_EQ(model::recipe_lines(s, kit).at(0).quantity, 0.0025);
  long long count = model::insert_inventory_count(s, {"Count", c.user_id, std::nullopt});
  // 0.3 - 0.1 in binary is 0.19999999999999998; the stored difference must be exactly 0.2, and the
  // reverse record exactly -0.2.
  model::insert_inventory(s, {count, fresh, 0.1, 0.3, c.user_id, std::nullopt});
  model::insert_inventories(s, {{count, fresh, 0.3, 0.1, c.user_id, std::nullopt}});
  auto records = model::count_records(s, count);
  ASSERT_EQ(records.size(), 2u);
  std::sort(records.begin(), records.end(), [](auto& x, auto& y) { return x.id < y.id; });
  EXPECT_EQ(records[0].difference, 0.2);
  EXPECT_EQ(records[1].difference, -0.2);
  // Discards every row the test seeded.
  s.rollback();
}

}  // namespace
