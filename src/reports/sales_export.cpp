#include <map>
#include <string>
#include <vector>

#include "access/gates.hpp"
#include "core/model/sales.hpp"
#include "platform/util/cents.hpp"
#include "reports/figures.hpp"
#include "reports/sales.hpp"
#include "shared/export_sheet.hpp"

namespace pos::reports {

namespace {

struct BlockStyles {
  xlsx::Format receipt;
  xlsx::Format line_header;
  xlsx::Format line;
  xlsx::Format closing;

  explicit BlockStyles(xlsx::Workbook& book)
      : receipt(book.format(
            xlsx::Style().bold().fill(xlsx::Pattern::solid, 0xE2EFDA, 0xE2EFDA).border(xlsx::BorderStyle::thin))),
        line_header(book.format(
            xlsx::Style().bold().fill(xlsx::Pattern::solid, 0xBDD7EE, 0xBDD7EE).border(xlsx::BorderStyle::thin))),
        line(book.format(xlsx::Style().fill(xlsx::Pattern::none, 0xFFFFFF, 0xFFFFFF).border(xlsx::BorderStyle::thin))),
        closing(book.format(xlsx::Style().border_bottom(xlsx::BorderStyle::medium))) {}
};

// What a receipt's block shows: the receipt with its seller.
struct SoldReceipt {
  model::Receipt receipt;
  std::string username;
};

// Returns the row after the block.
std::size_t write_block(FittedSheet& sheet, const BlockStyles& style, std::size_t row, const SoldReceipt& sold,
                        const std::vector<model::ReceiptItem>& lines) {
  const model::Receipt& receipt = sold.receipt;
  sheet.text(row, 0, receipt.order_code, style.receipt);
  sheet.integer(row, 1, receipt.table_number, style.receipt);
  sheet.text(row, 2, receipt.created_at.value_or("").substr(0, 16), style.receipt);  // "%Y-%m-%d %H:%M"
  sheet.text(row, 3, sold.username, style.receipt);
  sheet.real(row, 4, receipt.subtotal, style.receipt);
  sheet.real(row, 5, receipt.discount, style.receipt);
  sheet.real(row, 6, receipt.total, style.receipt);
  sheet.text(row, 7, receipt.status.value_or(""), style.receipt);
  row += 2;  // and a blank row

  sheet.text(row++, 4, "Product sale");
  const char* headers[] = {"id", "product", "Qty", "Price", "Total", "Status"};
  for (std::size_t i = 0; i < 6; ++i) sheet.text(row, i + 1, headers[i], style.line_header);
  ++row;

  long long number = 0;
  for (const auto& line : lines) {
    sheet.integer(row, 1, ++number, style.line);
    sheet.text(row, 2, line.product_name, style.line);
    sheet.integer(row, 3, line.quantity, style.line);
    sheet.real(row, 4, line.price, style.line);
    sheet.real(row, 5, from_cents(line_cents(line.price, line.quantity)), style.line);
    sheet.text(row, 6, line.status.value_or(""), style.line);
    ++row;
  }
  for (std::size_t col = 0; col < 8; ++col) sheet.blank(row, col, style.closing);
  return row + 1;
}

// The workbook's bytes; what it took to build them is freed on return.
std::string sales_workbook(db::Session& s, const Conditions& listing) {
  begin_consistent_snapshot(s);  // receipts and their lines as of one moment
  std::vector<SoldReceipt> receipts;
  for (const auto& row : s.query("SELECT r.*, u.username FROM receipt r LEFT JOIN `user` u ON u.id = r.user_id "
                                 "WHERE " +
                                     listing.sql() + " ORDER BY r.created_at DESC, r.id DESC",
                                 listing.params()))
    receipts.push_back({model::Receipt::from_row(row), row["username"].as_string()});
  std::map<long long, std::vector<model::ReceiptItem>> lines;
  // Driven from the receipts of the range whatever the statistics say: in the lines' id
  // order the database could walk every line of the history.
  for (const auto& row : s.query("SELECT ri.* FROM receipt r STRAIGHT_JOIN receipt_item ri ON ri.receipt_id = r.id WHERE " +
                                     listing.sql() + " ORDER BY ri.id",
                                 listing.params())) {
    auto item = model::ReceiptItem::from_row(row);
    lines[item.receipt_id].push_back(std::move(item));
  }
  s.rollback();

  // Rows go to disk as they are written: a year of blocks is never held as cells.
  xlsx::Workbook book(xlsx::Keep::one_row);
  FittedSheet sheet(book.add_sheet("Sales Report"), SkipZeros::yes);
  style_header_row(book, sheet, {"Invoice Code", "Table", "Date", "User", "Subtotal", "Discount", "Total", "Status"},
                   HeaderBorder::none);
  const BlockStyles styles(book);
  std::size_t row = 1;
  static const std::vector<model::ReceiptItem> kNoLines;
  for (const SoldReceipt& receipt : receipts) {
    auto found = lines.find(receipt.receipt.id);
    row = write_block(sheet, styles, row, receipt, found == lines.end() ? kNoLines : found->second);
  }
  sheet.fit_column_widths();
  return book.finish();
}

}  // namespace

http::Response export_sales_excel(http::Request& req) {
  if (!access::has_permission(req, "can_view_reports")) return access::access_denied_text();
  const Conditions listing = receipt_listing_filter(req.query);
  return send_export(sales_workbook(*req.db, listing), stamped_file_name("Sales_Report_"));
}

}  // namespace pos::reports
