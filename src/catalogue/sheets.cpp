/*
 * Implements the helpers that the catalogue spreadsheet templates and imports share. The writing
 * side styles a header row, writes named lists to the validation sheet and builds the references
 * that data validations use, covering a column from row 2 to the sheet's last row. The reading
 * side checks headers, turns blank cells into nullopt and reports each bad cell as a
 * std::invalid_argument whose message begins with the column's name.
 */
#include "catalogue/sheets.hpp"

#include "catalogue/input.hpp"

#include <cmath>
#include <stdexcept>

namespace pos::catalogue::sheets {

namespace {
constexpr xlsx::Color kHeaderBlue = 0x4F81BD;
constexpr xlsx::Color kHeaderText = 0xFFFFFF;
constexpr double kHeaderWidth = 20;

// Gives messages such as "Cost: empty cell".
std::invalid_argument cell_error(std::string_view column, const std::string& what) {
  return std::invalid_argument(std::string(column) + ": " + what);
}
}  // namespace

void style_header_row(xlsx::Workbook& book, xlsx::Worksheet& sheet, const std::vector<std::string>& headers,
                      HeaderFill fill) {
  xlsx::Style style;
  style.bold().font_color(kHeaderText);
  // start_and_end sets the same blue as both the fill's start and end colour; start_only sets the
  // start colour only.
  if (fill == HeaderFill::start_and_end)
    style.fill(xlsx::Pattern::solid, kHeaderBlue, kHeaderBlue);
  else
    style.fill(xlsx::Pattern::solid, kHeaderBlue);
  const xlsx::Format header = book.format(style);
  for (std::size_t col = 0; col < headers.size(); ++col) {
    sheet.write_text(0, col, headers[col], header);
    sheet.set_column_width(col, kHeaderWidth);
  }
}

void write_list_row(xlsx::Worksheet& lists, std::size_t row, std::string_view label,
                    const std::vector<std::string>& names) {
  lists.write_text(row, 0, label);
  for (std::size_t i = 0; i < names.size(); ++i) lists.write_text(row, i + 1, names[i]);
}

// Example: sheet_row 3 and count 4 give "=_ValidationData!$B$3:$E$3", since column 4 + 1 is E.
std::string list_source(int sheet_row, std::size_t count) {
  const std::string n = std::to_string(sheet_row);
  return std::string("=") + kListSheet + "!$B$" + n + ":$" + xlsx::column_letter(static_cast<int>(count) + 1) + "$" +
         n;
}

// Rows are 0-based here: 1 is the sheet's row 2, just under the header, and kLastRow - 1 is its
// last row.
xlsx::Range data_column(std::size_t col) { return xlsx::Range{1, col, kLastRow - 1, col}; }


std::string without_trailing_star(std::string_view header) {
  // Removes one trailing star only: "Name**" becomes "Name*".
  if (!header.empty() && header.back() == '*') header.remove_suffix(1);
  return std::string(header);
}

std::vector<std::string> missing_columns(const xlsx::Table& table, std::initializer_list<const char*> needed) {
  std::vector<std::string> missing;
  for (const char* name : needed)
    if (!table.has_column(name)) missing.emplace_back(name);
  return missing;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

bool blank(const xlsx::Cell& cell) { return cell.text().empty(); }

std::optional<double> optional_number(const xlsx::TableRow& row, std::string_view column, Figure kind) {
  const xlsx::Cell& cell = row[column];
  // A blank cell is never read as a number, so an empty text cell gives nullopt rather than a
  // NotANumber error.
  if (blank(cell)) return std::nullopt;
  std::optional<double> value;
  try {
    value = cell.number();
  } catch (const xlsx::NotANumber& e) {
    // Rethrown with the column's name at the front, so the import can name the column that holds
    // the bad value.
    throw cell_error(column, e.what());
  }
  // A file may carry a stored NaN or infinity; neither is a quantity or a price.
  if (value && !std::isfinite(*value)) throw cell_error(column, "not a finite number");
  if (!value) return value;
  // Range or sign problems are reported in the words for that kind of figure. An accepted value is
  // returned through stored_figure.
  if (auto problem = figure_problem(*value, kind)) throw cell_error(column, std::string(problem_words(*problem, kind)));
  return stored_figure(*value, kind);
}

double required_number(const xlsx::TableRow& row, std::string_view column, Figure kind) {
  auto value = optional_number(row, column, kind);
  if (!value) throw cell_error(column, "empty cell");
  return *value;
}

std::string required_text(const xlsx::TableRow& row, std::string_view column) {
  std::string text = row[column].text();
  if (text.empty()) throw cell_error(column, "empty cell");
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only A–Z are changed; every other byte, including those of multi-byte UTF-8 letters, is kept
  // as it is.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool kit_type(const std::optional<std::string>& product_type) {
  if (!product_type) return false;
  std::string_view type = *product_type;
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return ascii_lower(type) == "kit";
}

}  // namespace pos::catalogue::sheets
