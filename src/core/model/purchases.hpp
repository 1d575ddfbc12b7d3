#pragma once
// Supplier invoices and their lines.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.hpp"

namespace pos::model {

struct Purchase {
  long long id = 0;
  std::string invoice_number;
  long long supplier_id = 0;
  long long user_id = 0;
  std::string date;  // the invoice's date-time
  double subtotal = 0;
  double discount = 0;  // money, not a percentage
  double tax = 0;
  double total = 0;
  std::optional<std::string> status;
  std::optional<std::string> created_at;

  static Purchase from_row(const db::Row& row);
};

struct NewPurchase {
  std::string invoice_number;
  long long supplier_id = 0;
  long long user_id = 0;
  std::optional<std::string> date;  // none: the current UTC time
  double subtotal = 0;
  double discount = 0;
  double tax = 0;
  double total = 0;
  std::string status = "completed";
};

struct PurchaseItem {
  long long id = 0;
  long long purchase_id = 0;
  std::string product_name;
  double quantity = 0;
  double price = 0;  // unit price
  std::optional<std::string> created_at;

  // Computed on every read, unrounded.
  double total() const { return quantity * price; }
  static PurchaseItem from_row(const db::Row& row);
};

struct NewPurchaseItem {
  long long purchase_id = 0;
  std::string product_name;
  double quantity = 0;
  double price = 0;
};

std::optional<Purchase> find_purchase(db::Session& s, long long id);
std::optional<Purchase> find_purchase_by_invoice(db::Session& s, std::string_view invoice_number);
// The same, with the row locked for the rest of the transaction, so that two
// edits of one invoice run one after the other.
std::optional<Purchase> lock_purchase_by_invoice(db::Session& s, std::string_view invoice_number);
bool invoice_number_taken(db::Session& s, std::string_view invoice_number);
std::vector<Purchase> purchases_newest_first(db::Session& s);  // by date
std::vector<Purchase> purchases_by_id_desc(db::Session& s);

// Conditions of the purchases export; an absent member sets none. Dates are
// naive "YYYY-MM-DD HH:MM:SS" texts compared with `date` as stored.
struct PurchaseFilter {
  std::optional<std::string> date_from;      // at or after
  std::optional<std::string> date_until;     // at or before
  std::optional<std::string> invoice_part;   // invoice_number LIKE %part% (wildcards kept)
};
std::vector<Purchase> filtered_purchases(db::Session& s, const PurchaseFilter& filter);  // newest date first
// The lines of the purchases that the filter selects, by purchase then id.
std::vector<PurchaseItem> filtered_purchase_items(db::Session& s, const PurchaseFilter& filter);
long long insert_purchase(db::Session& s, const NewPurchase& purchase);
// Writes the amounts and the status (the only columns an edit changes).
void update_purchase_amounts(db::Session& s, const Purchase& purchase);

std::vector<PurchaseItem> purchase_items(db::Session& s, long long purchase_id);
std::optional<PurchaseItem> find_purchase_item(db::Session& s, long long id);
long long insert_purchase_item(db::Session& s, const NewPurchaseItem& item);
void update_purchase_item_quantity(db::Session& s, long long id, double quantity);
void delete_purchase_item(db::Session& s, long long id);

}  // namespace pos::model
