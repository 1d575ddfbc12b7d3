// The purchases workbook: one block of rows per invoice, newest first.
#include <algorithm>
#include <array>
#include <map>
#include <variant>

#include "access/gates.hpp"
#include "catalogue/sheets.hpp"
#include "core/model/catalogue.hpp"
#include "core/model/purchases.hpp"
#include "purchasing/body_values.hpp"
#include "purchasing/export_sheet.hpp"
#include "purchasing/page_values.hpp"
#include "purchasing/purchases.hpp"

namespace pos::purchasing {

namespace {

constexpr std::size_t kColumns = 9;  // A to I
enum Col : std::size_t { A, B, C, D, E, F, G, H, I };

// The date-time form of the date filters: from the start of `date_from`, up
// to and including the midnight that ends `date_to`.
model::PurchaseFilter read_filter(const http::Request& req) {
  model::PurchaseFilter f;
  auto day = [&](const char* name) -> std::optional<CalendarDay> {
    const std::string text = req.query.get_or(name);
    if (text.empty()) return std::nullopt;
    auto parsed = parse_calendar_day(text);
    if (!parsed) throw std::invalid_argument("time data '" + text + "' does not match format '%Y-%m-%d'");
    return parsed;
  };
  if (auto from = day("date_from")) f.date_from = midnight_text(*from);
  if (auto to = day("date_to")) f.date_until = midnight_text(*to, 1);
  if (std::string part = req.query.get_or("invoice_number"); !part.empty()) f.invoice_part = part;
  return f;
}

struct Styles {
  xlsx::Format header, purchase, caption, line_header, line, discount, tax, separator;
};

Styles make_styles(xlsx::Workbook& book) {
  auto boxed = [&](xlsx::Color fill) {
    return book.format(xlsx::Style().bold().fill(xlsx::Pattern::solid, fill, fill).border(xlsx::BorderStyle::thin));
  };
  Styles s;
  s.header = boxed(0xCCCCCC);
  s.purchase = boxed(0xE2EFDA);
  s.caption = boxed(0xBDD7EE);
  s.line_header = s.caption;
  s.line = book.format(
      xlsx::Style().fill(xlsx::Pattern::none, 0xFFFFFF, 0xFFFFFF).border(xlsx::BorderStyle::thin));
  s.discount = boxed(0xD9E1F2);
  s.tax = boxed(0xFFF2CC);
  s.separator = book.format(xlsx::Style().border_bottom(xlsx::BorderStyle::medium));
  return s;
}

}  // namespace

http::Response export_purchases_excel(http::Request& req) {
  if (!access::has_permission(req, "can_view_purchase_history")) return access::access_denied_text();
  db::Session& db = *req.db;
  const model::PurchaseFilter filter = read_filter(req);
  const auto purchases = model::filtered_purchases(db, filter);
  std::map<long long, std::vector<model::PurchaseItem>> lines;
  for (auto& item : model::filtered_purchase_items(db, filter)) lines[item.purchase_id].push_back(std::move(item));
  std::map<long long, std::string> supplier_names;
  for (const auto& s : model::all_suppliers(db)) supplier_names.emplace(s.id, s.name);

  xlsx::Workbook book;
  xlsx::Worksheet& sheet = book.add_sheet("Purchases");
  const Styles st = make_styles(book);
  ExportSheet out(sheet, kColumns);

  out.row({"Date", "Invoice #", "Supplier", "Items Count", "Subtotal", "Discount", "Tax", "Total", "Status"},
          st.header, A, I);
  for (const auto& p : purchases) {
    const auto& items = lines[p.id];
    auto supplier = supplier_names.find(p.supplier_id);
    out.row({day_of(p.date), p.invoice_number, supplier == supplier_names.end() ? "" : supplier->second,
             static_cast<long long>(items.size()), p.subtotal, p.discount, p.tax, p.total, p.status.value_or("")},
            st.purchase, A, I);
    out.row({"", "", "--- Products ---", "", "", "", "", "", ""}, st.caption, A, I);
    out.row({"", "", "Product Name", "Quantity", "Unit Price", "Total", "", "", ""}, st.line_header, C, F);
    for (const auto& item : items)
      out.row({"", "", item.product_name, item.quantity, item.price, item.total(), "", "", ""}, st.line, C, F);
    out.row({"", "", "", "", "Discount", p.discount, "", "", ""}, st.discount, E, F);
    out.row({"", "", "", "", "Tax", p.tax, "", "", ""}, st.tax, E, F);
    out.row({"", "", "", "", "", "", "", "", ""}, st.separator, A, I);
  }
  out.fit_column_widths();
  return catalogue::sheets::send_workbook(book.finish(),
                                          "Purchases_" + db::format_local("%Y_%m_%d_%H%M%S") + ".xlsx");
}

}  // namespace pos::purchasing
