/*
 * Writes export rows into an xlsx worksheet one at a time, remembering for each column the longest
 * text a cell would show, and then sets each column's width from that. Rows go down from row 0 in
 * call order. fit_column_widths reads the widths gathered so far, so it must come after the last
 * row.
 */
#include "purchasing/export_sheet.hpp"

#include <algorithm>

#include "platform/db/db.hpp"

namespace pos::purchasing {

namespace {

// Characters as a spreadsheet counts them: one per code point.
std::size_t char_count(const std::string& text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte character
  // such as é counts once.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string width_text(const ExportCell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell)) return *text;
  // A zero counts as empty text, so it never widens its column.
  if (const auto* whole = std::get_if<long long>(&cell)) return *whole == 0 ? "" : std::to_string(*whole);
  const double v = std::get<double>(cell);
  return v == 0 ? "" : db::float_text(v);
}

void ExportSheet::row(const std::vector<ExportCell>& cells, xlsx::Format style, std::size_t first, std::size_t last) {
  for (std::size_t col = 0; col < cells.size(); ++col) {
    const bool styled = col >= first && col <= last;
    const xlsx::Format format = styled ? style : xlsx::Format{};
    const ExportCell& cell = cells[col];
    if (const auto* text = std::get_if<std::string>(&cell)) {
      sheet_.write_text(next_row_, col, *text, format);
    } else if (const auto* whole = std::get_if<long long>(&cell)) {
      // Integers are written as numbers like reals; only width_text tells them apart.
      sheet_.write_number(next_row_, col, static_cast<double>(*whole), format);
    } else {
      sheet_.write_number(next_row_, col, std::get<double>(cell), format);
    }
    // Columns past the count given to the constructor are written but not measured.
    if (col < widths_.size()) widths_[col] = std::max(widths_[col], char_count(width_text(cell)));
  }
  ++next_row_;
}

void ExportSheet::fit_column_widths() {
  // Columns that only held empty text or zeros keep the sheet's default width. The others get two
  // characters of margin, so "Invoice #" at 9 characters gives 11.
  for (std::size_t col = 0; col < widths_.size(); ++col)
    if (widths_[col] > 0) sheet_.set_column_width(col, static_cast<double>(widths_[col] + 2));
}

}  // namespace pos::purchasing
