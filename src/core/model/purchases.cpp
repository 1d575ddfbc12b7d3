/*
 * Reads and writes supplier invoices (purchase) and their lines (purchase_item), converting rows
 * into the Purchase and PurchaseItem structs. Every query is one of the two fixed column lists
 * plus a suffix, so from_row always finds the columns it reads. filter_clause turns a
 * PurchaseFilter into a WHERE text with bound values. The invoice export and the line export share
 * it, and the line export joins each line to its invoice so that both apply the same conditions.
 * Locking reads hold their row until the caller's transaction ends, and nothing here commits.
 */
#include "core/model/purchases.hpp"

#include "core/model/detail.hpp"

namespace pos::model {

namespace {

constexpr const char* kPurchaseSelect =
    "SELECT id, invoice_number, supplier_id, user_id, `date`, subtotal, discount, tax, total, status, created_at "
    "FROM purchase";
constexpr const char* kItemSelect =
    "SELECT id, purchase_id, product_name, quantity, price, created_at FROM purchase_item";

// Joins a fixed column list with a clause. The clause must begin with a space, as every caller's
// does.
std::string sql(const char* select, const char* rest) { return std::string(select) + rest; }

// " WHERE ..." over `purchase` and its bound values.
std::pair<std::string, db::Params> filter_clause(const PurchaseFilter& f) {
  std::string where;
  db::Params params;
  // The first condition opens WHERE and later ones are joined with AND. Each call pushes one
  // value, so the ? marks and the params stay in the same order. For example, date_from plus
  // invoice_part give " WHERE purchase.`date` >= ? AND purchase.invoice_number LIKE CONCAT('%', ?,
  // '%')" with two params.
  auto add = [&](const char* condition, const std::string& value) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
    params.emplace_back(value);
  };
  // Columns are qualified with purchase so the same clause also works inside the join with
  // purchase_item.
  if (f.date_from) add("purchase.`date` >= ?", *f.date_from);
  if (f.date_until) add("purchase.`date` <= ?", *f.date_until);
  // The part is bound as a value and wrapped in % on the server. An empty part becomes '%%', which
  // matches every non-null invoice number.
  if (f.invoice_part) add("purchase.invoice_number LIKE CONCAT('%', ?, '%')", *f.invoice_part);
  return {where, params};
}

}  // namespace

// date is read as text and the amounts as doubles. Only status and created_at may be NULL.
Purchase Purchase::from_row(const db::Row& row) {
  Purchase p;
  p.id = row["id"].as_int();
  p.invoice_number = row["invoice_number"].as_string();
  p.supplier_id = row["supplier_id"].as_int();
  p.user_id = row["user_id"].as_int();
  p.date = row["date"].as_string();
  p.subtotal = row["subtotal"].as_double();
  p.discount = row["discount"].as_double();
  p.tax = row["tax"].as_double();
  p.total = row["total"].as_double();
  p.status = row["status"].opt_string();
  p.created_at = row["created_at"].opt_string();
  return p;
}

PurchaseItem PurchaseItem::from_row(const db::Row& row) {
  return PurchaseItem{row["id"].as_int(),      row["purchase_id"].as_int(), row["product_name"].as_string(),
                      row["quantity"].as_double(), row["price"].as_double(),  row["created_at"].opt_string()};
}

std::optional<Purchase> find_purchase(db::Session& s, long long id) {
  return detail::map_row<Purchase>(s.query_one(sql(kPurchaseSelect, " WHERE id = ?"), {id}), Purchase::from_row);
}

std::optional<Purchase> find_purchase_by_invoice(db::Session& s, std::string_view invoice_number) {
  return detail::map_row<Purchase>(s.query_one(sql(kPurchaseSelect, " WHERE invoice_number = ?"), {invoice_number}),
                                   Purchase::from_row);
}

std::optional<Purchase> lock_purchase_by_invoice(db::Session& s, std::string_view invoice_number) {
  // Through the unique index: a scan would lock every row it passes.
  return detail::map_row<Purchase>(
      s.query_one(sql(kPurchaseSelect, " FORCE INDEX (invoice_number) WHERE invoice_number = ? FOR UPDATE"),
                  {invoice_number}),
      Purchase::from_row);
}

bool invoice_number_taken(db::Session& s, std::string_view invoice_number) {
  // Only checks whether a row exists, so it selects a constant and stops at the first match.
  return s.query_one("SELECT 1 FROM purchase WHERE invoice_number = ? LIMIT 1", {invoice_number}).has_value();
}

std::vector<Purchase> purchases_newest_first(db::Session& s) {
  // Only the date is ordered, so invoices with equal dates come back in no fixed order.
  return detail::map_rows<Purchase>(s.query(sql(kPurchaseSelect, " ORDER BY `date` DESC")), Purchase::from_row);
}

std::vector<Purchase> purchases_by_id_desc(db::Session& s) {
  return detail::map_rows<Purchase>(s.query(sql(kPurchaseSelect, " ORDER BY id DESC")), Purchase::from_row);
}

std::vector<Purchase> filtered_purchases(db::Session& s, const PurchaseFilter& filter) {
  // With every filter member absent, the WHERE text is empty and every purchase is returned.
  auto [where, params] = filter_clause(filter);
  return detail::map_rows<Purchase>(s.query(kPurchaseSelect + where + " ORDER BY `date` DESC", params),
                                    Purchase::from_row);
}

std::vector<PurchaseItem> filtered_purchase_items(db::Session& s, const PurchaseFilter& filter) {
  auto [where, params] = filter_clause(filter);
  // The inner join leaves out lines whose purchase_id matches no purchase. Ordering by purchase
  // and then by id keeps each invoice's lines together in id order.
  return detail::map_rows<PurchaseItem>(
      s.query("SELECT purchase_item.id, purchase_item.purchase_id, purchase_item.product_name, purchase_item.quantity, "
              "purchase_item.price, purchase_item.created_at FROM purchase_item "
              "JOIN purchase ON purchase.id = purchase_item.purchase_id" +
                  where + " ORDER BY purchase_item.purchase_id, purchase_item.id",
              params),
      PurchaseItem::from_row);
}

long long insert_purchase(db::Session& s, const NewPurchase& p) {
  // One timestamp serves as created_at and, when the caller gives no date, as the invoice date, so
  // the two are equal in that case.
  std::string now = db::utc_now();
  return s.insert(
      "INSERT INTO purchase (invoice_number, supplier_id, user_id, `date`, subtotal, discount, tax, total, status, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {p.invoice_number, p.supplier_id, p.user_id, p.date.value_or(now), p.subtotal, p.discount, p.tax, p.total,
       p.status, now});
}

// The invoice number, supplier, user and date are left as they are, and the row is matched by
// p.id.
void update_purchase_amounts(db::Session& s, const Purchase& p) {
  s.exec("UPDATE purchase SET subtotal = ?, discount = ?, tax = ?, total = ?, status = ? WHERE id = ?",
         {p.subtotal, p.discount, p.tax, p.total, p.status, p.id});
}

std::vector<PurchaseItem> purchase_items(db::Session& s, long long purchase_id) {
  return detail::map_rows<PurchaseItem>(s.query(sql(kItemSelect, " WHERE purchase_id = ? ORDER BY id"), {purchase_id}),
                                        PurchaseItem::from_row);
}

std::optional<PurchaseItem> find_purchase_item(db::Session& s, long long id) {
  return detail::map_row<PurchaseItem>(s.query_one(sql(kItemSelect, " WHERE id = ?"), {id}), PurchaseItem::from_row);
}

long long insert_purchase_item(db::Session& s, const NewPurchaseItem& item) {
  // created_at is stamped here. The line total is never stored; PurchaseItem::total computes it on
  // read.
  return s.insert(
      "INSERT INTO purchase_item (purchase_id, product_name, quantity, price, created_at) VALUES (?, ?, ?, ?, ?)",
      {item.purchase_id, item.product_name, item.quantity, item.price, db::utc_now()});
}

// Sets the quantity outright. The purchase's subtotal and total are left unchanged;
// update_purchase_amounts is what writes those.
void update_purchase_item_quantity(db::Session& s, long long id, double quantity) {
  s.exec("UPDATE purchase_item SET quantity = ? WHERE id = ?", {quantity, id});
}

void delete_purchase_item(db::Session& s, long long id) { s.exec("DELETE FROM purchase_item WHERE id = ?", {id}); }

}  // namespace pos::model
