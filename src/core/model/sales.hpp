#pragma once
// Dining tables, their open carts, discounts, receipts and receipt lines.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/catalogue.hpp"
#include "platform/db/db.hpp"

namespace pos::model {

// A row of the table `table`.
struct DiningTable {
  long long id = 0;
  std::string number;  // text; cart lines and receipts carry it as an integer
  std::optional<std::string> status;
  std::optional<std::string> created_at;

  static DiningTable from_row(const db::Row& row);
};

struct CartItem {
  long long id = 0;
  long long table_number = 0;
  long long product_id = 0;
  long long quantity = 0;
  double price = 0;  // unit price

  double amount() const { return price * static_cast<double>(quantity); }
  static CartItem from_row(const db::Row& row);
};

struct Discount {
  long long id = 0;
  std::string name;
  double percentage = 0;
  std::optional<bool> active;
  std::optional<std::string> created_at;

  bool is_active() const { return active.value_or(false); }
  static Discount from_row(const db::Row& row);
};

// "<Discount VIP - 30.0%>": the name as stored, the percentage as its
// shortest text with ".0" after a whole number.
std::string discount_text(const Discount& discount);

struct NewDiscount {
  std::string name;
  double percentage = 0;
  bool active = true;
};

struct Receipt {
  long long id = 0;
  std::string order_code;
  long long table_number = 0;  // 0 for the counter
  long long user_id = 0;
  double subtotal = 0;
  double discount = 0;  // money, not a percentage
  double total = 0;
  std::optional<std::string> status;
  std::optional<double> cancelled_amount;
  std::optional<std::string> created_at;
  std::optional<std::string> statust;
  std::string service_type;

  static Receipt from_row(const db::Row& row);
};

struct NewReceipt {
  std::string order_code;
  long long table_number = 0;
  long long user_id = 0;
  double subtotal = 0;
  double discount = 0;
  double total = 0;
  std::string status = "completed";
  double cancelled_amount = 0;
  std::optional<std::string> created_at;  // none: the current UTC time
  std::string statust = "active";
  std::string service_type = "table";
};

struct ReceiptItem {
  long long id = 0;
  long long receipt_id = 0;
  std::string product_name;
  long long quantity = 0;
  double price = 0;
  std::optional<std::string> status;
  std::optional<std::string> cancelled_at;

  static ReceiptItem from_row(const db::Row& row);
};

struct NewReceiptItem {
  long long receipt_id = 0;
  std::string product_name;
  long long quantity = 0;
  double price = 0;
  std::string status = "completed";
};

// Dining tables
std::vector<DiningTable> all_tables(db::Session& s);
std::optional<DiningTable> find_table(db::Session& s, long long id);
std::optional<DiningTable> find_table_by_number(db::Session& s, std::string_view number);
long long insert_table(db::Session& s, std::string_view number);
void delete_table(db::Session& s, long long id);
// Whether cart lines exist whose integer table number equals the text as the
// database compares them (as numbers: "05" matches 5).
bool table_text_has_cart_items(db::Session& s, std::string_view number);
// The integer cart table number that the text equals in that comparison, or
// none when it equals no integer ("5.5").
std::optional<long long> cart_table_number_of_text(db::Session& s, std::string_view number);
long long count_tables(db::Session& s);

// Cart lines
std::vector<CartItem> cart_items_of_table(db::Session& s, long long table_number);
std::vector<CartItem> all_cart_items(db::Session& s);
// The first line of that table and product, if any.
std::optional<CartItem> find_cart_item(db::Session& s, long long table_number, long long product_id);
long long insert_cart_item(db::Session& s, long long table_number, long long product_id, long long quantity,
                           double price);
void update_cart_item(db::Session& s, long long id, long long quantity, double price);
// Several lines of one table written in one statement each: new lines in the
// order given, and changed quantities and prices of stored lines.
struct CartLineWrite {
  long long id = 0;  // the stored line; 0 for a new line
  long long product_id = 0;
  long long quantity = 0;
  double price = 0;
};
void write_cart_lines(db::Session& s, long long table_number, const std::vector<CartLineWrite>& lines);
// Takes `units` (at least 1) off the line, deleting it when none is left; false,
// and nothing changed, when the line is gone or holds fewer units.
bool take_units_off_cart_item(db::Session& s, long long id, long long units);
long long delete_cart_of_table(db::Session& s, long long table_number);
// Deletes the lines with these ids.
void delete_cart_items(db::Session& s, const std::vector<long long>& ids);
// A cart line with the current name of its product.
struct NamedCartItem {
  CartItem item;
  std::string product_name;
};
// A table's lines, without those whose product no longer exists, in line order,
// with the table number as text that the database compares with the lines'
// integer numbers (the kitchen ticket takes any path text).
std::vector<NamedCartItem> named_cart_items_of_table_text(db::Session& s, std::string_view table_number);
// Every table's named lines (those whose product is gone left out) with its
// revision, read in one statement.
struct NamedCartItems {
  std::vector<NamedCartItem> lines;
  std::map<long long, long long> revisions;  // table number -> revision, for every table that has one
};
NamedCartItems all_named_cart_items_with_revisions(db::Session& s);
bool table_has_cart_items(db::Session& s, long long table_number);
// A table's cart lines (in line order) and the products of posted names, in one
// read: what a save of the table's cart starts from.
struct CartAndProducts {
  std::vector<CartItem> lines;
  std::vector<std::optional<Product>> products;  // find_products_by_names
};
CartAndProducts cart_and_products(db::Session& s, long long table_number, const std::vector<std::string>& names);
// A table's cart lines in line order, each with its product (none when it is
// gone), in one read.
std::vector<std::pair<CartItem, std::optional<Product>>> cart_lines_with_products(db::Session& s,
                                                                                  long long table_number);
// A table's named lines, whether any line at all holds it, and its revision,
// in one read (one statement, so the three belong together).
struct TableCart {
  std::vector<NamedCartItem> lines;
  bool occupied = false;
  long long revision = 0;
};
TableCart table_cart(db::Session& s, long long table_number);
// A table's revision: raised with every change of its lines or state, under the
// table's cart lock and in the change's transaction. 0 for a table never changed.
long long table_revision(db::Session& s, long long table_number);
// Raises the revision in the open transaction.
void raise_table_revision(db::Session& s, long long table_number);
// Whether any line holds the table, and its revision, in one read.
struct TableState {
  bool occupied = false;
  long long revision = 0;
};
TableState table_state(db::Session& s, long long table_number);
// Distinct table numbers among all cart lines.
long long count_occupied_tables(db::Session& s);
// A lock on one table's cart that every cart writer takes, so two writers of
// the same table run one after the other even when the table has no line yet
// to lock. It belongs to the connection, not to the transaction: release it
// after the commit or roll-back. Throws the table's busy message when it is not
// granted within `timeout_seconds` (a fraction counts).
void lock_table_cart(db::Session& s, long long table_number, double timeout_seconds);
// "Table <n> is busy, try again": the failure of a write that could not have the table in time.
std::string table_busy_message(long long table_number);
void unlock_table_cart(db::Session& s, long long table_number);
// The table whose save with this id has been stored, if one has (ids are kept
// two days).
std::optional<long long> cart_save_table(db::Session& s, std::string_view save_id);
// Records a stored save's id in the save's transaction, and deletes a few of
// the ids older than two days; false, nothing recorded, when another save
// committed the id first.
bool record_cart_save(db::Session& s, std::string_view save_id, long long table_number);
// The order code of the counter sale stored under this id, if one is.
std::optional<std::string> counter_sale_code(db::Session& s, std::string_view sale_id);
// Claims a counter sale's id in the open transaction, before the sale writes
// anything: a sale of the same id still running holds it, and this waits for
// its end. False, nothing claimed, when a stored sale has it.
bool claim_counter_sale(db::Session& s, std::string_view sale_id);
// Ties the claimed id to the sale's receipt, in the same transaction.
void record_counter_sale(db::Session& s, std::string_view sale_id, long long receipt_id);

// Discounts
std::vector<Discount> all_discounts(db::Session& s);
std::vector<Discount> active_discounts(db::Session& s);
std::optional<Discount> find_discount(db::Session& s, long long id);
long long insert_discount(db::Session& s, const NewDiscount& discount);
// The first discount with that name (a null name matches none) whose id is
// not `except_id`.
std::optional<Discount> find_discount_named(db::Session& s, const db::Value& name, long long except_id = 0);
// Sets name, percentage and active from the values given; returns the number
// of rows matched (0: the discount is gone).
long long update_discount(db::Session& s, long long id, const db::Value& name, double percentage, bool active);
long long delete_discount(db::Session& s, long long id);

// Receipts
std::optional<Receipt> find_receipt(db::Session& s, long long id);
std::optional<Receipt> find_receipt_by_code(db::Session& s, std::string_view order_code);
long long count_receipts(db::Session& s);
// Raises the receipt counter and returns the new number. The counter row stays
// locked until the transaction ends, so concurrent sales get consecutive
// numbers and a rolled-back sale gives its number back. A database without the
// row starts from the count of its receipts.
long long take_receipt_number(db::Session& s);
// The number the next sale would get; reads only.
long long peek_receipt_number(db::Session& s);
long long insert_receipt(db::Session& s, const NewReceipt& receipt);
// The table's newest receipt by created_at (the later id on a tie).
std::optional<Receipt> latest_receipt_of_table(db::Session& s, long long table_number);
// The receipt of that table and code whose statust is "active", locked until
// the transaction ends.
std::optional<Receipt> lock_active_receipt(db::Session& s, long long table_number, std::string_view order_code);
void set_receipt_statust(db::Session& s, long long id, std::string_view statust);
// A receipt with its seller's name.
struct SoldReceipt {
  Receipt receipt;
  std::string username;
};
// Active table-service receipts created on `day` ("YYYY-MM-DD"), newest first;
// receipts whose user is gone are left out.
std::vector<SoldReceipt> active_table_receipts_of_day(db::Session& s, std::string_view day);
std::vector<ReceiptItem> receipt_items(db::Session& s, long long receipt_id);
std::optional<ReceiptItem> find_receipt_item(db::Session& s, long long id);
long long insert_receipt_item(db::Session& s, const NewReceiptItem& item);
// All lines of a receipt in one statement, in the order given.
void insert_receipt_items(db::Session& s, const std::vector<NewReceiptItem>& items);

// Corrections after a sale. Every correction of a receipt first locks the
// receipt row, so corrections of one receipt run one after the other and may
// trust what they read of its lines until they commit.
std::optional<Receipt> lock_receipt_by_code(db::Session& s, std::string_view order_code);
// Sets the receipt's status and its cancelled_amount (all the money given back
// so far); the total charged at the sale stays.
void record_receipt_correction(db::Session& s, long long receipt_id, std::string_view status,
                               double cancelled_amount);
void cancel_receipt_line(db::Session& s, long long item_id, std::string_view cancelled_at);
// A partial return: the line keeps `quantity` units and reads "modified".
void reduce_receipt_line(db::Session& s, long long item_id, long long quantity);

// `quantity` units of a line taken back, the line keeping `kept`.
struct ReceiptReturn {
  long long receipt_item_id = 0;
  long long quantity = 0;
  long long kept = 0;
};
void record_receipt_return(db::Session& s, const ReceiptReturn& r, std::string_view returned_at);
// The returns of a receipt's lines, oldest first.
std::vector<ReceiptReturn> receipt_returns(db::Session& s, long long receipt_id);

}  // namespace pos::model
