#pragma once
// What the three catalogue spreadsheets share: the look of a template's header
// row, sending a finished workbook, and reading
// a data row's cells as the imports need them.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/bounds.hpp"
#include "platform/xlsx/reader.hpp"
#include "platform/xlsx/writer.hpp"
#include "shared/xlsx_upload.hpp"

namespace pos::catalogue::sheets {

inline constexpr const char* kListSheet = "_ValidationData";
inline constexpr std::size_t kLastRow = xlsx::kMaxRows;  // validations reach the sheet's last row

// The products and preparation templates give the header fill an end colour
// too; the ingredients template gives it none.
enum class HeaderFill { start_only, start_and_end };

// Writes `headers` into row 1 from column A, bold white on blue, each column 20 wide.
void style_header_row(xlsx::Workbook& book, xlsx::Worksheet& sheet, const std::vector<std::string>& headers,
                      HeaderFill fill);

// A label in column A and one name per cell from column B on, in row `row` (0-based).
void write_list_row(xlsx::Worksheet& lists, std::size_t row, std::string_view label,
                    const std::vector<std::string>& names);

// "=_ValidationData!$B$<n>:$<letter>$<n>" for the names of sheet row `sheet_row`:
// the last column is that of `count` + 1, which is A when the list is empty.
std::string list_source(int sheet_row, std::size_t count);

// One column from row 2 to the sheet's last row.
xlsx::Range data_column(std::size_t col);

using http::send_workbook;

using pos::check_xlsx_upload;
using pos::Upload;
using pos::UploadProblem;

// A header text that ends in "*" names its column without it.
std::string without_trailing_star(std::string_view header);

// The names of `needed` that the table lacks, in the order given.
std::vector<std::string> missing_columns(const xlsx::Table& table, std::initializer_list<const char*> needed);
std::string join(const std::vector<std::string>& items, std::string_view separator);

// No value, or a text with no characters (which some programs store).
bool blank(const xlsx::Cell& cell);

// A cell's value as a number; throws std::invalid_argument naming the column
// when the cell is empty, holds text that is no number, a number beyond
// the bounds of its kind, or a negative price.
double required_number(const xlsx::TableRow& row, std::string_view column, Figure kind);
// The same, with nullopt for a blank cell.
std::optional<double> optional_number(const xlsx::TableRow& row, std::string_view column, Figure kind);

// A cell's text that the row cannot do without; throws std::invalid_argument
// naming the column when the cell is blank.
std::string required_text(const xlsx::TableRow& row, std::string_view column);

std::string ascii_lower(std::string_view text);

// A product type that the database, comparing under the column's collation
// (letter case and trailing blanks aside), takes for "kit".
bool kit_type(const std::optional<std::string>& product_type);

}  // namespace pos::catalogue::sheets
