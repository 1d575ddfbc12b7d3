/*
 * Implements FittedSheet, whose writers pass each cell to the worksheet and record its displayed
 * length per column; fit_column_widths then sets widths from those maxima, so it belongs after the
 * last cell is written. Also styles the header row, sends the finished workbook and names the
 * file.
 */
#include "shared/export_sheet.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "core/bounds.hpp"
#include "platform/db/db.hpp"
#include "platform/util/memory.hpp"

namespace pos {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", two bytes, counts 1.
std::size_t text_length(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void FittedSheet::measure(std::size_t col, std::size_t length) {
  if (length == 0) return;
  // Grows on demand; columns never measured stay at 0 and keep their default width.
  if (longest_.size() <= col) longest_.resize(col + 1, 0);
  if (length > longest_[col]) longest_[col] = length;
}

void FittedSheet::text(std::size_t row, std::size_t col, std::string_view value, xlsx::Format format) {
  sheet_.write_text(row, col, value, format);
  measure(col, text_length(value));
}

void FittedSheet::integer(std::size_t row, std::size_t col, long long value, xlsx::Format format) {
  sheet_.write_number(row, col, static_cast<double>(value), format);
  // A zero is still written; when skipping, it just leaves the column width alone.
  if (value == 0 && skip_zeros_ == SkipZeros::yes) return;
  measure(col, std::to_string(value).size());
}

void FittedSheet::real(std::size_t row, std::size_t col, double value, xlsx::Format format) {
  // A product of stored figures may overflow: a workbook holds no infinity.
  if (!std::isfinite(value)) return text(row, col, kUnshowableFigure, format);
  sheet_.write_number(row, col, value, format);
  if (value == 0 && skip_zeros_ == SkipZeros::yes) return;
  measure(col, db::float_text(value).size());
}

void FittedSheet::formula(std::size_t row, std::size_t col, std::string_view formula, double cached,
                          xlsx::Format format) {
  sheet_.write_formula(row, col, formula, cached, format);
  measure(col, text_length(formula));
}

void FittedSheet::fit_column_widths() {
  // A column whose longest text is 12 gets width 14.
  for (std::size_t col = 0; col < longest_.size(); ++col)
    if (longest_[col] > 0) sheet_.set_column_width(col, static_cast<double>(longest_[col] + 2));
}

xlsx::Format header_format(xlsx::Workbook& book, HeaderBorder border) {
  xlsx::Style style;
  style.bold().fill(xlsx::Pattern::solid, 0xCCCCCC, 0xCCCCCC);
  if (border == HeaderBorder::thin) style.border(xlsx::BorderStyle::thin);
  return book.format(style);
}

void style_header_row(xlsx::Workbook& book, FittedSheet& sheet, const std::vector<std::string>& headers,
                      HeaderBorder border) {
  const xlsx::Format format = header_format(book, border);
  for (std::size_t col = 0; col < headers.size(); ++col) sheet.text(0, col, headers[col], format);
}

http::Response send_export(std::string bytes, const std::string& filename) {
  // Runs after the workbook bytes are built, before the response is formed.
  release_free_memory();
  return http::send_workbook(std::move(bytes), filename);
}

std::string stamped_file_name(std::string_view prefix) {
  return std::string(prefix) + db::format_local("%Y_%m_%d_%H%M%S") + ".xlsx";
}

}  // namespace pos
