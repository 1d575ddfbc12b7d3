#pragma once
// Writing an export sheet row by row while keeping what each column needs for
// its width. Texts are always text cells, never formulas.
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "platform/xlsx/writer.hpp"

namespace pos::purchasing {

using ExportCell = std::variant<std::string, long long, double>;

// The text a cell counts with for its column's width: "" for an empty text
// or a zero, integers plainly, other numbers in their shortest decimal form
// with ".0" after a whole value (150.0).
std::string width_text(const ExportCell& cell);

class ExportSheet {
 public:
  ExportSheet(xlsx::Worksheet& sheet, std::size_t columns) : sheet_(sheet), widths_(columns, 0) {}

  // Appends one row; the cells of columns first..last carry `style`.
  void row(const std::vector<ExportCell>& cells, xlsx::Format style, std::size_t first, std::size_t last);
  // Each column's width: 2 + its longest width_text.
  void fit_column_widths();
  std::size_t rows() const { return next_row_; }

 private:
  xlsx::Worksheet& sheet_;
  std::vector<std::size_t> widths_;
  std::size_t next_row_ = 0;
};

}  // namespace pos::purchasing
