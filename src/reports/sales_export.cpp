#include <algorithm>
#include <optional>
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
  // Rows go to disk as they are written: a year of blocks is never held as cells.
  xlsx::Workbook book(xlsx::Keep::one_row);
  FittedSheet sheet(book.add_sheet("Sales Report"), SkipZeros::yes);
  style_header_row(book, sheet, {"Invoice Code", "Table", "Date", "User", "Subtotal", "Discount", "Total", "Status"},
                   HeaderBorder::none);
  const BlockStyles styles(book);
  std::size_t row = 1;

  // One statement gives the receipts newest first, each followed by its lines,
  // and its rows are written as they arrive: the sheet is written while the
  // database is still reading, and only one receipt's block is held at a time.
  // The created_at index yields the receipts in order; the lines of each come
  // from their own index, in any order, and are put in id order here.
  std::optional<SoldReceipt> current;
  std::vector<model::ReceiptItem> lines;
  auto write_current = [&] {
    if (!current) return;
    std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    row = write_block(sheet, styles, row, *current, lines);
    lines.clear();
  };
  s.for_each_row(
      "SELECT r.*, u.username, ri.id AS line_id, ri.product_name AS line_product, ri.quantity AS line_quantity, "
      "ri.price AS line_price, ri.status AS line_status "
      "FROM receipt r FORCE INDEX (ix_receipt_created_at) LEFT JOIN `user` u ON u.id = r.user_id "
      "LEFT JOIN receipt_item ri ON ri.receipt_id = r.id WHERE " +
          listing.sql() + " ORDER BY r.created_at DESC, r.id DESC",
      listing.params(), [&](const db::Row& r) {
        const long long receipt_id = r["id"].as_int();
        if (!current || current->receipt.id != receipt_id) {
          write_current();
          current = SoldReceipt{model::Receipt::from_row(r), r["username"].as_string()};
        }
        if (r["line_id"].is_null()) return;  // a receipt without lines
        lines.push_back(model::ReceiptItem{r["line_id"].as_int(), receipt_id, r["line_product"].as_string(),
                                           r["line_quantity"].as_int(), r["line_price"].as_double(),
                                           r["line_status"].opt_string(), std::nullopt});
      });
  write_current();
  s.rollback();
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
