/*
 * Writes the count sheet and reads it back. count_sheet puts one row per product under the header.
 * On import, empty_code on column A and counted_figure on column E decide which rows are read and
 * what figure each gives.
 */
#include "stock/count_sheet.hpp"

#include <cmath>
#include <stdexcept>

#include "core/bounds.hpp"
#include "platform/xlsx/writer.hpp"
#include "shared/export_sheet.hpp"

namespace pos::stock {

namespace {

const std::vector<std::string> kHeaders = {"Code",          "Product Name", "Type",
                                           "Current Stock", "Actual Count", "Difference"};

}  // namespace

std::string count_sheet(const std::vector<model::Product>& items) {
  xlsx::Workbook book;
  // Each column as wide as its longest cell text, header included, plus 2.
  FittedSheet sheet(book.add_sheet("Inventory Count"), SkipZeros::no);
  style_header_row(book, sheet, kHeaders, HeaderBorder::none);
  std::size_t row = 1;
  for (const auto& item : items) {
    // Rows here start at 0 but the sheet's own numbers start at 1: the first item, on row 1, gets
    // the formula "=E2-D2".
    const std::string n = std::to_string(row + 1);
    sheet.text(row, 0, item.code);
    sheet.text(row, 1, item.name);
    sheet.text(row, 2, item.ingredient() ? "Ingredient" : "Product");
    // A missing or non-finite stock leaves column D empty.
    if (item.stock_quantity && std::isfinite(*item.stock_quantity)) sheet.real(row, 3, *item.stock_quantity);
    // Column E stays empty for the counter; until it is filled the difference is minus the stock.
    sheet.formula(row, 5, "=E" + n + "-D" + n, -item.stock_quantity.value_or(0.0));
    ++row;
  }
  sheet.fit_column_widths();
  return book.finish();
}

std::optional<double> counted_figure(const xlsx::Cell& cell) {
  const std::invalid_argument invalid("Invalid count");
  // A formula is refused by what the cell holds, before its value is looked at, so one that yields
  // a number is still no count.
  if (cell.kind() == xlsx::CellKind::formula) throw invalid;
  double value = 0;
  switch (cell.value_kind()) {
    case xlsx::CellKind::empty:
      return std::nullopt;
    case xlsx::CellKind::text: {
      const std::string text = cell.text();
      if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
      auto parsed = xlsx::parse_decimal(text);
      if (!parsed) throw invalid;
      value = *parsed;
      break;
    }
    case xlsx::CellKind::boolean:
    case xlsx::CellKind::number:
      // A date is stored as a number, so it must be refused here by its format.
      if (cell.is_date()) throw invalid;
      value = *cell.number();
      break;
    case xlsx::CellKind::formula:
      throw invalid;
  }
  // Zero is a valid count. This test holds for text and numbers alike, so "-1" and -1 are both
  // refused.
  if (value < 0 || !within_bounds(value, Figure::quantity)) throw invalid;
  return value;
}

// A code of 0 counts as no code, so on import such a row is skipped even when column E holds a
// figure.
bool empty_code(const xlsx::Cell& cell) {
  if (cell.empty()) return true;
  if (cell.value_kind() == xlsx::CellKind::text) return cell.text().empty();
  if (cell.value_kind() == xlsx::CellKind::number) return *cell.number() == 0;
  return false;
}

}  // namespace pos::stock
