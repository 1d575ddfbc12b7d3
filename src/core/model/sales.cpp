/*
 * Data access for the dining side: tables, per-table cart lines, discounts, and receipts with
 * their lines and returns. Cart lines are keyed by a numeric table_number, while tables carry a
 * text number, and helpers convert between the two the way the server compares them. Edits of one
 * table are ordered by a server-wide named lock (lock_table_cart then unlock_table_cart) and a
 * per-table revision counter that readers fetch together with the lines. Repeated saves and
 * counter sales are recognised by ids stored in cart_save and counter_sale, and receipt numbers
 * come from a single-row counter raised in one statement.
 */
#include "core/model/sales.hpp"

#include "core/model/detail.hpp"

#include <stdexcept>

namespace pos::model {

namespace {

constexpr const char* kTableSelect = "SELECT id, number, status, created_at FROM `table`";
constexpr const char* kCartSelect = "SELECT id, table_number, product_id, quantity, price FROM cart_item";
constexpr const char* kDiscountSelect = "SELECT id, name, percentage, active, created_at FROM discount";
constexpr const char* kReceiptSelect =
    "SELECT id, order_code, table_number, user_id, subtotal, discount, total, status, cancelled_amount, "
    "created_at, statust, service_type FROM receipt";
constexpr const char* kReceiptItemSelect =
    "SELECT id, receipt_id, product_name, quantity, price, status, cancelled_at FROM receipt_item";

std::string sql(const char* select, const char* rest) { return std::string(select) + rest; }

}  // namespace

DiningTable DiningTable::from_row(const db::Row& row) {
  return DiningTable{row["id"].as_int(), row["number"].as_string(), row["status"].opt_string(),
                     row["created_at"].opt_string()};
}

// Cart quantities are whole numbers, read with as_int, unlike the double quantities of purchase
// lines.
CartItem CartItem::from_row(const db::Row& row) {
  return CartItem{row["id"].as_int(), row["table_number"].as_int(), row["product_id"].as_int(),
                  row["quantity"].as_int(), row["price"].as_double()};
}

// A NULL active column stays an empty optional through opt_bool rather than reading as false.
Discount Discount::from_row(const db::Row& row) {
  return Discount{row["id"].as_int(), row["name"].as_string(), row["percentage"].as_double(),
                  detail::opt_bool(row["active"]), row["created_at"].opt_string()};
}

// The percentage is formatted by db::float_text rather than std::to_string, so its digits follow
// that formatter.
std::string discount_text(const Discount& discount) {
  return "<Discount " + discount.name + " - " + db::float_text(discount.percentage) + "%>";
}

// Two columns are kept apart: statust is the one filtered for 'active', and status is what
// record_receipt_correction sets. cancelled_amount stays unset when NULL.
Receipt Receipt::from_row(const db::Row& row) {
  Receipt r;
  r.id = row["id"].as_int();
  r.order_code = row["order_code"].as_string();
  r.table_number = row["table_number"].as_int();
  r.user_id = row["user_id"].as_int();
  r.subtotal = row["subtotal"].as_double();
  r.discount = row["discount"].as_double();
  r.total = row["total"].as_double();
  r.status = row["status"].opt_string();
  r.cancelled_amount = row["cancelled_amount"].opt_double();
  r.created_at = row["created_at"].opt_string();
  r.statust = row["statust"].opt_string();
  r.service_type = row["service_type"].as_string();
  return r;
}

ReceiptItem ReceiptItem::from_row(const db::Row& row) {
  return ReceiptItem{row["id"].as_int(),           row["receipt_id"].as_int(), row["product_name"].as_string(),
                     row["quantity"].as_int(),     row["price"].as_double(),   row["status"].opt_string(),
                     row["cancelled_at"].opt_string()};
}

// Dining tables

std::vector<DiningTable> all_tables(db::Session& s) {
  return detail::map_rows<DiningTable>(s.query(kTableSelect), DiningTable::from_row);
}

std::optional<DiningTable> find_table(db::Session& s, long long id) {
  return detail::map_row<DiningTable>(s.query_one(sql(kTableSelect, " WHERE id = ?"), {id}),
                                      DiningTable::from_row);
}

std::optional<DiningTable> find_table_by_number(db::Session& s, std::string_view number) {
  return detail::map_row<DiningTable>(s.query_one(sql(kTableSelect, " WHERE number = ?"), {number}),
                                      DiningTable::from_row);
}

long long insert_table(db::Session& s, std::string_view number) {
  // Each new table starts with status 'available'.
  return s.insert("INSERT INTO `table` (number, status, created_at) VALUES (?, ?, ?)",
                  {number, "available", db::utc_now()});
}

// Cart lines are not removed with the table, because they are keyed by table_number, not by this
// id.
void delete_table(db::Session& s, long long id) { s.exec("DELETE FROM `table` WHERE id = ?", {id}); }

bool table_text_has_cart_items(db::Session& s, std::string_view number) {
  // The text is compared with the integer table_number column, so the server converts it first:
  // '7' and '7.0' both match table 7.
  return s.query_one("SELECT 1 FROM cart_item WHERE table_number = ? LIMIT 1", {number}).has_value();
}

std::optional<long long> cart_table_number_of_text(db::Session& s, std::string_view number) {
  // The conversion the comparison with an INT column makes; a text that is no
  // number reads as 0 there too.
  db::Value v = s.scalar("SELECT CAST(? AS DOUBLE)", {number});
  double d = v.as_double();
  // Rejects NaN, values past about ±9.2e18 (where the cast to long long would overflow) and any
  // fraction, which no integer column can equal. For example, '12' gives 12, '12.5' gives none and
  // 'abc' gives 0.
  if (!(d >= -9.2e18 && d <= 9.2e18) || d != static_cast<double>(static_cast<long long>(d))) return std::nullopt;
  return static_cast<long long>(d);
}

long long count_tables(db::Session& s) { return s.scalar("SELECT COUNT(*) FROM `table`").as_int(); }

// Cart lines

std::vector<CartItem> cart_items_of_table(db::Session& s, long long table_number) {
  return detail::map_rows<CartItem>(s.query(sql(kCartSelect, " WHERE table_number = ?"), {table_number}),
                                    CartItem::from_row);
}

std::vector<CartItem> all_cart_items(db::Session& s) {
  return detail::map_rows<CartItem>(s.query(kCartSelect), CartItem::from_row);
}

// If a product sits on several lines of the table, one of them is returned, and no ORDER BY
// decides which.
std::optional<CartItem> find_cart_item(db::Session& s, long long table_number, long long product_id) {
  return detail::map_row<CartItem>(
      s.query_one(sql(kCartSelect, " WHERE table_number = ? AND product_id = ? LIMIT 1"), {table_number, product_id}),
      CartItem::from_row);
}

long long insert_cart_item(db::Session& s, long long table_number, long long product_id, long long quantity,
                           double price) {
  return s.insert("INSERT INTO cart_item (table_number, product_id, quantity, price) VALUES (?, ?, ?, ?)",
                  {table_number, product_id, quantity, price});
}

void update_cart_item(db::Session& s, long long id, long long quantity, double price) {
  s.exec("UPDATE cart_item SET quantity = ?, price = ? WHERE id = ?", {quantity, price, id});
}

bool take_units_off_cart_item(db::Session& s, long long id, long long units) {
  // The condition decides, not what the caller read: two requests taking the
  // same units cannot both find them.
  if (s.exec("UPDATE cart_item SET quantity = quantity - ? WHERE id = ? AND quantity >= ?", {units, id, units}) == 0)
    return false;
  // Removes the line only once nothing is left. For example, quantity 3 minus 3 reaches 0 and the
  // line is deleted, while taking 4 matches no row and returns false.
  s.exec("DELETE FROM cart_item WHERE id = ? AND quantity = 0", {id});
  return true;
}

// Returns the number of lines removed, which is 0 for an empty cart.
long long delete_cart_of_table(db::Session& s, long long table_number) {
  return s.exec("DELETE FROM cart_item WHERE table_number = ?", {table_number});
}

// Lines with id 0 become one multi-row INSERT. The others are rewritten by one UPDATE whose CASE
// expressions map each id to its new quantity and price. Existing lines must belong to the table,
// since the UPDATE matches them by id alone.
void write_cart_lines(db::Session& s, long long table_number, const std::vector<CartLineWrite>& lines) {
  db::Params inserts, quantities, prices, ids;
  std::size_t new_lines = 0;
  for (const auto& l : lines) {
    if (l.id == 0) {
      // Four values per new line, matching the "(?, ?, ?, ?)" group that is repeated new_lines
      // times.
      inserts.insert(inserts.end(), {table_number, l.product_id, l.quantity, l.price});
      ++new_lines;
    } else {
      quantities.insert(quantities.end(), {l.id, l.quantity});
      prices.insert(prices.end(), {l.id, l.price});
      ids.push_back(l.id);
    }
  }
  if (new_lines)
    s.exec("INSERT INTO cart_item (table_number, product_id, quantity, price) VALUES " +
               detail::placeholders(new_lines, "(?, ?, ?, ?)"),
           inserts);
  // With no existing lines there is nothing to update, and an empty IN () list would be invalid
  // SQL.
  if (ids.empty()) return;
  // A line posted twice is set twice; CASE takes its first WHEN, so the
  // later value goes first.
  std::string when_quantity, when_price;
  // One WHEN per entry, duplicates included, so the count of ? marks equals the count of values
  // bound.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    when_quantity += " WHEN ? THEN ?";
    when_price += " WHEN ? THEN ?";
  }
  auto reversed_pairs = [](const db::Params& pairs) {
    db::Params out;
    // Walks the (id, value) pairs from the end, keeping each pair's inner order. For example, ids
    // 5, 7, 5 with quantities 1, 2, 3 give WHEN 5 THEN 3, WHEN 7 THEN 2, WHEN 5 THEN 1, so id 5
    // gets 3.
    for (std::size_t i = pairs.size(); i >= 2; i -= 2) out.insert(out.end(), {pairs[i - 2], pairs[i - 1]});
    return out;
  };
  db::Params params = reversed_pairs(quantities);
  db::Params reversed_prices = reversed_pairs(prices);
  // Bound in statement order: every quantity WHEN pair, then every price WHEN pair, then the ids
  // of the IN list.
  params.insert(params.end(), reversed_prices.begin(), reversed_prices.end());
  params.insert(params.end(), ids.begin(), ids.end());
  s.exec("UPDATE cart_item SET quantity = CASE id" + when_quantity + " END, price = CASE id" + when_price +
             " END WHERE id IN (" + detail::placeholders(ids.size()) + ")",
         params);
}

void delete_cart_items(db::Session& s, const std::vector<long long>& ids) {
  // An empty list returns at once, since IN () is not valid SQL.
  if (ids.empty()) return;
  s.exec("DELETE FROM cart_item WHERE id IN (" + detail::placeholders(ids.size()) + ")",
         db::Params(ids.begin(), ids.end()));
}

namespace {
#define NAMED_CART_COLUMNS \
  "SELECT c.id, c.table_number, c.product_id, c.quantity, c.price, p.name AS product_name FROM cart_item c "
// The inner join drops lines whose product row is gone before they reach named_cart_items.
constexpr const char* kNamedCartSelect = NAMED_CART_COLUMNS "JOIN product p ON p.id = c.product_id";
#undef NAMED_CART_COLUMNS

// The lines of `rows` whose product still exists.
std::vector<NamedCartItem> named_cart_items(const db::Rows& rows) {
  std::vector<NamedCartItem> out;
  out.reserve(rows.size());
  // Skips rows with no product name. These are the revision-only rows of the UNION, and lines
  // whose product is missing under table_cart's LEFT JOIN.
  for (const auto& row : rows)
    if (!row["product_name"].is_null()) out.push_back({CartItem::from_row(row), row["product_name"].as_string()});
  return out;
}
}  // namespace

std::vector<NamedCartItem> named_cart_items_of_table_text(db::Session& s, std::string_view table_number) {
  // The table number is bound as text, so it is converted by the server before being compared with
  // the integer column.
  return named_cart_items(s.query(sql(kNamedCartSelect, " WHERE c.table_number = ? ORDER BY c.id"), {table_number}));
}

NamedCartItems all_named_cart_items_with_revisions(db::Session& s) {
  // The lines, then a row for each revision (no line, no name): one statement, so
  // the lines and the revisions are of one moment.
  auto rows = s.query(
      "SELECT c.id, c.table_number, c.product_id, c.quantity, c.price, p.name AS product_name, "
      "COALESCE(r.revision, 0) AS revision FROM cart_item c JOIN product p ON p.id = c.product_id "
      "LEFT JOIN table_revision r ON r.table_number = c.table_number "
      "UNION ALL SELECT NULL, r.table_number, NULL, NULL, NULL, NULL, r.revision FROM table_revision r "
      "ORDER BY id");
  // named_cart_items drops the revision-only rows, whose product_name is NULL.
  NamedCartItems out{named_cart_items(rows), {}};
  // Every row writes its table's revision, and line rows and revision rows carry the same value
  // for a table. A table with lines but no revision row gets 0.
  for (const auto& row : rows) out.revisions[row["table_number"].as_int()] = row["revision"].as_int();
  return out;
}

bool table_has_cart_items(db::Session& s, long long table_number) {
  return s.query_one("SELECT 1 FROM cart_item WHERE table_number = ? LIMIT 1", {table_number}).has_value();
}

// With names given, one UNION statement returns the named products (is_line 0) and the table's
// cart lines (is_line 1) from one snapshot, with products first. The product half gets five
// leading NULL line columns. The line half is padded with one NULL per product column, so both
// halves have the same width.
CartAndProducts cart_and_products(db::Session& s, long long table_number, const std::vector<std::string>& names) {
  // With no names there is nothing to look up, so this is a plain cart read.
  if (names.empty()) return {cart_items_of_table(s, table_number), {}};
  db::Params params;
  std::string text = products_by_names_select(
      names, params, "0 AS is_line, NULL AS line_id, NULL AS line_product, NULL AS line_quantity, NULL AS line_price, ");
  text += " UNION ALL SELECT 1, c.id, c.product_id, c.quantity, c.price";
  for (std::size_t i = 0; i < product_column_count(); ++i) text += ", NULL";
  text += " FROM cart_item c WHERE c.table_number = ? ORDER BY is_line, line_id";
  // The table number is bound last, after the values that products_by_names_select added to
  // params.
  params.push_back(table_number);
  CartAndProducts out;
  ProductsByName products;
  for (const auto& row : s.query(text, params)) {
    if (row["is_line"].as_int() == 1) {
      out.lines.push_back(CartItem{row["line_id"].as_int(), table_number, row["line_product"].as_int(),
                                   row["line_quantity"].as_int(), row["line_price"].as_double()});
    } else {
      products.add(row);
    }
  }
  out.products = products.of(names);
  return out;
}

// The LEFT JOIN keeps every line of the table. A line whose product row is missing comes back with
// an empty optional, detected by its NULL product id. The line columns are aliased so that the
// product's own id column stays free for Product::from_row.
std::vector<std::pair<CartItem, std::optional<Product>>> cart_lines_with_products(db::Session& s,
                                                                                  long long table_number) {
  std::vector<std::pair<CartItem, std::optional<Product>>> out;
  for (const auto& row : s.query("SELECT c.id AS line_id, c.product_id AS line_product, c.quantity AS line_quantity, "
                                 "c.price AS line_price, " + product_columns("p") +
                                     " FROM cart_item c LEFT JOIN product p ON p.id = c.product_id "
                                     "WHERE c.table_number = ? ORDER BY c.id",
                                 {table_number})) {
    CartItem line{row["line_id"].as_int(), table_number, row["line_product"].as_int(), row["line_quantity"].as_int(),
                  row["line_price"].as_double()};
    out.emplace_back(line, row["id"].is_null() ? std::nullopt : std::optional(Product::from_row(row)));
  }
  return out;
}

TableCart table_cart(db::Session& s, long long table_number) {
  // One row at least: the table's revision, beside no line when it has none.
  // A line whose product is gone has no name: it holds the table but is not listed.
  auto rows = s.query(
      "SELECT c.id, c.table_number, c.product_id, c.quantity, c.price, p.name AS product_name, "
      "COALESCE(r.revision, 0) AS revision FROM (SELECT ? AS number) t "
      "LEFT JOIN cart_item c ON c.table_number = t.number LEFT JOIN product p ON p.id = c.product_id "
      "LEFT JOIN table_revision r ON r.table_number = t.number ORDER BY c.id",
      {table_number});
  // The one-row derived table t guarantees at least one row, and that row carries the table's
  // revision even when the table has no lines.
  TableCart cart{named_cart_items(rows), false, rows.empty() ? 0 : rows.front()["revision"].as_int()};
  // With no lines the LEFT JOIN leaves c.id NULL in the single row. A line whose product is gone
  // still marks the table occupied, though it is not listed.
  cart.occupied = !rows.empty() && !rows.front()["id"].is_null();
  return cart;
}

long long table_revision(db::Session& s, long long table_number) {
  // A table whose revision was never raised has no row and reads as revision 0.
  return s.scalar("SELECT COALESCE((SELECT revision FROM table_revision WHERE table_number = ?), 0)", {table_number})
      .as_int();
}

void raise_table_revision(db::Session& s, long long table_number) {
  // The first raise inserts revision 1. When the row already exists, the duplicate-key branch adds
  // 1 to it.
  s.exec("INSERT INTO table_revision (table_number, revision) VALUES (?, 1) "
         "ON DUPLICATE KEY UPDATE revision = revision + 1",
         {table_number});
}

TableState table_state(db::Session& s, long long table_number) {
  auto row = s.query_one(
      "SELECT EXISTS(SELECT 1 FROM cart_item WHERE table_number = ?) AS occupied, "
      "COALESCE((SELECT revision FROM table_revision WHERE table_number = ?), 0) AS revision",
      {table_number, table_number});
  // A SELECT without FROM always yields exactly one row, so the dereference of row always has a
  // value.
  return TableState{(*row)["occupied"].as_bool(), (*row)["revision"].as_int()};
}

long long count_occupied_tables(db::Session& s) {
  // Counts distinct table numbers that have lines, whether or not a table row exists for them.
  return s.scalar("SELECT COUNT(DISTINCT table_number) FROM cart_item").as_int();
}

namespace {
// Named locks are server-wide: the database's name keeps two databases on one
// server apart, and the hash keeps the name within the 64 characters allowed.
void get_named_lock(db::Session& s, const std::string& key, double timeout_seconds, const std::string& busy) {
  // GET_LOCK gives 1 when granted and 0 after timeout_seconds. Both 0 and NULL throw with the
  // caller's busy text.
  db::Value granted = s.scalar_without_tables("SELECT GET_LOCK(MD5(CONCAT(DATABASE(), ':', ?)), ?)", {key, timeout_seconds});
  if (granted.is_null() || granted.as_int() != 1) throw std::runtime_error(busy);
}

// The result of RELEASE_LOCK is not checked.
void release_named_lock(db::Session& s, const std::string& key) {
  s.scalar_without_tables("SELECT RELEASE_LOCK(MD5(CONCAT(DATABASE(), ':', ?)))", {key});
}
}  // namespace

std::string table_busy_message(long long table_number) {
  return "Table " + std::to_string(table_number) + " is busy, try again";
}

void lock_table_cart(db::Session& s, long long table_number, double timeout_seconds) {
  // The key is "cart:" followed by the number, for example "cart:12". The lock stays held until
  // unlock_table_cart is called with the same number or the connection ends.
  get_named_lock(s, "cart:" + std::to_string(table_number), timeout_seconds, table_busy_message(table_number));
}

void unlock_table_cart(db::Session& s, long long table_number) {
  release_named_lock(s, "cart:" + std::to_string(table_number));
}

namespace {
// Old ids go a few at a time, so no save waits long for the clean-up.
constexpr int kCartSaveCleanupBatch = 20;
}  // namespace

// Returns none when the save id was never recorded or has already been cleaned up.
std::optional<long long> cart_save_table(db::Session& s, std::string_view save_id) {
  const auto row = s.query_one("SELECT table_number FROM cart_save WHERE save_id = ?", {save_id});
  return row ? std::optional((*row)[0].as_int()) : std::nullopt;
}

// Returns true only when this save id was not stored before.
bool record_cart_save(db::Session& s, std::string_view save_id, long long table_number) {
  const std::string now = db::utc_now();
  // Removes at most 20 entries per call, taking those older than two days and oldest first, so old
  // ids drain over several saves.
  s.exec("DELETE FROM cart_save WHERE saved_at < DATE_SUB(?, INTERVAL 2 DAY) ORDER BY saved_at LIMIT " +
             std::to_string(kCartSaveCleanupBatch),
         {now});
  // A save of the same id under another table's lock may hold the key: the
  // insert waits for it, and finds it taken once that save has committed.
  return s.exec("INSERT IGNORE INTO cart_save (save_id, table_number, saved_at) VALUES (?, ?, ?)",
                {save_id, table_number, now}) == 1;
}

std::optional<std::string> counter_sale_code(db::Session& s, std::string_view sale_id) {
  // The inner join means a claimed sale whose receipt_id is not yet set yields no code.
  const auto row = s.query_one(
      "SELECT r.order_code FROM counter_sale c JOIN receipt r ON r.id = c.receipt_id WHERE c.sale_id = ?", {sale_id});
  return row ? std::optional((*row)[0].as_string()) : std::nullopt;
}

bool claim_counter_sale(db::Session& s, std::string_view sale_id) {
  // INSERT IGNORE reports 1 affected row only for the first claim of a sale id. A repeat reports 0
  // and returns false.
  return s.exec("INSERT IGNORE INTO counter_sale (sale_id) VALUES (?)", {sale_id}) == 1;
}

void record_counter_sale(db::Session& s, std::string_view sale_id, long long receipt_id) {
  // Completes a claim made by claim_counter_sale. Until this runs, counter_sale_code finds nothing
  // for the id.
  s.exec("UPDATE counter_sale SET receipt_id = ? WHERE sale_id = ?", {receipt_id, sale_id});
}

// Discounts

std::vector<Discount> all_discounts(db::Session& s) {
  return detail::map_rows<Discount>(s.query(kDiscountSelect), Discount::from_row);
}

std::vector<Discount> active_discounts(db::Session& s) {
  // active <> 0 leaves out rows where active is NULL as well as rows where it is 0.
  return detail::map_rows<Discount>(s.query(sql(kDiscountSelect, " WHERE active <> 0")), Discount::from_row);
}

std::optional<Discount> find_discount(db::Session& s, long long id) {
  return detail::map_row<Discount>(s.query_one(sql(kDiscountSelect, " WHERE id = ?"), {id}), Discount::from_row);
}

long long insert_discount(db::Session& s, const NewDiscount& d) {
  return s.insert("INSERT INTO discount (name, percentage, active, created_at) VALUES (?, ?, ?, ?)",
                  {d.name, d.percentage, d.active, db::utc_now()});
}

std::optional<Discount> find_discount_named(db::Session& s, const db::Value& name, long long except_id) {
  // except_id excludes one row, so an edit can check its new name against every other discount.
  return detail::map_row<Discount>(
      s.query_one(sql(kDiscountSelect, " WHERE name = ? AND id <> ? LIMIT 1"), {name, except_id}),
      Discount::from_row);
}

// Returns the number of rows the update changed.
long long update_discount(db::Session& s, long long id, const db::Value& name, double percentage, bool active) {
  return s.exec("UPDATE discount SET name = ?, percentage = ?, active = ? WHERE id = ?", {name, percentage, active, id});
}

long long delete_discount(db::Session& s, long long id) { return s.exec("DELETE FROM discount WHERE id = ?", {id}); }

// Receipts

std::optional<Receipt> find_receipt(db::Session& s, long long id) {
  return detail::map_row<Receipt>(s.query_one(sql(kReceiptSelect, " WHERE id = ?"), {id}), Receipt::from_row);
}

std::optional<Receipt> find_receipt_by_code(db::Session& s, std::string_view order_code) {
  return detail::map_row<Receipt>(s.query_one(sql(kReceiptSelect, " WHERE order_code = ?"), {order_code}),
                                  Receipt::from_row);
}

long long count_receipts(db::Session& s) { return s.scalar("SELECT COUNT(*) FROM receipt").as_int(); }

namespace {
// The new number, or 0 when the counter row does not exist yet.
long long raise_receipt_counter(db::Session& s) {
  // LAST_INSERT_ID(expr) hands the new value back with the statement's answer.
  return s.insert("UPDATE receipt_counter SET last_number = LAST_INSERT_ID(last_number + 1) WHERE id = 1");
}
}  // namespace

long long take_receipt_number(db::Session& s) {
  // Normal path: one UPDATE both raises the counter and reports the new number.
  if (long long number = raise_receipt_counter(s)) return number;
  // The first sale of a database writes the row. A duplicate key locks the row
  // exclusively in this form, so first sales at the same moment queue up
  // behind each other instead of deadlocking.
  s.exec("INSERT INTO receipt_counter (id, last_number) SELECT 1, COUNT(*) + 1 FROM receipt "
         "ON DUPLICATE KEY UPDATE last_number = last_number + 1");
  // The row lock taken by the insert lasts until this transaction ends, so the value read back is
  // the one this session wrote.
  return s.scalar("SELECT last_number FROM receipt_counter WHERE id = 1").as_int();
}

long long peek_receipt_number(db::Session& s) {
  db::Value last = s.scalar("SELECT last_number FROM receipt_counter WHERE id = 1");
  // Reads without raising the counter: last_number + 1, or the receipt count + 1 before the
  // counter row exists. A sale made in the meantime can take the number first.
  return (last.is_null() ? count_receipts(s) : last.as_int()) + 1;
}

long long insert_receipt(db::Session& s, const NewReceipt& r) {
  // created_at falls back to the current UTC time. The order code is stored exactly as the caller
  // passes it.
  return s.insert(
      "INSERT INTO receipt (order_code, table_number, user_id, subtotal, discount, total, status, "
      "cancelled_amount, created_at, statust, service_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.order_code, r.table_number, r.user_id, r.subtotal, r.discount, r.total, r.status, r.cancelled_amount,
       r.created_at.value_or(db::utc_now()), r.statust, r.service_type});
}

std::optional<Receipt> latest_receipt_of_table(db::Session& s, long long table_number) {
  // Receipts with equal created_at values are ordered by the higher id.
  return detail::map_row<Receipt>(
      s.query_one(sql(kReceiptSelect, " WHERE table_number = ? ORDER BY created_at DESC, id DESC LIMIT 1"),
                  {table_number}),
      Receipt::from_row);
}

std::optional<Receipt> lock_active_receipt(db::Session& s, long long table_number, std::string_view order_code) {
  // Only a receipt with this table, this code and statust 'active' is returned and locked. Any
  // other receipt reads as none.
  return detail::map_row<Receipt>(
      s.query_one(sql(kReceiptSelect,
                      " WHERE table_number = ? AND order_code = ? AND statust = 'active' LIMIT 1 FOR UPDATE"),
                  {table_number, order_code}),
      Receipt::from_row);
}

void set_receipt_statust(db::Session& s, long long id, std::string_view statust) {
  s.exec("UPDATE receipt SET statust = ? WHERE id = ?", {statust, id});
}

std::vector<SoldReceipt> active_table_receipts_of_day(db::Session& s, std::string_view day) {
  // A range on created_at rather than DATE(created_at), so its index serves.
  auto rows = s.query(
      "SELECT r.id, r.order_code, r.table_number, r.user_id, r.subtotal, r.discount, r.total, r.status, "
      "r.cancelled_amount, r.created_at, r.statust, r.service_type, u.username "
      "FROM receipt r JOIN `user` u ON u.id = r.user_id "
      "WHERE r.created_at >= ? AND r.created_at < DATE_ADD(?, INTERVAL 1 DAY) "
      "AND r.statust = 'active' AND r.service_type = 'table' "
      "ORDER BY r.created_at DESC, r.id DESC",
      {day, day});
  std::vector<SoldReceipt> out;
  out.reserve(rows.size());
  // Each receipt is paired with its user's name. The inner join leaves out receipts whose user row
  // is gone.
  for (const auto& row : rows) out.push_back({Receipt::from_row(row), row["username"].as_string()});
  return out;
}

std::vector<ReceiptItem> receipt_items(db::Session& s, long long receipt_id) {
  // In the order they were sold: an index on the lines may hand them back in another.
  return detail::map_rows<ReceiptItem>(s.query(sql(kReceiptItemSelect, " WHERE receipt_id = ? ORDER BY id"), {receipt_id}),
                                       ReceiptItem::from_row);
}

std::optional<ReceiptItem> find_receipt_item(db::Session& s, long long id) {
  return detail::map_row<ReceiptItem>(s.query_one(sql(kReceiptItemSelect, " WHERE id = ?"), {id}),
                                      ReceiptItem::from_row);
}

long long insert_receipt_item(db::Session& s, const NewReceiptItem& item) {
  // cancelled_at is left unset. Only cancel_receipt_line fills it.
  return s.insert(
      "INSERT INTO receipt_item (receipt_id, product_name, quantity, price, status) VALUES (?, ?, ?, ?, ?)",
      {item.receipt_id, item.product_name, item.quantity, item.price, item.status});
}

void insert_receipt_items(db::Session& s, const std::vector<NewReceiptItem>& items) {
  // An empty list returns at once. Otherwise one statement binds five values per item, in item
  // order.
  if (items.empty()) return;
  db::Params params;
  for (const auto& item : items)
    params.insert(params.end(), {item.receipt_id, item.product_name, item.quantity, item.price, item.status});
  s.exec("INSERT INTO receipt_item (receipt_id, product_name, quantity, price, status) VALUES " +
             detail::placeholders(items.size(), "(?, ?, ?, ?, ?)"),
         params);
}

std::optional<Receipt> lock_receipt_by_code(db::Session& s, std::string_view order_code) {
  // Equality on the unique order_code key: a const lookup that locks this one row.
  return detail::map_row<Receipt>(
      s.query_one(sql(kReceiptSelect, " WHERE order_code = ? LIMIT 1 FOR UPDATE"), {order_code}),
      Receipt::from_row);
}

void record_receipt_correction(db::Session& s, long long receipt_id, std::string_view status,
                               double cancelled_amount) {
  // Stores the status and cancelled amount as given. The amount replaces any earlier value rather
  // than adding to it.
  s.exec("UPDATE receipt SET status = ?, cancelled_amount = ? WHERE id = ?", {status, cancelled_amount, receipt_id});
}

void cancel_receipt_line(db::Session& s, long long item_id, std::string_view cancelled_at) {
  // The line is marked, not deleted, so receipt_items still lists it.
  s.exec("UPDATE receipt_item SET status = 'cancelled', cancelled_at = ? WHERE id = ?", {cancelled_at, item_id});
}

void reduce_receipt_line(db::Session& s, long long item_id, long long quantity) {
  // Overwrites the quantity with the count that remains and marks the line 'modified'.
  s.exec("UPDATE receipt_item SET status = 'modified', quantity = ? WHERE id = ?", {quantity, item_id});
}

void record_receipt_return(db::Session& s, const ReceiptReturn& r, std::string_view returned_at) {
  s.exec("INSERT INTO receipt_return (receipt_item_id, quantity, kept, returned_at) VALUES (?, ?, ?, ?)",
         {r.receipt_item_id, r.quantity, r.kept, returned_at});
}

std::vector<ReceiptReturn> receipt_returns(db::Session& s, long long receipt_id) {
  std::vector<ReceiptReturn> out;
  for (const auto& row : s.query("SELECT rr.receipt_item_id, rr.quantity, rr.kept FROM receipt_return rr "
                                 "JOIN receipt_item ri ON ri.id = rr.receipt_item_id WHERE ri.receipt_id = ? "
                                 "ORDER BY rr.id",
                                 {receipt_id}))
    out.push_back({row[0].as_int(), row[1].as_int(), row[2].as_int()});
  return out;
}

}  // namespace pos::model
