#pragma once
// Building an XLSX workbook in memory. Rows and columns are counted from 0 as
// the workbook library counts them (row 0 is the sheet's row 1, column 0 is A);
// column_letter() alone takes the sheet's own 1-based column number.
//
//   pos::xlsx::Workbook book;
//   auto& sheet = book.add_sheet("Products Template");
//   auto header = book.format(pos::xlsx::Style().bold().fill(pos::xlsx::Pattern::solid, 0x4F81BD));
//   sheet.write_text(0, 0, "Code", header);
//   std::string bytes = book.finish();
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pos::xlsx {

// Building or saving the workbook failed; what() says which call and why.
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t kMaxRows = 1048576;
constexpr std::size_t kMaxColumns = 16384;

// The sheet's letters of a 1-based column number: 1 is "A", 26 "Z", 27 "AA".
// Throws std::out_of_range outside 1..16384.
std::string column_letter(int column);

// A block of cells, 0-based and inclusive.
struct Range {
  std::size_t first_row = 0;
  std::size_t first_col = 0;
  std::size_t last_row = 0;
  std::size_t last_col = 0;

  // "C2:C1048576", "D2" or "$A$1:$S$1"; throws std::invalid_argument.
  static Range parse(std::string_view ref);
  // "C2:C1048576", or "D2" for one cell.
  std::string ref() const;
  bool operator==(const Range&) const = default;
};

// Colours are 0xRRGGBB.
using Color = std::uint32_t;

enum class Pattern : std::uint8_t { none, solid, gray125, gray0625, light_gray, medium_gray, dark_gray };
enum class BorderStyle : std::uint8_t { none, thin, medium, thick, dashed, dotted, double_line, hair };
enum class HAlign : std::uint8_t { general, left, center, right, fill, justify };
enum class VAlign : std::uint8_t { bottom, top, center };

// How a cell looks, built by chaining:
//   Style().bold().fill(Pattern::solid, 0xCCCCCC, 0xCCCCCC).border(BorderStyle::thin)
// The fill colours are named as the file stores them: start is the pattern's
// foreground (the colour a solid fill shows), end its background. A solid
// fill needs its start colour; a fill without pattern takes both colours or
// none (WriteError when the style is registered).
class Style {
 public:
  Style& bold(bool on = true) { return set(bold_, on); }
  Style& italic(bool on = true) { return set(italic_, on); }
  Style& font_color(Color color) { return set(font_color_, std::optional<Color>(color)); }
  Style& font_size(double points) { return set(font_size_, std::optional<double>(points)); }
  Style& font_name(std::string name) { return set(font_name_, std::move(name)); }
  Style& fill(Pattern pattern, std::optional<Color> start = std::nullopt, std::optional<Color> end = std::nullopt) {
    pattern_ = pattern;
    fill_start_ = start;
    fill_end_ = end;
    return *this;
  }
  Style& border(BorderStyle all_sides) {
    left_ = right_ = top_ = bottom_ = all_sides;
    return *this;
  }
  Style& border_left(BorderStyle style) { return set(left_, style); }
  Style& border_right(BorderStyle style) { return set(right_, style); }
  Style& border_top(BorderStyle style) { return set(top_, style); }
  Style& border_bottom(BorderStyle style) { return set(bottom_, style); }
  Style& border_color(Color color) { return set(border_color_, std::optional<Color>(color)); }
  Style& align(HAlign align) { return set(align_, align); }
  Style& valign(VAlign align) { return set(valign_, align); }
  Style& wrap(bool on = true) { return set(wrap_, on); }
  // e.g. "0.00" or "yyyy-mm-dd"; empty keeps General.
  Style& number_format(std::string code) { return set(number_format_, std::move(code)); }

  bool operator==(const Style&) const = default;

 private:
  friend class Workbook;
  template <class T, class V>
  Style& set(T& field, V&& value) {
    field = std::forward<V>(value);
    return *this;
  }

  bool bold_ = false;
  bool italic_ = false;
  std::optional<Color> font_color_;
  std::optional<double> font_size_;
  std::string font_name_;
  Pattern pattern_ = Pattern::none;
  std::optional<Color> fill_start_;
  std::optional<Color> fill_end_;
  BorderStyle left_ = BorderStyle::none;
  BorderStyle right_ = BorderStyle::none;
  BorderStyle top_ = BorderStyle::none;
  BorderStyle bottom_ = BorderStyle::none;
  std::optional<Color> border_color_;
  HAlign align_ = HAlign::general;
  VAlign valign_ = VAlign::bottom;
  bool wrap_ = false;
  std::string number_format_;
};

// A style registered with one workbook; the default Format leaves cells unstyled.
class Format {
 public:
  Format() = default;

 private:
  friend class Workbook;
  friend class Worksheet;
  Format(const void* owner, std::size_t index) : owner_(owner), index_(index) {}
  const void* owner_ = nullptr;
  std::size_t index_ = 0;
};

// Validations are aggregates filled field by field:
//   ListValidation list;
//   list.ranges = {Range::parse("C2:C1048576")};
//   list.source = "=Lists!$B$1:$D$1";
//   sheet.add_validation(list);

// What a data validation shows when a typed value is refused; an empty title
// or message leaves the spreadsheet's own. With show false the alert is off.
struct ErrorAlert {
  bool show = true;
  std::string title;    // at most 32 characters
  std::string message;  // at most 255 characters
};

// A drop-down list: either the values themselves (at most 255 characters
// together, commas joining them) or a source formula such as
// "=Lists!$B$1:$D$1". One validation may cover several ranges.
struct ListValidation {
  std::vector<Range> ranges;
  std::vector<std::string> values;
  std::string source;
  bool allow_blank = true;
  ErrorAlert error;
};

enum class Comparison : std::uint8_t { greater_than, greater_or_equal, less_than, less_or_equal, equal, not_equal };

// A whole number compared with a limit, e.g. greater than 0.
struct WholeNumberValidation {
  std::vector<Range> ranges;
  Comparison comparison = Comparison::greater_than;
  long long limit = 0;
  bool allow_blank = true;
  ErrorAlert error;
};

class Workbook;

class Worksheet {
 public:
  Worksheet(const Worksheet&) = delete;
  Worksheet& operator=(const Worksheet&) = delete;

  const std::string& name() const { return name_; }

  // Always a text cell: "=SUM(A1)" or "007" are stored as the characters typed.
  // An empty text leaves the cell out unless it carries a format.
  void write_text(std::size_t row, std::size_t col, std::string_view text, Format format = {});
  // A finite number; NaN and infinities are refused.
  void write_number(std::size_t row, std::size_t col, double value, Format format = {});
  void write_bool(std::size_t row, std::size_t col, bool value, Format format = {});
  // A cell with a format and no value.
  void write_blank(std::size_t row, std::size_t col, Format format);
  // The only way to a formula. The cached value is what readers that do not
  // calculate (and the first display) show.
  void write_formula(std::size_t row, std::size_t col, std::string_view formula, double cached_value,
                     Format format = {});
  void write_formula(std::size_t row, std::size_t col, std::string_view formula, std::string_view cached_text,
                     Format format = {});
  // One text across the range, which is merged.
  void merge_range(const Range& range, std::string_view text, Format format = {});

  // Width in characters, as the spreadsheet shows it.
  void set_column_width(std::size_t first_col, std::size_t last_col, double width);
  void set_column_width(std::size_t col, double width) { set_column_width(col, col, width); }

  void add_validation(const ListValidation& validation);
  void add_validation(const WholeNumberValidation& validation);

  void set_autofilter(const Range& range);
  // Rows above `row` and columns left of `col` stay in view.
  void freeze_panes(std::size_t row, std::size_t col);
  // The sheet that opens with the workbook.
  void activate();
  // Hidden the ordinary way (a user can show it again); not the active sheet.
  void hide();

 private:
  friend class Workbook;
  Worksheet(Workbook& book, void* handle, std::string name, std::size_t index);
  void check(int error, std::string_view call) const;
  void* cell_format(Format format) const;
  void add_ranges(const std::vector<Range>& ranges, const void* validation);

  Workbook& book_;
  void* handle_;
  std::string name_;
  std::size_t index_;
  std::size_t validation_count_ = 0;
};

// What a workbook holds in memory until finish().
enum class Keep : std::uint8_t {
  // Every cell: cells may be written in any order.
  all_cells,
  // The current row only, each row going to disk as the next one starts: memory
  // stays flat however long the sheet. Rows must come top to bottom (a cell above
  // the current row is a WriteError), texts are stored in their cells rather than
  // in the shared table, and merge_range is refused. For exports.
  one_row,
};

// One workbook, written to a private temporary file (the workbook library
// cannot write to memory) that finish() reads back and always removes, as
// does the destructor of an unfinished workbook.
class Workbook {
 public:
  explicit Workbook(Keep keep = Keep::all_cells);
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // Sheets come in the order added; the first is the active one unless
  // another is activated. Names follow the spreadsheet's rules (at most 31
  // characters, none of []:*?/\, unique).
  Worksheet& add_sheet(std::string_view name);

  // The same style asked twice gives the same format.
  Format format(const Style& style);

  // The XLSX file's bytes. The workbook and its sheets cannot be used after.
  std::string finish();

 private:
  friend class Worksheet;
  struct Impl;
  static void apply(void* format, const Style& style);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pos::xlsx
