/*
 * Builds the inventory count workbook and reads counts back from a filled one. count_sheet writes
 * a header row, then one row per product with code, name, type, stock, an empty count column and a
 * difference formula. It sizes each column from the longest text noted for it. counted_figure and
 * empty_code read the cells of a returned sheet.
 */
#include "purchasing/count_sheet.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "platform/db/db.hpp"
#include "platform/xlsx/writer.hpp"

namespace pos::purchasing {

namespace {

constexpr std::array<const char*, 6> kHeaders = {"Code",         "Product Name", "Type",
                                                 "Current Stock", "Actual Count", "Difference"};

// Characters, not bytes: names are often Arabic.
std::size_t text_length(const std::string& text) {
  // Counts only the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte Arabic
  // letter counts once.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string count_sheet(const std::vector<model::Product>& items) {
  xlsx::Workbook book;
  xlsx::Worksheet& sheet = book.add_sheet("Inventory Count");
  const xlsx::Format header =
      book.format(xlsx::Style().bold().fill(xlsx::Pattern::solid, 0xCCCCCC, 0xCCCCCC));

  // Each column is as wide as its longest cell text, header included, plus 2.
  std::array<std::size_t, kHeaders.size()> longest{};
  auto note = [&](std::size_t col, const std::string& text) {
    if (!text.empty()) longest[col] = std::max(longest[col], text_length(text));
  };

  for (std::size_t col = 0; col < kHeaders.size(); ++col) {
    sheet.write_text(0, col, kHeaders[col], header);
    note(col, kHeaders[col]);
  }
  std::size_t row = 1;
  for (const auto& item : items) {
    // Sheet rows start at 0 and cell references at 1, so the first product, row 1, is referenced
    // as E2 and D2.
    const std::string n = std::to_string(row + 1);
    const std::string type = item.ingredient() ? "Ingredient" : "Product";
    sheet.write_text(row, 0, item.code);
    sheet.write_text(row, 1, item.name);
    sheet.write_text(row, 2, type);
    note(0, item.code);
    note(1, item.name);
    note(2, type);
    // A missing or non-finite stock leaves column D blank.
    if (item.stock_quantity && std::isfinite(*item.stock_quantity)) {
      sheet.write_number(row, 3, *item.stock_quantity);
      note(3, db::float_text(*item.stock_quantity));
    }
    // Column E stays empty for the counter; until it is filled the difference is minus the stock.
    const std::string formula = "=E" + n + "-D" + n;
    // The cached result is minus the stock, so the sheet shows a difference before any
    // recalculation; a missing stock caches 0.
    sheet.write_formula(row, 5, formula, -item.stock_quantity.value_or(0.0));
    note(5, formula);
    ++row;
  }
  for (std::size_t col = 0; col < kHeaders.size(); ++col)
    sheet.set_column_width(col, static_cast<double>(longest[col] + 2));
  return book.finish();
}

std::optional<double> counted_figure(const xlsx::Cell& cell) {
  const std::invalid_argument invalid("Invalid count");
  // A formula is refused whatever its cached value, because its kind is checked before the switch
  // on value kinds.
  if (cell.kind() == xlsx::CellKind::formula) throw invalid;
  double value = 0;
  switch (cell.value_kind()) {
    case xlsx::CellKind::empty:
      return std::nullopt;
    case xlsx::CellKind::text: {
      const std::string text = cell.text();
      // Text made only of whitespace counts as not filled in, like an empty cell.
      if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
      auto parsed = xlsx::parse_decimal(text);
      if (!parsed) throw invalid;
      value = *parsed;
      break;
    }
    case xlsx::CellKind::boolean:
    case xlsx::CellKind::number:
      // Booleans fall through to the number path; a number formatted as a date is refused.
      if (cell.is_date()) throw invalid;
      value = *cell.number();
      break;
    case xlsx::CellKind::formula:
      throw invalid;
  }
  // Negative and non-finite counts are refused, while 0 is a valid count.
  if (!std::isfinite(value) || value < 0) throw invalid;
  return value;
}

bool empty_code(const xlsx::Cell& cell) {
  // A code cell counts as empty when it is blank, is empty text, or is the number 0.
  if (cell.empty()) return true;
  if (cell.value_kind() == xlsx::CellKind::text) return cell.text().empty();
  if (cell.value_kind() == xlsx::CellKind::number) return *cell.number() == 0;
  return false;
}

}  // namespace pos::purchasing
