#pragma once
// Stock counts, damaged goods, and the only ways a product's stock moves.
#include <optional>
#include <string>
#include <vector>

#include "core/model/catalogue.hpp"
#include "platform/db/db.hpp"

namespace pos::model {

struct InventoryCount {
  long long id = 0;
  std::optional<std::string> name;
  long long user_id = 0;
  std::optional<std::string> created_at;

  static InventoryCount from_row(const db::Row& row);
};

struct NewInventoryCount {
  std::optional<std::string> name;
  long long user_id = 0;
  std::optional<std::string> created_at;  // none: the current UTC time
};

// One product's record in a count.
struct Inventory {
  long long id = 0;
  long long count_id = 0;
  long long product_id = 0;
  double previous_quantity = 0;
  double current_quantity = 0;
  double difference = 0;  // current - previous
  std::optional<std::string> notes;
  long long user_id = 0;
  std::optional<std::string> created_at;

  static Inventory from_row(const db::Row& row);
};

struct NewInventory {
  long long count_id = 0;
  long long product_id = 0;
  double previous_quantity = 0;
  double current_quantity = 0;
  long long user_id = 0;
  std::optional<std::string> created_at;  // none: the current UTC time
};

struct DamagedProduct {
  long long id = 0;
  long long product_id = 0;
  long long user_id = 0;
  double quantity = 0;
  std::string reason;
  std::optional<std::string> created_at;

  static DamagedProduct from_row(const db::Row& row);
};

struct NewDamagedProduct {
  long long product_id = 0;
  long long user_id = 0;
  double quantity = 0;
  std::string reason;
};

std::optional<InventoryCount> find_inventory_count(db::Session& s, long long id);
// Newest first.
std::vector<InventoryCount> all_inventory_counts(db::Session& s);
long long insert_inventory_count(db::Session& s, const NewInventoryCount& count);
// The records of one count.
std::vector<Inventory> count_records(db::Session& s, long long count_id);
// Stores difference = current - previous, on the stock's decimals.
long long insert_inventory(db::Session& s, const NewInventory& record);
// insert_inventory for many records, in a few multi-row statements.
void insert_inventories(db::Session& s, const std::vector<NewInventory>& records);

// Newest first.
std::vector<DamagedProduct> all_damaged_products(db::Session& s);
long long insert_damaged_product(db::Session& s, const NewDamagedProduct& damaged);

// Every stock move goes through these, each one statement on the product row,
// so concurrent sales, purchases, counts and write-offs all add up. A NULL
// stock counts as 0. Figures and the stocks they leave are rounded to
// kStockDecimals. They join the caller's transaction and never commit.

// Adds `delta` (negative takes). False when there is no such product.
bool adjust_stock(db::Session& s, long long product_id, double delta);
// Takes `quantity` only when the stock holds at least that much; false (stock
// untouched) when it is short or the product does not exist.
bool take_stock_checked(db::Session& s, long long product_id, double quantity);
// One row of a sale's take: `amount` leaves the row's stock, provided that the
// stock holds at least `need` (none: untested).
struct StockTake {
  long long product_id = 0;
  double amount = 0;
  std::optional<double> need;
};
// All takes in one statement, which locks the rows in id order, so sales that
// share products queue instead of deadlocking. True when every row passed its
// test; false leaves the rows that passed lowered, so the caller must roll back.
bool take_stock_all(db::Session& s, const std::vector<StockTake>& takes);
// The name and stock (NULL as 0) of each existing product among `ids`.
struct StockRow {
  long long id = 0;
  std::string name;
  double stock = 0;
};
std::vector<StockRow> stock_rows(db::Session& s, const std::vector<long long>& ids);
// What a sale's stock test reads, in one statement: the recipe lines of `kits`
// (by product, then line id) and the stock rows of `ids` (the kits among them)
// and of those lines' ingredients (a row that is gone is missing).
struct SaleStock {
  std::vector<ProductIngredient> recipes;
  std::vector<StockRow> rows;
};
SaleStock sale_stock(db::Session& s, const std::vector<long long>& kits, const std::vector<long long>& ids);
// Sets the stock to `quantity` (a count) and returns the stock it replaced,
// read under the row lock; none when there is no such product.
std::optional<double> replace_stock(db::Session& s, long long product_id, double quantity);

// A count's steps, each a few statements however many products it holds.
// lock_stocks locks the existing products among `ids` in ascending id order,
// so that work which then moves several of them cannot deadlock with other
// such work, and answers each one's stock (NULL as 0) read under that lock;
// set_stocks then writes the stocks counted.
std::vector<StockRow> lock_stocks(db::Session& s, std::vector<long long> ids);
struct StockFigure {
  long long product_id = 0;
  double quantity = 0;
};
void set_stocks(db::Session& s, const std::vector<StockFigure>& figures);

}  // namespace pos::model
