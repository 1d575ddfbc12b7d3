#pragma once
// Receipts after the sale: the receipt pages and their JSON record, the end of
// a table's service with the day's checkout history, and the kitchen ticket.
#include <optional>
#include <string>
#include <vector>

#include "core/model/sales.hpp"
#include "platform/http/http.hpp"

namespace pos {

http::Response receipt(http::Request& req);  // a table's newest receipt, or the preview of its cart
http::Response receipt_details(http::Request& req);
http::Response api_receipt_details(http::Request& req);
http::Response end_table(http::Request& req);
http::Response get_checkout_history(http::Request& req);
http::Response print_kitchen(http::Request& req);

// What "Receipt/receipt.html" shows. `cart` holds the lines as the template
// reads them (stored_receipt_line, or a preview's cart line).
struct ReceiptPage {
  long long table_number = 0;
  Json cart = Json::array();
  double subtotal = 0;
  double tax_amount = 0;
  Json discount = 0;  // the integer 0 on a preview, else the stored amount
  double total = 0;
  std::string username;
  std::string order_code;
  std::string date_str;
  std::string time_str;
  std::optional<bool> is_cancelled;  // only the receipt-details page says
  double cancelled_amount = 0;       // money taken back by corrections, printed when above 0
  bool can_correct = false;          // a stored receipt shown to a user who may cancel orders
};

// What became of a line's units: `sold` at the sale, `returned` by returns,
// `cancelled` by a cancel (of the line or the receipt).
struct LineUnits {
  long long sold = 0;
  long long returned = 0;
  long long cancelled = 0;
};
// A line lowered by returns holds what it kept; a line a return took back
// whole, or a cancel, keeps its units and reads "cancelled".
LineUnits line_units(const model::ReceiptItem& item, const std::vector<model::ReceiptReturn>& returns);

// One stored line: its own name, quantity, unit price and status, with the
// printed texts: the units sold and their amount, and what was returned or
// cancelled of them.
Json stored_receipt_line(const model::ReceiptItem& item, const std::vector<model::ReceiptReturn>& returns);

// A stored receipt's page values, with its lines. The tax is not stored: it is
// what the total holds beyond the discounted subtotal.
ReceiptPage stored_receipt_page(db::Session& s, const model::Receipt& receipt, std::string username,
                                const char* time_format);

// The template values: the page's, the printed texts of its amounts, and the
// company and branch names of the company settings.
Json receipt_page_context(db::Session& s, const ReceiptPage& page);

// A stored receipt's template values, with the correction controls for users
// who may cancel orders.
Json stored_receipt_context(http::Request& req, ReceiptPage& page);

}  // namespace pos
