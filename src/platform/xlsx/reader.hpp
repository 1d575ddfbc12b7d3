#pragma once
// Reading an uploaded XLSX workbook: one sheet as cells, and a sheet as a table
// whose first row names the columns. Rows and columns are counted from 0 as in
// the writer (row 0 is the sheet's row 1); a table row also knows the number
// the sheet shows for it.
//
//   pos::xlsx::Table table(pos::xlsx::read_first_sheet(upload));
//   for (const auto& row : table)
//     if (auto price = row["Cost Price"].number()) ...;
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pos::xlsx {

// The bytes are no readable XLSX workbook (a damaged archive, malformed XML,
// a structure the reader does not know). what() says what was wrong.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The upload is refused for its size before or while it is read: the file,
// its unpacked content, its cells, its text or its sheets exceed the reader's
// limits. what() says which, in a sentence a user can be shown.
class LimitError : public ReadError {
 public:
  using ReadError::ReadError;
};

// Refused because as many workbooks as are read at once are being read, with
// as many more waiting for their turn.
class ReadBusy : public LimitError {
 public:
  using LimitError::LimitError;
};

// A cell's text is no number; what() quotes the text.
class NotANumber : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Far above any real catalogue or count (a count sheet of 100,000 products
// holds about 600,000 cells), far below what would hold a worker's memory.
struct ReadLimits {
  std::size_t max_file_bytes = 10u << 20;
  std::uint64_t max_unpacked_bytes = 100u << 20;  // the zip entries' declared sizes together
  std::size_t max_cells = 700'000;                // cells of the sheets, and shared texts
  std::size_t max_text_bytes = 16u << 20;         // the shared and inline texts together
  std::size_t max_sheets = 256;
  std::size_t max_nesting = 64;                   // elements within elements, in any part
};

// Lets a few reads run at once and a few more wait for their turn; the read
// after those is refused at once, so waiting uploads never hold many workers.
class ReadGate {
 public:
  ReadGate(std::size_t running, std::size_t waiting) : max_running_(running), max_waiting_(waiting) {}

  // Held for the length of one read.
  class Turn {
   public:
    explicit Turn(ReadGate& gate) : gate_(&gate) {}
    Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    ReadGate* gate_;
  };

  // Waits for a turn; throws ReadBusy when the waiting places are taken too.
  Turn enter();
  std::size_t waiting() const;

 private:
  const std::size_t max_running_;
  const std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

enum class CellKind : std::uint8_t { empty, text, number, boolean, formula };

class Cell {
 public:
  Cell() = default;
  static Cell text(std::string value);
  static Cell number(double value, bool date = false);
  static Cell boolean(bool value);
  // A formula with the result saved with it; the formula text begins with "="
  // (or is empty where the file shares one formula among cells).
  static Cell formula(std::string formula, const Cell& result);

  CellKind kind() const { return kind_; }
  // What the cell shows: a formula's saved result, otherwise kind().
  CellKind value_kind() const { return value_kind_; }
  bool empty() const { return value_kind_ == CellKind::empty; }
  // A number shown with a date or time format.
  bool is_date() const { return date_; }
  const std::string& formula() const { return formula_; }

  // The value as text: "" when empty, a whole number without decimals
  // ("1001"), others in their shortest exact form ("12.5"), TRUE or FALSE.
  std::string text() const;
  // The value as a number: nullopt when empty, booleans as 1 or 0, text read
  // by parse_decimal (throws NotANumber when it is no number).
  std::optional<double> number() const;

  bool operator==(const Cell&) const = default;

 private:
  CellKind kind_ = CellKind::empty;
  CellKind value_kind_ = CellKind::empty;
  bool date_ = false;
  double number_ = 0;
  std::string text_;
  std::string formula_;
};

// A decimal number written as text: blanks around it, a sign, leading zeros,
// a fraction and an exponent are accepted, and the decimal digits of every
// script count as digits ("٣.٥" is 3.5). A comma is no decimal mark; "nan",
// "inf" and numbers beyond a double's range are refused. nullopt when the
// text is no number.
std::optional<double> parse_decimal(std::string_view text);

// The digits and form text() gives a number: 1001 gives "1001", 12.5 "12.5".
std::string number_text(double value);

struct PlacedCell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  Cell cell;
};

class Sheet {
 public:
  Sheet() = default;
  // Cells in any order; of two at one place the later counts, and empty ones
  // are left out.
  Sheet(std::string name, std::vector<PlacedCell> cells);

  const std::string& name() const { return name_; }
  // Up to the last row, and the last column, that holds a cell; 0 when empty.
  std::size_t row_count() const { return row_count_; }
  std::size_t column_count() const { return column_count_; }
  // The empty cell where the sheet holds none.
  const Cell& cell(std::size_t row, std::size_t col) const;

 private:
  std::string name_;
  std::vector<PlacedCell> cells_;  // sorted by row, then column
  std::size_t row_count_ = 0;
  std::size_t column_count_ = 0;
};

enum class SheetChoice : std::uint8_t {
  first,   // the first sheet in the workbook's order, hidden or not
  active,  // the sheet selected when the file was saved (the first of several); else the first
};

// Throws LimitError when the file or its content is too large (ReadBusy when
// too many workbooks are being read: at most two at once, four more waiting),
// ReadError when it cannot be read (parts nested deeper than max_nesting among
// them). Nothing in the file is fetched from elsewhere: external
// entities and references are not resolved. Texts stored inline in the sheet
// and parts named by absolute paths, as generating libraries write them, read
// as a spreadsheet program's shared texts and relative paths do. Error values
// (#DIV/0!) read as empty.
Sheet read_sheet(std::string_view bytes, SheetChoice which = SheetChoice::first, const ReadLimits& limits = {});
inline Sheet read_first_sheet(std::string_view bytes) { return read_sheet(bytes, SheetChoice::first); }
inline Sheet read_active_sheet(std::string_view bytes) { return read_sheet(bytes, SheetChoice::active); }

class Table;

// One row under the header row, read by column name. Valid while its table is.
class TableRow {
 public:
  // The row number the sheet shows: the first row under the headers is 2.
  std::size_t sheet_row() const { return row_ + 1; }
  // The cell in the named column; the empty cell when there is no such column.
  const Cell& operator[](std::string_view header) const;
  const Cell& at(std::size_t col) const;
  // No cell of the row holds a value.
  bool empty() const;

 private:
  friend class Table;
  TableRow(const Table& table, std::size_t row) : table_(&table), row_(row) {}
  const Table* table_;
  std::size_t row_;
};

// A sheet whose first row holds the column names. Every row after it, up to
// the last row that holds a cell, is one TableRow (a row left empty in the
// middle included). A name that appears twice names its first column.
class Table {
 public:
  // `header_name` turns a header cell's text into the name the column is
  // looked up by (for example without a trailing "*"); by default the text
  // as it is.
  explicit Table(Sheet sheet, const std::function<std::string(std::string_view)>& header_name = {});

  const Sheet& sheet() const { return sheet_; }
  // The column names in column order; "" for a column without a header.
  const std::vector<std::string>& headers() const { return headers_; }
  bool has_column(std::string_view name) const { return column(name).has_value(); }
  std::optional<std::size_t> column(std::string_view name) const;

  std::size_t size() const { return sheet_.row_count() > 1 ? sheet_.row_count() - 1 : 0; }
  TableRow operator[](std::size_t i) const { return TableRow(*this, i + 1); }

  class iterator {
   public:
    using value_type = TableRow;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Table* t, std::size_t i) : table_(t), i_(i) {}
    TableRow operator*() const { return (*table_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Table* table_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Sheet sheet_;
  std::vector<std::string> headers_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> columns_;
};

}  // namespace pos::xlsx
