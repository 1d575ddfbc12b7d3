/*
 * Reads and writes inventory counts, their per-product records and damaged-product write-offs, and
 * moves product stock, each move as one statement on the product rows so that concurrent moves add
 * up. The row mappers turn query rows into the header's structs, and the finders join a fixed
 * SELECT prefix to a WHERE or ORDER BY tail through sql(). Figures pass through round_stock before
 * they are bound, and stock_after rounds the resulting stock inside SQL, so both land on
 * kStockDecimals. Batched steps split their input into chunks of kBatchRows rows, one statement
 * per chunk. No function here commits.
 */
#include "core/model/stock.hpp"

#include <algorithm>

#include "core/model/detail.hpp"
#include "platform/util/cents.hpp"

namespace pos::model {

namespace {

// SELECT prefixes with no WHERE; sql() appends a tail, which must begin with a space.
constexpr const char* kCountSelect = "SELECT id, name, user_id, created_at FROM inventory_count";
constexpr const char* kRecordSelect =
    "SELECT id, count_id, product_id, previous_quantity, current_quantity, difference, notes, user_id, created_at "
    "FROM inventory";
constexpr const char* kDamagedSelect =
    "SELECT id, product_id, user_id, quantity, reason, created_at FROM damaged_product";

// Plain concatenation: each `rest` in this file is a fixed literal, so values still travel only as
// placeholders.
std::string sql(const char* select, const char* rest) { return std::string(select) + rest; }

// A stock after a move, rounded by the statement that moves it, so that
// concurrent moves each land on the stock's decimals.
std::string stock_after(const std::string& move) {
  // For the move "COALESCE(stock_quantity, 0) + ?" this yields "ROUND(COALESCE(stock_quantity, 0)
  // + ?, N)", with N being kStockDecimals.
  return "ROUND(" + move + ", " + std::to_string(kStockDecimals) + ")";
}

// Rows per statement of the batched steps: well inside the 65,535
// placeholders a statement may carry.
constexpr std::size_t kBatchRows = 5000;

}  // namespace

// name and created_at may be NULL and become empty optionals.
InventoryCount InventoryCount::from_row(const db::Row& row) {
  return InventoryCount{row["id"].as_int(), row["name"].opt_string(), row["user_id"].as_int(),
                        row["created_at"].opt_string()};
}

// difference is taken as stored; it is not recomputed from the two quantities.
Inventory Inventory::from_row(const db::Row& row) {
  Inventory r;
  r.id = row["id"].as_int();
  r.count_id = row["count_id"].as_int();
  r.product_id = row["product_id"].as_int();
  r.previous_quantity = row["previous_quantity"].as_double();
  r.current_quantity = row["current_quantity"].as_double();
  r.difference = row["difference"].as_double();
  r.notes = row["notes"].opt_string();
  r.user_id = row["user_id"].as_int();
  r.created_at = row["created_at"].opt_string();
  return r;
}

DamagedProduct DamagedProduct::from_row(const db::Row& row) {
  return DamagedProduct{row["id"].as_int(),       row["product_id"].as_int(), row["user_id"].as_int(),
                        row["quantity"].as_double(), row["reason"].as_string(), row["created_at"].opt_string()};
}

std::optional<InventoryCount> find_inventory_count(db::Session& s, long long id) {
  // map_row yields none when query_one finds no row.
  return detail::map_row<InventoryCount>(s.query_one(sql(kCountSelect, " WHERE id = ?"), {id}),
                                         InventoryCount::from_row);
}

std::vector<InventoryCount> all_inventory_counts(db::Session& s) {
  // id DESC orders counts that share a created_at, newest id first.
  return detail::map_rows<InventoryCount>(s.query(sql(kCountSelect, " ORDER BY created_at DESC, id DESC")),
                                          InventoryCount::from_row);
}

long long insert_inventory_count(db::Session& s, const NewInventoryCount& c) {
  // A count with no created_at is stamped with the current UTC time.
  return s.insert("INSERT INTO inventory_count (name, user_id, created_at) VALUES (?, ?, ?)",
                  {c.name, c.user_id, c.created_at.value_or(db::utc_now())});
}

std::vector<Inventory> count_records(db::Session& s, long long count_id) {
  // No ORDER BY, so the records come in whatever order the server returns.
  return detail::map_rows<Inventory>(s.query(sql(kRecordSelect, " WHERE count_id = ?"), {count_id}),
                                     Inventory::from_row);
}

long long insert_inventory(db::Session& s, const NewInventory& r) {
  // difference is computed and rounded here rather than taken from the caller, and notes is never
  // written.
  return s.insert(
      "INSERT INTO inventory (count_id, product_id, previous_quantity, current_quantity, difference, user_id, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {r.count_id, r.product_id, r.previous_quantity, r.current_quantity,
       round_stock(r.current_quantity - r.previous_quantity), r.user_id, r.created_at.value_or(db::utc_now())});
}

// The timestamp is read once, so every record in the call that lacks created_at gets the same
// time. For example, 12,000 records become chunks of 5,000, 5,000 and 2,000 rows, which is three
// statements. An empty vector runs no statement.
void insert_inventories(db::Session& s, const std::vector<NewInventory>& records) {
  const std::string now = db::utc_now();
  for (std::size_t first = 0; first < records.size(); first += kBatchRows) {
    const std::size_t n = std::min(kBatchRows, records.size() - first);
    db::Params params;
    // Seven parameters per record, in the order of the seven placeholders in the row tuple.
    params.reserve(n * 7);
    for (std::size_t i = first; i < first + n; ++i) {
      const NewInventory& r = records[i];
      params.insert(params.end(), {r.count_id, r.product_id, r.previous_quantity, r.current_quantity,
                                   round_stock(r.current_quantity - r.previous_quantity), r.user_id,
                                   r.created_at.value_or(now)});
    }
    // One row tuple per record of the chunk, so n tuples and n * 7 parameters.
    s.exec("INSERT INTO inventory (count_id, product_id, previous_quantity, current_quantity, difference, user_id, "
           "created_at) VALUES " +
               detail::placeholders(n, "(?, ?, ?, ?, ?, ?, ?)"),
           params);
  }
}

std::vector<DamagedProduct> all_damaged_products(db::Session& s) {
  return detail::map_rows<DamagedProduct>(s.query(sql(kDamagedSelect, " ORDER BY created_at DESC, id DESC")),
                                          DamagedProduct::from_row);
}

long long insert_damaged_product(db::Session& s, const NewDamagedProduct& d) {
  // created_at is always the current UTC time; NewDamagedProduct has no field for it.
  return s.insert("INSERT INTO damaged_product (product_id, user_id, quantity, reason, created_at) "
                  "VALUES (?, ?, ?, ?, ?)",
                  {d.product_id, d.user_id, d.quantity, d.reason, db::utc_now()});
}

bool adjust_stock(db::Session& s, long long product_id, double delta) {
  // The delta is rounded before binding. Stock 2.5 with delta -0.75 becomes ROUND(1.75, N). The
  // call returns true when the UPDATE reports an affected row.
  return s.exec("UPDATE product SET stock_quantity = " + stock_after("COALESCE(stock_quantity, 0) + ?") +
                    " WHERE id = ?",
                {round_stock(delta), product_id}) > 0;
}

bool take_stock_checked(db::Session& s, long long product_id, double quantity) {
  // The test and the take are one statement, so two sales cannot both pass
  // the test on the same stock.
  quantity = round_stock(quantity);
  // Rounding first makes the amount taken and the amount tested the same figure. For example, with
  // stock 1 and a quantity of 1.5, the WHERE fails, no row is affected, false is returned and the
  // stock stays 1. A NULL stock passes only a take of 0.
  return s.exec("UPDATE product SET stock_quantity = " + stock_after("COALESCE(stock_quantity, 0) - ?") +
                    " WHERE id = ? AND COALESCE(stock_quantity, 0) >= ?",
                {quantity, product_id, quantity}) > 0;
}

bool take_stock_all(db::Session& s, const std::vector<StockTake>& takes) {
  // An empty list succeeds without a statement.
  if (takes.empty()) return true;
  // Each take adds "WHEN id THEN amount". A product listed twice still matches one row, and the
  // CASE uses its first WHEN, so the affected count falls short and the call returns false.
  std::string amounts = "CASE id";
  std::string needs = "CASE id";
  db::Params amount_params, need_params, id_params;
  for (const auto& t : takes) {
    amounts += " WHEN ? THEN ?";
    amount_params.insert(amount_params.end(), {t.product_id, round_stock(t.amount)});
    if (t.need) {
      needs += " WHEN ? THEN ?";
      need_params.insert(need_params.end(), {t.product_id, round_stock(*t.need)});
    }
    id_params.push_back(t.product_id);
  }
  // An untested row compares its stock with itself; with no tested row there
  // is no test (a CASE needs at least one WHEN).
  const std::string test = need_params.empty()
                               ? std::string()
                               : " AND COALESCE(stock_quantity, 0) >= (" + needs + " ELSE COALESCE(stock_quantity, 0) END)";
  // ORDER BY id makes the single-table UPDATE visit, and so lock, the rows in ascending id order.
  std::string sql = "UPDATE product SET stock_quantity = " +
                    stock_after("COALESCE(stock_quantity, 0) - (" + amounts + " END)") + " WHERE id IN (" +
                    detail::placeholders(takes.size()) + ")" + test + " ORDER BY id";
  // Parameters follow the order of the ? marks in the SQL: the amounts CASE in SET, then the IN
  // list, then the needs CASE in WHERE. Moving any part of the SQL means reordering these.
  db::Params params = amount_params;
  params.insert(params.end(), id_params.begin(), id_params.end());
  params.insert(params.end(), need_params.begin(), need_params.end());
  // Each row either passes its test and is updated, or is skipped. With 3 takes and one stock
  // short, exec reports 2 and the result is false.
  return s.exec(sql, params) == static_cast<long long>(takes.size());
}

std::vector<StockRow> stock_rows(db::Session& s, const std::vector<long long>& ids) {
  // Returns early because "IN ()" is not valid SQL.
  if (ids.empty()) return {};
  db::Params params(ids.begin(), ids.end());
  std::vector<StockRow> out;
  // Missing ids yield no row, and the result order is not set.
  for (const auto& row : s.query("SELECT id, name, COALESCE(stock_quantity, 0) AS stock FROM product WHERE id IN (" +
                                     detail::placeholders(ids.size()) + ")",
                                 params))
    out.push_back({row["id"].as_int(), row["name"].as_string(), row["stock"].as_double()});
  return out;
}

SaleStock sale_stock(db::Session& s, const std::vector<long long>& kits, const std::vector<long long>& ids) {
  // With no kits there are no recipe lines to read, so a plain stock read suffices.
  if (kits.empty()) return {{}, stock_rows(s, ids)};
  const std::string in_kits = "(" + detail::placeholders(kits.size()) + ")";
  db::Params params(kits.begin(), kits.end());
  // Parameters follow the SQL's placeholders: kits for the recipe IN, ids for the product IN, then
  // kits again for the ingredient subquery.
  params.insert(params.end(), ids.begin(), ids.end());
  params.insert(params.end(), kits.begin(), kits.end());
  SaleStock out;
  // kind 0 rows are recipe lines and kind 1 rows are stocks. ORDER BY kind puts every recipe
  // first, and a stock row's product_id is NULL, so stock rows sort by id alone.
  for (const auto& row : s.query(
           "SELECT 0 AS kind, r.id, r.product_id, r.ingredient_id, r.quantity, NULL AS name, NULL AS stock "
           "FROM product_ingredient r WHERE r.product_id IN " + in_kits +
           " UNION ALL SELECT 1, p.id, NULL, NULL, NULL, p.name, COALESCE(p.stock_quantity, 0) FROM product p "
           "WHERE p.id IN (" + detail::placeholders(ids.size()) +
           ") OR p.id IN (SELECT ingredient_id FROM product_ingredient WHERE product_id IN " + in_kits +
           ") ORDER BY kind, product_id, id",
           params)) {
    // A recipe-line row, whose name and stock columns are NULL.
    if (row["kind"].as_int() == 0) {
      out.recipes.push_back(ProductIngredient::from_row(row));
    } else {
      out.rows.push_back({row["id"].as_int(), row["name"].as_string(), row["stock"].as_double()});
    }
  }
  return out;
}

std::optional<double> replace_stock(db::Session& s, long long product_id, double quantity) {
  // FOR UPDATE holds the row lock until the caller's transaction ends, so the value returned is
  // exactly the stock that the UPDATE replaces.
  auto row = s.query_one("SELECT COALESCE(stock_quantity, 0) FROM product WHERE id = ? FOR UPDATE", {product_id});
  if (!row) return std::nullopt;
  s.exec("UPDATE product SET stock_quantity = ? WHERE id = ?", {round_stock(quantity), product_id});
  // The old stock as read (NULL as 0); the new one is rounded, the returned one is not.
  return (*row)[0].as_double();
}

std::vector<StockRow> lock_stocks(db::Session& s, std::vector<long long> ids) {
  // Sorting and removing duplicates gives each id one place in the ascending lock order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<StockRow> out;
  out.reserve(ids.size());
  // Ascending chunks of ascending ids, each read as a range of the primary
  // key, so the rows are locked in ascending id order throughout. A long IN
  // list would otherwise become a joined table of ids, read in no set order.
  for (std::size_t first = 0; first < ids.size(); first += kBatchRows) {
    const std::size_t n = std::min(kBatchRows, ids.size() - first);
    const db::Params params(ids.begin() + static_cast<std::ptrdiff_t>(first),
                            ids.begin() + static_cast<std::ptrdiff_t>(first + n));
    // SET STATEMENT changes the setting for this SELECT only. Missing ids yield no row, so the
    // result can be shorter than the ids.
    for (const auto& row : s.query("SET STATEMENT in_predicate_conversion_threshold = 0 FOR "
                                   "SELECT id, name, COALESCE(stock_quantity, 0) AS stock FROM product WHERE id IN (" +
                                       detail::placeholders(n) + ") ORDER BY id FOR UPDATE",
                                   params))
      out.push_back({row["id"].as_int(), row["name"].as_string(), row["stock"].as_double()});
  }
  return out;
}

void set_stocks(db::Session& s, const std::vector<StockFigure>& figures) {
  // Each chunk joins a derived table of (id, figure) rows on the primary key,
  // so a statement costs as many row look-ups as it carries figures. The
  // first row names the columns; the rest are one VALUES list, which the
  // server reads far faster than as many SELECTs.
  for (std::size_t first = 0; first < figures.size(); first += kBatchRows) {
    const std::size_t n = std::min(kBatchRows, figures.size() - first);
    // The first row names the columns. With 3 figures the text is "SELECT ? AS id, ? AS quantity
    // UNION ALL VALUES (?, ?), (?, ?)", carrying 6 parameters; a single figure needs no VALUES.
    std::string rows = "SELECT ? AS id, ? AS quantity";
    if (n > 1) rows += " UNION ALL VALUES " + detail::placeholders(n - 1, "(?, ?)");
    db::Params params;
    params.reserve(n * 2);
    for (std::size_t i = first; i < first + n; ++i)
      params.insert(params.end(), {figures[i].product_id, round_stock(figures[i].quantity)});
    // A figure whose product does not exist joins no row and is dropped. An empty vector runs no
    // statement.
    s.exec("UPDATE product p JOIN (" + rows + ") f ON f.id = p.id SET p.stock_quantity = f.quantity", params);
  }
}

}  // namespace pos::model
