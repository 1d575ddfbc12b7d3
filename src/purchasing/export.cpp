// The purchases workbook: one block of rows per invoice, newest first.
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "access/gates.hpp"
#include "core/model/catalogue.hpp"
#include "core/model/purchases.hpp"
#include "purchasing/page_values.hpp"
#include "purchasing/purchases.hpp"
#include "shared/export_sheet.hpp"
#include "shared/filters.hpp"

namespace pos::purchasing {

namespace {

constexpr std::size_t A = 0, C = 2, E = 4, F = 5, I = 8;

using Cell = std::variant<std::string, long long, double>;

// One format per kind of row in a purchase block, made once per workbook and shared by every
// block.
struct Styles {
  xlsx::Format header, purchase, caption, line, discount, tax, separator;
};

Styles make_styles(xlsx::Workbook& book) {
  // Bold text, a solid fill in the given colour and a thin border: the look of the purchase,
  // caption, discount and tax rows.
  auto boxed = [&](xlsx::Color fill) {
    return book.format(xlsx::Style().bold().fill(xlsx::Pattern::solid, fill, fill).border(xlsx::BorderStyle::thin));
  };
  Styles s;
  s.purchase = boxed(0xE2EFDA);
  s.caption = boxed(0xBDD7EE);
  // Product lines get only a thin border with no fill pattern; the separator's medium bottom
  // border closes each block.
  s.line = book.format(xlsx::Style().fill(xlsx::Pattern::none, 0xFFFFFF, 0xFFFFFF).border(xlsx::BorderStyle::thin));
  s.discount = boxed(0xD9E1F2);
  s.tax = boxed(0xFFF2CC);
  s.separator = book.format(xlsx::Style().border_bottom(xlsx::BorderStyle::medium));
  return s;
}

// Appends one row of nine cells; columns first..last carry `style`.
class BlockWriter {
 public:
  explicit BlockWriter(FittedSheet& sheet) : sheet_(sheet) {}
  // Each cell is written by the type it holds (text, integer or real). Columns outside first..last
  // get a default format, so a row can style only part of its width.
  void row(const std::vector<Cell>& cells, xlsx::Format style, std::size_t first, std::size_t last) {
    for (std::size_t col = 0; col < cells.size(); ++col) {
      const xlsx::Format format = col >= first && col <= last ? style : xlsx::Format{};
      if (const auto* text = std::get_if<std::string>(&cells[col]))
        sheet_.text(next_, col, *text, format);
      else if (const auto* whole = std::get_if<long long>(&cells[col]))
        sheet_.integer(next_, col, *whole, format);
      else
        sheet_.real(next_, col, std::get<double>(cells[col]), format);
    }
    // Each call fills exactly one row, so a block's height is the number of row calls made for it.
    ++next_;
  }

 private:
  FittedSheet& sheet_;
  std::size_t next_ = 1;  // under the header row
};

// The date range comes from date_from and date_to as date_time_range reads them. An invoice-number
// part is set only when invoice_number is non-empty, so a blank box filters nothing.
model::PurchaseFilter read_filter(const http::Request& req) {
  const DateTimeRange range =
      date_time_range(req.query.get_or("date_from"), req.query.get_or("date_to"));
  model::PurchaseFilter f;
  f.date_from = range.from;
  f.date_until = range.to;
  if (std::string part = req.query.get_or("invoice_number"); !part.empty()) f.invoice_part = part;
  return f;
}

// The workbook's bytes; what it took to build them is freed on return.
std::string purchases_workbook(db::Session& db, const model::PurchaseFilter& filter) {
  const auto purchases = model::filtered_purchases(db, filter);
  // Lines are grouped by purchase id under the same filter. A purchase without lines gets an empty
  // list through lines[p.id] below and shows a count of 0.
  std::map<long long, std::vector<model::PurchaseItem>> lines;
  for (auto& item : model::filtered_purchase_items(db, filter)) lines[item.purchase_id].push_back(std::move(item));
  std::map<long long, std::string> supplier_names;
  // For a repeated supplier id, emplace keeps the first name.
  for (const auto& s : model::all_suppliers(db)) supplier_names.emplace(s.id, s.name);

  xlsx::Workbook book(xlsx::Keep::one_row);
  FittedSheet sheet(book.add_sheet("Purchases"), SkipZeros::yes);
  style_header_row(book, sheet,
                            {"Date", "Invoice #", "Supplier", "Items Count", "Subtotal", "Discount", "Tax", "Total",
                             "Status"},
                            HeaderBorder::thin);
  const Styles st = make_styles(book);
  BlockWriter out(sheet);
  // Each purchase takes 6 + n rows for n lines: header, two captions, n product rows, discount,
  // tax and separator. A purchase with 2 lines takes 8 rows.
  for (const auto& p : purchases) {
    const auto& items = lines[p.id];
    auto supplier = supplier_names.find(p.supplier_id);
    // An unknown supplier and a missing status are written as empty text.
    out.row({day_of(p.date), p.invoice_number, supplier == supplier_names.end() ? "" : supplier->second,
             static_cast<long long>(items.size()), p.subtotal, p.discount, p.tax, p.total, p.status.value_or("")},
            st.purchase, A, I);
    out.row({"", "", "--- Products ---", "", "", "", "", "", ""}, st.caption, A, I);
    out.row({"", "", "Product Name", "Quantity", "Unit Price", "Total", "", "", ""}, st.caption, C, F);
    for (const auto& item : items)
      out.row({"", "", item.product_name, item.quantity, item.price, from_cents(line_total_cents(item)), "", "", ""}, st.line, C, F);
    out.row({"", "", "", "", "Discount", p.discount, "", "", ""}, st.discount, E, F);
    out.row({"", "", "", "", "Tax", p.tax, "", "", ""}, st.tax, E, F);
    out.row({"", "", "", "", "", "", "", "", ""}, st.separator, A, I);
  }
  // Widths are fitted once, after every cell has been written.
  sheet.fit_column_widths();
  return book.finish();
}

}  // namespace

http::Response export_purchases_excel(http::Request& req) {
  // Without the history permission the access-denied text is returned and no workbook is built.
  if (!access::has_permission(req, "can_view_purchase_history")) return access::access_denied_text();
  return send_export(purchases_workbook(*req.db, read_filter(req)), stamped_file_name("Purchases_"));
}

}  // namespace pos::purchasing
