#pragma once
// What the spreadsheet exports share: the grey header row, a sheet that
// measures its cells as they are written so the columns can be fitted to
// them afterwards, and the download itself (send_export).
//
//   std::string sales_workbook(...) {
//     xlsx::Workbook book(xlsx::Keep::one_row);  // rows written top to bottom
//     FittedSheet sheet(book.add_sheet("Sales Report"), SkipZeros::yes);
//     style_header_row(book, sheet, {"Invoice Code", "Table"}, HeaderBorder::none);
//     sheet.text(1, 0, code);
//     sheet.integer(1, 1, table);
//     sheet.fit_column_widths();
//     return book.finish();
//   }
//   return send_export(sales_workbook(...), stamped_file_name("Sales_Report_"));
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/xlsx/writer.hpp"

namespace pos {

enum class SkipZeros : bool { no, yes };
enum class HeaderBorder : bool { none, thin };

// Writes cells through to the sheet and keeps, per column, the length of the
// longest cell text: texts by their characters, whole numbers plainly (12 is
// 2), other numbers by their shortest decimal text with at least one decimal
// (12.0 and 12.5 are 4). Empty texts, and zeros when asked, are not measured.
class FittedSheet {
 public:
  FittedSheet(xlsx::Worksheet& sheet, SkipZeros skip_zeros) : sheet_(sheet), skip_zeros_(skip_zeros) {}

  xlsx::Worksheet& sheet() { return sheet_; }

  // Always a text cell, never a formula.
  void text(std::size_t row, std::size_t col, std::string_view value, xlsx::Format format = {});
  void integer(std::size_t row, std::size_t col, long long value, xlsx::Format format = {});
  void real(std::size_t row, std::size_t col, double value, xlsx::Format format = {});
  // A formula, measured by its formula text ("=E2-D2" is 6); readers that do
  // not calculate show `cached`.
  void formula(std::size_t row, std::size_t col, std::string_view formula, double cached, xlsx::Format format = {});
  // A styled cell holding the empty text.
  void blank(std::size_t row, std::size_t col, xlsx::Format format) { text(row, col, "", format); }

  // The longest text measured in a column so far; 0 when none.
  std::size_t longest(std::size_t col) const { return col < longest_.size() ? longest_[col] : 0; }
  // Each measured column gets 2 + its longest text.
  void fit_column_widths();

 private:
  void measure(std::size_t col, std::size_t length);
  xlsx::Worksheet& sheet_;
  SkipZeros skip_zeros_;
  std::vector<std::size_t> longest_;  // 0: nothing measured
};

// Bold on a solid "CCCCCC" fill, with a thin border on four sides when asked.
xlsx::Format header_format(xlsx::Workbook& book, HeaderBorder border);
// Writes `headers` into the sheet's first row from column A in that style.
void style_header_row(xlsx::Workbook& book, FittedSheet& sheet, const std::vector<std::string>& headers,
                      HeaderBorder border);

// An export's download. Building a long sheet leaves the worker's allocator
// arena at its peak, so what the building freed (it has returned by now) goes
// back to the system before the answer leaves.
http::Response send_export(std::string bytes, const std::string& filename);

// `prefix` + the local time "%Y_%m_%d_%H%M%S" + ".xlsx".
std::string stamped_file_name(std::string_view prefix);

// Characters of a UTF-8 text (not bytes).
std::size_t text_length(std::string_view utf8);

}  // namespace pos
