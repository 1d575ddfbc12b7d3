#include "platform/xlsx/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <orcus/exception.hpp>
#include <orcus/orcus_xlsx.hpp>
#include <orcus/spreadsheet/factory.hpp>
#include <orcus/spreadsheet/import_interface.hpp>
#include <orcus/spreadsheet/import_interface_view.hpp>
#include <orcus/spreadsheet/styles.hpp>
#include <orcus/string_pool.hpp>
#include <orcus/zip_archive.hpp>
#include <tuple>

#include "platform/util/number_text.hpp"
#include "platform/xlsx/writer.hpp"
#include "platform/xlsx/zip.hpp"

namespace pos::xlsx {
namespace {

namespace oss = orcus::spreadsheet;

const Cell kEmptyCell;

// ---- numbers as text ---------------------------------------------------

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// ---- dates ---------------------------------------------------------------

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool builtin_date_format(std::size_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// Whether a number format code shows a date or a time: a y, m, d, h or s
// outside quotes, escapes and bracketed parts (colours, conditions, locales),
// or an elapsed-time part such as [h].
bool date_format_code(std::string_view code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      const auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      const std::string_view inside = code.substr(i + 1, close - i - 1);
      if (!inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos) return true;
      i = close;
    } else if (std::string_view("yYmMdDhHsS").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// ---- the parser's callbacks ------------------------------------------------

std::string mebibytes(std::uint64_t bytes);

std::string too_many_cells(const ReadLimits& limits) {
  return "The workbook holds more than " + std::to_string(limits.max_cells) + " cells";
}
std::string too_much_text(const ReadLimits& limits) {
  return "The workbook holds more than " + mebibytes(limits.max_text_bytes) + " of text";
}

class Collector;

struct RawCell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  std::size_t xf = 0;
  std::optional<std::size_t> shared_string;  // resolved once every part is read
  Cell cell;
};

class SharedStrings final : public oss::iface::import_shared_strings {
 public:
  // `mark` stands in the file where a text was empty (see mark_empty_shared_texts).
  SharedStrings(const ReadLimits& limits, std::string mark) : limits_(limits), mark_(std::move(mark)) {}

  std::size_t append(std::string_view s) override {
    if (strings_.size() >= limits_.max_cells) throw LimitError(too_many_cells(limits_));
    count_text(s.size());
    strings_.push_back(unmarked(s));
    return strings_.size() - 1;
  }
  std::size_t add(std::string_view s) override {
    const std::string text = unmarked(s);
    if (auto it = index_.find(text); it != index_.end()) return it->second;
    const std::size_t i = append(text);
    index_.emplace(strings_.back(), i);
    return i;
  }
  void set_segment_font(std::size_t) override {}
  void set_segment_bold(bool) override {}
  void set_segment_italic(bool) override {}
  void set_segment_font_name(std::string_view) override {}
  void set_segment_font_size(double) override {}
  void set_segment_font_color(oss::color_elem_t, oss::color_elem_t, oss::color_elem_t, oss::color_elem_t) override {}
  void append_segment(std::string_view s) override { segments_ += s; }
  std::size_t commit_segments() override {
    const std::size_t i = append(segments_);
    segments_.clear();
    return i;
  }

  void count_text(std::size_t bytes) {
    if ((text_bytes_ += bytes) > limits_.max_text_bytes) throw LimitError(too_much_text(limits_));
  }

  const std::string& at(std::size_t i) const {
    if (i >= strings_.size()) throw ReadError("The file is not a readable XLSX workbook: a cell names a missing text");
    return strings_[i];
  }

 private:
  // An empty text then makes an empty cell, not text "": imports take an empty
  // cell for a missing value, which is what the user sees there.
  std::string unmarked(std::string_view s) const {
    if (mark_.empty()) return std::string(s);
    std::string text;
    for (std::size_t from = 0;;) {
      const std::size_t at = s.find(mark_, from);
      text.append(s.substr(from, at - from));
      if (at == std::string_view::npos) return text;
      from = at + mark_.size();
    }
  }

  const ReadLimits& limits_;
  const std::string mark_;
  std::vector<std::string> strings_;
  std::unordered_map<std::string, std::size_t> index_;
  std::string segments_;
  std::size_t text_bytes_ = 0;
};

class GlobalSettings final : public oss::iface::import_global_settings {
 public:
  void set_origin_date(int year, int month, int day) override {
    origin_days_ = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  }
  void set_default_formula_grammar(oss::formula_grammar_t grammar) override { grammar_ = grammar; }
  oss::formula_grammar_t get_default_formula_grammar() const override { return grammar_; }
  void set_character_set(orcus::character_set_t) override {}

  // The serial number a spreadsheet stores for a date and time.
  double serial(int year, int month, int day, int hour, int minute, double second) const {
    const long long days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - origin_days_;
    return static_cast<double>(days) + (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
  }

 private:
  long long origin_days_ = days_from_civil(1899, 12, 30);
  oss::formula_grammar_t grammar_ = oss::formula_grammar_t::xlsx;
};

// Cell addresses as the sheet parts write them: "B7", "$B$7", "A1:S1", and
// whole columns or rows ("C:C", "2:5"); a sheet name before "!" is ignored.
// Of a list of ranges ("A1:B2 C3", a selection of several blocks saved with
// the file) the first stands for all: nothing read here depends on the rest.
class AddressResolver final : public oss::iface::import_reference_resolver {
 public:
  oss::src_address_t resolve_address(std::string_view address) override {
    const oss::src_range_t range = resolve_range(address);
    if (range.first.row != range.last.row || range.first.column != range.last.column) throw bad(address);
    return range.first;
  }

  oss::src_range_t resolve_range(std::string_view range) override {
    range = range.substr(0, range.find(' '));
    if (const auto bang = range.rfind('!'); bang != std::string_view::npos) range.remove_prefix(bang + 1);
    const auto colon = range.find(':');
    oss::src_range_t r{};
    r.first = part(range.substr(0, colon), range, false);
    r.last = colon == std::string_view::npos ? r.first : part(range.substr(colon + 1), range, true);
    if (r.first.row > r.last.row || r.first.column > r.last.column) throw bad(range);
    return r;
  }

 private:
  // The parser's own error type, which it may expect where an address is optional.
  static orcus::invalid_arg_error bad(std::string_view text) {
    return orcus::invalid_arg_error("bad cell address '" + std::string(text) + "'");
  }

  // One end of a range; a missing row or column is the sheet's first or last.
  static oss::src_address_t part(std::string_view s, std::string_view whole, bool last) {
    std::size_t i = 0;
    long col = 0, row = 0;
    std::size_t letters = 0, digits = 0;
    if (i < s.size() && s[i] == '$') ++i;
    for (; i < s.size() && s[i] >= 'A' && s[i] <= 'Z' && letters < 4; ++i, ++letters) col = col * 26 + (s[i] - 'A' + 1);
    if (i < s.size() && s[i] == '$') ++i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 8; ++i, ++digits) row = row * 10 + (s[i] - '0');
    if (i != s.size() || (letters == 0 && digits == 0) || col > 16384 || row > 1048576 || (digits && row == 0))
      throw bad(whole);
    oss::src_address_t a{};
    a.sheet = 0;
    a.column = static_cast<oss::col_t>(letters ? col - 1 : (last ? 16383 : 0));
    a.row = static_cast<oss::row_t>(digits ? row - 1 : (last ? 1048575 : 0));
    return a;
  }
};

class SheetSink;

class FormulaSink final : public oss::iface::import_formula {
 public:
  explicit FormulaSink(SheetSink& sheet) : sheet_(sheet) {}
  void set_position(oss::row_t row, oss::col_t col) override {
    row_ = row;
    col_ = col;
  }
  void set_formula(oss::formula_grammar_t, std::string_view formula) override { formula_ = "=" + std::string(formula); }
  void set_shared_formula_index(std::size_t) override {}
  void set_result_string(std::string_view value) override { result_ = Cell::text(std::string(value)); }
  void set_result_value(double value) override { result_ = Cell::number(value); }
  void set_result_bool(bool value) override { result_ = Cell::boolean(value); }
  void set_result_empty() override { result_ = Cell(); }
  void commit() override;

 private:
  SheetSink& sheet_;
  oss::row_t row_ = 0;
  oss::col_t col_ = 0;
  std::string formula_;
  Cell result_;
};

class ArrayFormulaSink final : public oss::iface::import_array_formula {
 public:
  explicit ArrayFormulaSink(SheetSink& sheet) : sheet_(sheet) {}
  void set_range(const oss::range_t& range) override { range_ = range; }
  void set_formula(oss::formula_grammar_t, std::string_view formula) override { formula_ = "=" + std::string(formula); }
  void set_result_string(oss::row_t row, oss::col_t col, std::string_view value) override {
    results_[{row, col}] = Cell::text(std::string(value));
  }
  void set_result_value(oss::row_t row, oss::col_t col, double value) override {
    results_[{row, col}] = Cell::number(value);
  }
  void set_result_bool(oss::row_t row, oss::col_t col, bool value) override {
    results_[{row, col}] = Cell::boolean(value);
  }
  void set_result_empty(oss::row_t row, oss::col_t col) override { results_[{row, col}] = Cell(); }
  void commit() override;

 private:
  SheetSink& sheet_;
  oss::range_t range_{};
  std::string formula_;
  std::map<std::pair<oss::row_t, oss::col_t>, Cell> results_;
};

class SheetView final : public oss::iface::import_sheet_view {
 public:
  explicit SheetView(bool& active) : active_(active) {}
  void set_sheet_active() override { active_ = true; }
  void set_split_pane(double, double, const oss::address_t&, oss::sheet_pane_t) override {}
  void set_frozen_pane(oss::col_t, oss::row_t, const oss::address_t&, oss::sheet_pane_t) override {}
  void set_selected_range(oss::sheet_pane_t, oss::range_t) override {}

 private:
  bool& active_;
};

class SheetSink final : public oss::iface::import_sheet {
 public:
  SheetSink(Collector& collector, std::string name, bool keep)
      : name(std::move(name)), keep(keep), collector_(collector), formula_(*this), array_(*this), view_(active) {}

  std::string name;
  bool keep;
  bool active = false;
  std::vector<RawCell> cells;

  oss::iface::import_sheet_view* get_sheet_view() override { return &view_; }
  oss::iface::import_formula* get_formula() override { return &formula_; }
  oss::iface::import_array_formula* get_array_formula() override { return &array_; }

  void set_auto(oss::row_t row, oss::col_t col, std::string_view s) override;
  void set_string(oss::row_t row, oss::col_t col, oss::string_id_t id) override {
    if (RawCell* c = add(row, col, Cell())) c->shared_string = id;
  }
  void set_value(oss::row_t row, oss::col_t col, double value) override { add(row, col, Cell::number(value)); }
  void set_bool(oss::row_t row, oss::col_t col, bool value) override { add(row, col, Cell::boolean(value)); }
  void set_date_time(oss::row_t row, oss::col_t col, int year, int month, int day, int hour, int minute,
                     double second) override;
  void set_format(oss::row_t row, oss::col_t col, std::size_t xf) override {
    // The parser gives a cell's format right after its value; a format
    // without a value (a styled empty cell) is of no use here.
    if (!cells.empty() && cells.back().row == static_cast<std::uint32_t>(row) &&
        cells.back().col == static_cast<std::uint32_t>(col))
      cells.back().xf = xf;
  }
  void set_format(oss::row_t, oss::col_t, oss::row_t, oss::col_t, std::size_t) override {}
  void fill_down_cells(oss::row_t src_row, oss::col_t src_col, oss::row_t range_size) override {
    const RawCell* source = nullptr;
    for (auto it = cells.rbegin(); it != cells.rend() && !source; ++it)
      if (it->row == static_cast<std::uint32_t>(src_row) && it->col == static_cast<std::uint32_t>(src_col))
        source = &*it;
    if (!source) return;
    const RawCell copy = *source;
    for (oss::row_t r = 1; r <= range_size; ++r)
      if (RawCell* c = add(src_row + r, src_col, copy.cell)) {
        c->xf = copy.xf;
        c->shared_string = copy.shared_string;
      }
  }
  oss::range_size_t get_sheet_size() const override {
    return {static_cast<oss::row_t>(1048576), static_cast<oss::col_t>(16384)};
  }

  RawCell* add(oss::row_t row, oss::col_t col, Cell cell);
  const ReadLimits& limits() const;

 private:
  Collector& collector_;
  FormulaSink formula_;
  ArrayFormulaSink array_;
  SheetView view_;
};

class Collector final : public oss::iface::import_factory {
 public:
  Collector(const ReadLimits& limits, SheetChoice which, std::string mark)
      : limits_(limits), which_(which), strings_(limits, std::move(mark)), styles_import_(styles_, pool_) {}

  oss::iface::import_global_settings* get_global_settings() override { return &globals_; }
  oss::iface::import_shared_strings* get_shared_strings() override { return &strings_; }
  oss::iface::import_styles* get_styles() override { return &styles_import_; }
  oss::iface::import_reference_resolver* get_reference_resolver(oss::formula_ref_context_t) override {
    return &resolver_;
  }

  oss::iface::import_sheet* append_sheet(oss::sheet_t, std::string_view name) override {
    if (sheets_.size() >= limits_.max_sheets) throw LimitError("The workbook has too many sheets");
    const bool keep = which_ == SheetChoice::active || sheets_.empty();
    sheets_.push_back(std::make_unique<SheetSink>(*this, std::string(name), keep));
    return sheets_.back().get();
  }
  oss::iface::import_sheet* get_sheet(std::string_view name) override {
    for (auto& s : sheets_)
      if (s->name == name) return s.get();
    return nullptr;
  }
  oss::iface::import_sheet* get_sheet(oss::sheet_t index) override {
    return index >= 0 && static_cast<std::size_t>(index) < sheets_.size()
               ? sheets_[static_cast<std::size_t>(index)].get()
               : nullptr;
  }
  void finalize() override {}

  void count_cell() {
    if (++cell_count_ > limits_.max_cells) throw LimitError(too_many_cells(limits_));
  }
  void count_text(std::size_t bytes) { strings_.count_text(bytes); }
  const ReadLimits& limits() const { return limits_; }
  const GlobalSettings& globals() const { return globals_; }

  Sheet take_sheet();

 private:
  bool is_date_xf(std::size_t xf);

  const ReadLimits& limits_;
  SheetChoice which_;
  GlobalSettings globals_;
  AddressResolver resolver_;
  SharedStrings strings_;
  orcus::string_pool pool_;
  oss::styles styles_;
  oss::import_styles styles_import_;
  std::vector<std::unique_ptr<SheetSink>> sheets_;
  std::size_t cell_count_ = 0;
  std::map<std::size_t, bool> date_xfs_;
};

const ReadLimits& SheetSink::limits() const { return collector_.limits(); }

RawCell* SheetSink::add(oss::row_t row, oss::col_t col, Cell cell) {
  if (row < 0 || col < 0 || row >= 1048576 || col >= 16384)
    throw ReadError("The file is not a readable XLSX workbook: a cell lies outside the sheet");
  if (!keep) return nullptr;
  collector_.count_cell();
  RawCell& c = cells.emplace_back();
  c.row = static_cast<std::uint32_t>(row);
  c.col = static_cast<std::uint32_t>(col);
  c.cell = std::move(cell);
  return &c;
}

void SheetSink::set_date_time(oss::row_t row, oss::col_t col, int year, int month, int day, int hour, int minute,
                              double second) {
  add(row, col, Cell::number(collector_.globals().serial(year, month, day, hour, minute, second), true));
}

void SheetSink::set_auto(oss::row_t row, oss::col_t col, std::string_view s) {
  collector_.count_text(s.size());
  add(row, col, Cell::text(std::string(s)));
}

void FormulaSink::commit() {
  sheet_.add(row_, col_, Cell::formula(formula_, result_));
  formula_.clear();
  result_ = Cell();
}

void ArrayFormulaSink::commit() {
  // The range is walked whether or not the sheet is kept: refuse one larger than any sheet may be.
  const auto rows = static_cast<std::uint64_t>(std::max(0, range_.last.row - range_.first.row + 1));
  const auto cols = static_cast<std::uint64_t>(std::max(0, range_.last.column - range_.first.column + 1));
  if (rows * cols > sheet_.limits().max_cells) throw LimitError(too_many_cells(sheet_.limits()));
  for (oss::row_t r = range_.first.row; r <= range_.last.row; ++r)
    for (oss::col_t c = range_.first.column; c <= range_.last.column; ++c) {
      const auto it = results_.find({r, c});
      sheet_.add(r, c, Cell::formula(formula_, it == results_.end() ? Cell() : it->second));
    }
  formula_.clear();
  results_.clear();
}

bool Collector::is_date_xf(std::size_t xf) {
  if (auto it = date_xfs_.find(xf); it != date_xfs_.end()) return it->second;
  bool date = false;
  if (const oss::cell_format_t* format = styles_.get_cell_format(xf)) {
    const std::size_t id = format->number_format;
    bool custom = false;
    for (std::size_t i = 0; i < styles_.get_number_format_count(); ++i) {
      const oss::number_format_t* nf = styles_.get_number_format(i);
      if (nf && nf->identifier == id) {
        custom = true;
        date = date_format_code(nf->format_string);
        break;
      }
    }
    if (!custom) date = builtin_date_format(id);
  }
  date_xfs_.emplace(xf, date);
  return date;
}

Sheet Collector::take_sheet() {
  if (sheets_.empty()) throw ReadError("The file is not a readable XLSX workbook: it has no sheet");
  SheetSink* chosen = sheets_.front().get();
  if (which_ == SheetChoice::active)
    for (auto& s : sheets_)
      if (s->active) {
        chosen = s.get();
        break;
      }
  std::vector<PlacedCell> placed;
  placed.reserve(chosen->cells.size());
  for (RawCell& raw : chosen->cells) {
    Cell cell = raw.shared_string ? Cell::text(strings_.at(*raw.shared_string)) : std::move(raw.cell);
    if (raw.xf != 0 && cell.value_kind() == CellKind::number && is_date_xf(raw.xf)) {
      const double value = *cell.number();
      cell = cell.kind() == CellKind::formula ? Cell::formula(cell.formula(), Cell::number(value, true))
                                              : Cell::number(value, true);
    }
    placed.push_back({raw.row, raw.col, std::move(cell)});
  }
  std::vector<RawCell>().swap(chosen->cells);  // freed before the sheet sorts its cells
  return Sheet(chosen->name, std::move(placed));
}

std::string describe(const std::exception& e) {
  std::string what = e.what();
  if (dynamic_cast<const orcus::zip_error*>(&e)) return what.empty() ? "damaged zip archive" : what;
  return what.empty() ? "unknown parser error" : what;
}

std::string mebibytes(std::uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// ---- empty shared texts --------------------------------------------------------

// The parser reads an empty shared text (<t/>, <t></t>, an <si> without a <t>)
// as the text read before it. Before it sees the file, each such place gets a
// private-use character that the file holds nowhere else, and the collector
// takes it out again.

// The markup of an XML text piece by piece: enough to follow elements and see
// where text lies, resolving nothing.
class XmlPieces {
 public:
  enum class Kind : std::uint8_t { tag, text, other };
  struct Piece {
    Kind kind = Kind::other;
    std::string_view raw;       // as written
    std::string_view qname;     // a tag's name with any prefix
    std::string_view local;     // and without
    bool closing = false;       // </name>
    bool self_closing = false;  // <name/>
  };

  explicit XmlPieces(std::string_view xml) : xml_(xml) {}

  bool next(Piece& p) {
    if (at_ >= xml_.size()) return false;
    const std::size_t begin = at_;
    const std::string_view rest = xml_.substr(begin);
    p = Piece{};
    if (rest[0] != '<') {
      at_ = std::min(xml_.find('<', begin), xml_.size());
      p.kind = Kind::text;
    } else if (rest.starts_with("<!--")) {
      skip_past("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skip_past("]]>");
      if (at_ - begin > std::string_view("<![CDATA[]]>").size()) p.kind = Kind::text;
    } else if (rest.starts_with("<?")) {
      skip_past("?>");
    } else if (rest.starts_with("<!")) {
      skip_tag(true);
    } else {
      skip_tag(false);
      p.kind = Kind::tag;
      p.closing = rest.size() > 1 && rest[1] == '/';
      const std::size_t name = std::min(begin + (p.closing ? 2 : 1), at_);
      p.qname = xml_.substr(name, std::min(xml_.find_first_of(" \t\r\n/>", name), at_) - name);
      const auto colon = p.qname.find(':');
      p.local = colon == std::string_view::npos ? p.qname : p.qname.substr(colon + 1);
    }
    p.raw = xml_.substr(begin, at_ - begin);
    p.self_closing = p.kind == Kind::tag && !p.closing && p.raw.ends_with("/>");
    return true;
  }

 private:
  void skip_past(std::string_view end) {
    const auto found = xml_.find(end, at_);
    at_ = found == std::string_view::npos ? xml_.size() : found + end.size();
  }
  // To the '>' that closes a tag, past quoted values; in a declaration, past
  // its bracketed part.
  void skip_tag(bool declaration) {
    char quote = 0;
    int depth = 0;
    for (++at_; at_ < xml_.size(); ++at_) {
      const char c = xml_[at_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (declaration && (c == '[' || c == ']')) {
        depth += c == '[' ? 1 : -1;
      } else if (c == '>' && depth <= 0) {
        ++at_;
        return;
      }
    }
  }

  std::string_view xml_;
  std::size_t at_ = 0;
};

// Where an attribute's value stands in a start tag, quotes excluded.
std::optional<std::pair<std::size_t, std::size_t>> attribute_span(std::string_view tag, std::string_view name) {
  static constexpr std::string_view kBlank = " \t\r\n";
  for (std::size_t at = tag.find_first_of(kBlank); at != std::string_view::npos;) {
    at = tag.find_first_not_of(kBlank, at);
    const std::size_t eq = tag.find('=', at);
    const std::size_t open = tag.find_first_of("\"'", eq);
    const std::size_t close = open == std::string_view::npos ? open : tag.find(tag[open], open + 1);
    if (at == std::string_view::npos || close == std::string_view::npos) break;
    if (tag.substr(at, tag.find_last_not_of(kBlank, eq - 1) + 1 - at) == name)
      return std::pair{open + 1, close - open - 1};
    at = close + 1;
  }
  return std::nullopt;
}

// An attribute's value in a start tag, its predefined entities resolved.
std::optional<std::string> attribute_value(std::string_view tag, std::string_view name) {
  const auto span = attribute_span(tag, name);
  if (!span) return std::nullopt;
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string value;
  for (std::string_view v = tag.substr(span->first, span->second); !v.empty();) {
    const auto* e = std::find_if(std::begin(kEntities), std::end(kEntities),
                                 [&](const auto& entity) { return v.starts_with(entity.first); });
    value += e == std::end(kEntities) ? v.front() : e->second;
    v.remove_prefix(e == std::end(kEntities) ? 1 : e->first.size());
  }
  return value;
}

// The folders and name of a path inside the package, "." and ".." resolved.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::string_view rest = path; !rest.empty();) {
    const std::string_view segment = rest.substr(0, rest.find('/'));
    rest.remove_prefix(std::min(segment.size() + 1, rest.size()));
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
  }
  return segments;
}

// The folder of a part, with its trailing "/" ("" at the package's root).
std::string folder_of(std::string_view part) { return std::string(part.substr(0, part.rfind('/') + 1)); }

// The relationships part of a part: "xl/workbook.xml" has "xl/_rels/workbook.xml.rels".
std::string rels_of(std::string_view part) {
  const std::size_t file = part.rfind('/') + 1;
  return std::string(part.substr(0, file)) + "_rels/" + std::string(part.substr(file)) + ".rels";
}

bool internal_relationship(std::string_view tag) { return attribute_value(tag, "TargetMode") != "External"; }

// The entry names of the parts that a relationships part relates to `source`
// (the package's root when empty) by a type ending in `type`; the parser finds
// the shared texts this way, not by a fixed name.
std::vector<std::string> related_parts(std::string_view rels, std::string_view source, std::string_view type) {
  const std::string folder = folder_of(source);
  std::vector<std::string> parts;
  XmlPieces pieces(rels);
  for (XmlPieces::Piece p; pieces.next(p);) {
    if (p.kind != XmlPieces::Kind::tag || p.closing || p.local != "Relationship") continue;
    const auto kind = attribute_value(p.raw, "Type");
    const auto target = attribute_value(p.raw, "Target");
    if (!kind || !kind->ends_with(type) || !target || !internal_relationship(p.raw)) continue;
    const std::string path = target->starts_with('/') ? *target : folder + *target;
    std::string name;
    for (const std::string_view segment : path_segments(path))
      (name += name.empty() ? "" : "/") += segment;
    parts.push_back(std::move(name));
  }
  return parts;
}

// A private-use character, in UTF-8, that none of the texts holds, raw or as a
// character reference.
std::string unused_private_character(const std::vector<std::string>& texts) {
  constexpr unsigned long kFirst = 0xE000, kLast = 0xF8FF;
  std::vector<bool> used(kLast - kFirst + 1);
  const auto note = [&](unsigned long c) {
    if (c >= kFirst && c <= kLast) used[c - kFirst] = true;
  };
  for (const std::string& text : texts) {
    // Any three bytes led by EE or EF, whether or not they make a character.
    for (std::size_t i = 0; i + 2 < text.size(); ++i)
      if (const auto lead = static_cast<unsigned char>(text[i]); lead == 0xEE || lead == 0xEF)
        note((lead & 0x0Fu) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6 |
             (static_cast<unsigned char>(text[i + 2]) & 0x3Fu));
    for (std::size_t at = text.find("&#"); at != std::string::npos; at = text.find("&#", at + 2)) {
      std::string_view digits = std::string_view(text).substr(at + 2);
      const bool hex = !digits.empty() && (digits[0] == 'x' || digits[0] == 'X');
      if (hex) digits.remove_prefix(1);
      unsigned long c = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), c, hex ? 16 : 10).ec == std::errc()) note(c);
    }
  }
  const auto free = std::find(used.begin(), used.end(), false);
  if (free == used.end())
    throw ReadError("The file is not a readable XLSX workbook: its texts use every private-use character");
  const auto c = static_cast<unsigned>(kFirst + static_cast<unsigned long>(free - used.begin()));
  return {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
          static_cast<char>(0x80 | (c & 0x3F))};
}

// At `at`, `erase` bytes give way to before + mark + after.
struct Edit {
  std::size_t at = 0;
  std::size_t erase = 0;
  std::string before;
  std::string after;
};

// Where a shared-strings part holds no text for the parser: the end of each
// empty <t>, and of each <si> without a <t>.
std::vector<Edit> empty_text_edits(std::string_view xml) {
  struct Open {
    std::string_view local;
    bool filled = false;  // a <t> holds text, an <si> a <t>
  };
  std::vector<Open> open;
  std::vector<Edit> edits;
  const auto fill_si = [&] {
    for (auto it = open.rbegin(); it != open.rend(); ++it)
      if (it->local == "si") return void(it->filled = true);
  };
  const auto t_tags = [](std::string_view si_qname) {
    const std::string prefix(si_qname.substr(0, si_qname.find(':') + 1));
    return std::pair{"<" + prefix + "t>", "</" + prefix + "t>"};
  };
  XmlPieces pieces(xml);
  for (XmlPieces::Piece p; pieces.next(p);) {
    const auto at = static_cast<std::size_t>(p.raw.data() - xml.data());
    if (p.kind == XmlPieces::Kind::text && !open.empty() && open.back().local == "t") open.back().filled = true;
    if (p.kind != XmlPieces::Kind::tag) continue;
    if (p.closing) {
      if (open.empty()) continue;
      if (!open.back().filled && open.back().local == "t") edits.push_back({at, 0, "", ""});
      if (!open.back().filled && open.back().local == "si") {
        auto [start, end] = t_tags(p.qname);
        edits.push_back({at, 0, std::move(start), std::move(end)});
      }
      open.pop_back();
      continue;
    }
    if (p.local == "t") fill_si();
    if (!p.self_closing) {
      open.push_back({p.local});
    } else if (p.local == "t") {
      edits.push_back({at + p.raw.size() - 2, 2, ">", "</" + std::string(p.qname) + ">"});
    } else if (p.local == "si") {
      auto [start, end] = t_tags(p.qname);
      edits.push_back({at + p.raw.size() - 2, 2, ">" + start, end + "</" + std::string(p.qname) + ">"});
    }
  }
  return edits;
}

// An archive's parts, read on demand, with the contents changed so far.
class PackageParts {
 public:
  explicit PackageParts(std::string_view archive) : archive_(archive), entries_(zip::read_directory(archive)) {}

  const std::vector<zip::Entry>& entries() const { return entries_; }
  bool has(const std::string& name) const {
    return changed_.contains(name) ||
           std::any_of(entries_.begin(), entries_.end(), [&](const zip::Entry& e) { return e.name == name; });
  }
  std::optional<std::string> content(const std::string& name) const {
    if (const auto it = changed_.find(name); it != changed_.end()) return it->second;
    const zip::Entry* found = nullptr;
    for (const zip::Entry& e : entries_)
      if (e.name == name) {
        // Which of the two the parser reads is unknown.
        if (found) throw zip::FormatError("two entries named " + name);
        found = &e;
      }
    if (!found) return std::nullopt;
    return zip::inflate(archive_, *found);
  }
  void set(const std::string& name, std::string content) { changed_[name] = std::move(content); }
  const std::map<std::string, std::string>& changed() const { return changed_; }

 private:
  std::string_view archive_;
  std::vector<zip::Entry> entries_;
  std::map<std::string, std::string> changed_;
};

struct MarkedArchive {
  std::string bytes;
  std::string mark;
};

// The archive with each empty shared text marked; nullopt when it has none.
// The marks may not take its unpacked size beyond the limit.
std::optional<MarkedArchive> mark_empty_shared_texts(std::string_view archive, std::uint64_t unpacked,
                                                     std::uint64_t max_unpacked) {
  const PackageParts package(archive);
  const auto content = [&](const std::string& name) { return package.content(name); };

  std::vector<std::string> names;
  std::vector<std::string> parts;
  std::vector<std::vector<Edit>> edits;
  bool any = false;
  if (const auto root = content("_rels/.rels"))
    for (const std::string& book : related_parts(*root, "", "/officeDocument")) {
      if (const auto rels = content(rels_of(book)))
        for (std::string& name : related_parts(*rels, book, "/sharedStrings"))
          if (auto xml = content(name)) {
            edits.push_back(empty_text_edits(*xml));
            any = any || !edits.back().empty();
            names.push_back(std::move(name));
            parts.push_back(std::move(*xml));
          }
    }
  if (!any) return std::nullopt;

  MarkedArchive marked{"", unused_private_character(parts)};
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    sizes.push_back(parts[i].size());
    for (const Edit& e : edits[i]) sizes[i] += e.before.size() + marked.mark.size() + e.after.size() - e.erase;
    unpacked += sizes[i] - parts[i].size();
  }
  if (unpacked > max_unpacked) throw LimitError("The workbook unpacks to more than " + mebibytes(max_unpacked));

  std::map<std::string, std::string> replaced;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (edits[i].empty()) continue;
    std::string xml;
    xml.reserve(sizes[i]);
    std::size_t from = 0;
    for (const Edit& e : edits[i]) {
      xml.append(parts[i], from, e.at - from);
      xml += e.before + marked.mark + e.after;
      from = e.at + e.erase;
    }
    xml.append(parts[i], from);
    replaced[names[i]] = std::move(xml);
  }
  marked.bytes = zip::replace_entries(archive, replaced);
  return marked;
}

// ---- parts the parser cannot find or read -------------------------------------

// Generating libraries write two things that spreadsheet programs do not, and
// the parser misses both: relationship targets given as absolute paths
// ("/xl/worksheets/sheet1.xml"), whose parts it does not find, and texts
// stored inline in their cells (t="inlineStr"), which it skips. Before it sees
// the file, targets are made relative to their source and inline texts move
// to the shared texts, rich runs and all.

constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string prefix_of(std::string_view qname) {
  const auto colon = qname.find(':');
  return colon == std::string_view::npos ? "" : std::string(qname.substr(0, colon + 1));
}

// `target`, a path from the package's root, as seen from `folder`.
std::string relative_path(std::string_view target, std::string_view folder) {
  const auto to = path_segments(target);
  const auto from = path_segments(folder);
  std::size_t common = 0;
  while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
  std::string path;
  for (std::size_t i = common; i < from.size(); ++i) path += "../";
  for (std::size_t i = common; i < to.size(); ++i) (path += i == common ? "" : "/") += to[i];
  return path;
}

// The relationships part with each internal absolute target made relative to
// `folder`, the folder of its source; nullopt when it has none.
std::optional<std::string> relative_targets(std::string_view rels, std::string_view folder) {
  std::string out;
  std::size_t from = 0;
  XmlPieces pieces(rels);
  for (XmlPieces::Piece p; pieces.next(p);) {
    if (p.kind != XmlPieces::Kind::tag || p.closing || p.local != "Relationship" || !internal_relationship(p.raw))
      continue;
    const auto span = attribute_span(p.raw, "Target");
    const auto target = attribute_value(p.raw, "Target");
    if (!span || !target || !target->starts_with('/')) continue;
    const auto at = static_cast<std::size_t>(p.raw.data() - rels.data()) + span->first;
    out.append(rels, from, at - from);
    out += escaped(relative_path(*target, folder));
    from = at + span->second;
  }
  if (from == 0) return std::nullopt;
  out.append(rels.substr(from));
  return out;
}

// `xml` with `text` put before its closing root tag (a self-closing root is
// opened for it).
std::string before_root_end(std::string_view xml, std::string_view text) {
  std::optional<XmlPieces::Piece> first, last;
  XmlPieces pieces(xml);
  for (XmlPieces::Piece p; pieces.next(p);) {
    if (p.kind != XmlPieces::Kind::tag) continue;
    if (!first) first = p;
    if (p.closing) last = p;
  }
  if (!first) throw ReadError("The file is not a readable XLSX workbook: a part holds no element");
  std::string out;
  if (first->self_closing) {
    const auto end = static_cast<std::size_t>(first->raw.data() - xml.data()) + first->raw.size();
    out.append(xml.substr(0, end - 2));
    out += ">";
    out += text;
    out += "</" + std::string(first->qname) + ">";
    out.append(xml.substr(end));
  } else {
    const auto at = last ? static_cast<std::size_t>(last->raw.data() - xml.data()) : xml.size();
    out.append(xml.substr(0, at));
    out += text;
    out.append(xml.substr(at));
  }
  return out;
}

std::size_t shared_text_count(std::string_view sst) {
  std::size_t n = 0;
  XmlPieces pieces(sst);
  for (XmlPieces::Piece p; pieces.next(p);) n += p.kind == XmlPieces::Kind::tag && !p.closing && p.local == "si";
  return n;
}

// The sheet part with each inline text replaced by a reference to a shared
// text numbered from `first`, the texts appended to `items` as <si> elements;
// nullopt when the sheet holds none.
std::optional<std::string> share_inline_texts(std::string_view xml, std::size_t first, std::string& items) {
  std::string out;
  std::size_t from = 0, next = first;
  std::optional<std::string> root_tag;
  std::optional<XmlPieces::Piece> cell;   // an open <c t="inlineStr">
  std::optional<XmlPieces::Piece> is;     // its open <is>
  const auto offset = [&](const XmlPieces::Piece& p) { return static_cast<std::size_t>(p.raw.data() - xml.data()); };
  const auto share = [&](const XmlPieces::Piece& is_tag, std::string_view inner, std::size_t end) {
    const std::string prefix = prefix_of(is_tag.qname);
    const std::string name = prefix.empty() ? "xmlns" : "xmlns:" + prefix.substr(0, prefix.size() - 1);
    const std::string ns = root_tag ? attribute_value(*root_tag, name).value_or(std::string(kMainNamespace))
                                    : std::string(kMainNamespace);
    items += "<" + prefix + "si " + name + "=\"" + escaped(ns) + "\">";
    items += inner;
    items += "</" + prefix + "si>";
    // The cell's type becomes a shared text, its <is> the text's number.
    const auto type = attribute_span(cell->raw, "t");
    const std::size_t at = offset(*cell) + type->first;
    out.append(xml, from, at - from);
    out += "s";
    out.append(xml, at + type->second, offset(is_tag) - (at + type->second));
    out += "<" + prefix + "v>" + std::to_string(next++) + "</" + prefix + "v>";
    from = end;
  };
  XmlPieces pieces(xml);
  for (XmlPieces::Piece p; pieces.next(p);) {
    if (p.kind != XmlPieces::Kind::tag) continue;
    if (!root_tag) root_tag = std::string(p.raw);
    if (p.local == "c") {
      cell.reset();
      is.reset();
      if (!p.closing && !p.self_closing && attribute_value(p.raw, "t") == "inlineStr") cell = p;
    } else if (cell && p.local == "is") {
      if (p.self_closing) {
        share(p, "", offset(p) + p.raw.size());
      } else if (!p.closing) {
        is = p;
      } else if (is) {
        share(*is, xml.substr(offset(*is) + is->raw.size(), offset(p) - offset(*is) - is->raw.size()),
              offset(p) + p.raw.size());
        is.reset();
      }
    }
  }
  if (next == first) return std::nullopt;
  out.append(xml.substr(from));
  return out;
}

// The archive as the parser can read it; nullopt when it needs no change.
std::optional<std::string> readable_package(std::string_view archive) {
  PackageParts parts(archive);
  for (const zip::Entry& e : parts.entries()) {
    const std::string& name = e.name;
    const std::size_t rels = name.rfind("_rels/");
    if (!name.ends_with(".rels") || rels == std::string::npos || (rels > 0 && name[rels - 1] != '/') ||
        name.find('/', rels + 6) != std::string::npos)
      continue;
    if (auto fixed = relative_targets(*parts.content(name), name.substr(0, rels))) parts.set(name, std::move(*fixed));
  }

  if (const auto root = parts.content("_rels/.rels"))
    for (const std::string& book : related_parts(*root, "", "/officeDocument")) {
      const std::string rels_name = rels_of(book);
      const auto rels = parts.content(rels_name);
      if (!rels) continue;
      const std::vector<std::string> shared = related_parts(*rels, book, "/sharedStrings");
      std::optional<std::string> sst;
      std::string sst_name;
      for (const std::string& name : shared)
        if ((sst = parts.content(name))) {
          sst_name = name;
          break;
        }
      const std::size_t first = sst ? shared_text_count(*sst) : 0;
      std::string items;
      for (const std::string& sheet : related_parts(*rels, book, "/worksheet"))
        if (const auto xml = parts.content(sheet))
          if (auto moved = share_inline_texts(*xml, first + shared_text_count(items), items))
            parts.set(sheet, std::move(*moved));
      if (items.empty()) continue;
      if (sst) {
        parts.set(sst_name, before_root_end(*sst, items));
        continue;
      }
      // No shared texts yet: a part for them, related to the workbook and typed.
      const std::string folder = folder_of(book);
      std::string file = "sharedStrings.xml";
      for (int n = 1; parts.has(folder + file); ++n) file = "sharedStrings" + std::to_string(n) + ".xml";
      parts.set(folder + file, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst xmlns=\"" +
                                   std::string(kMainNamespace) + "\">" + items + "</sst>");
      std::string id = "rIdInlineTexts";
      for (int n = 1; rels->find("\"" + id + "\"") != std::string::npos; ++n) id = "rIdInlineTexts" + std::to_string(n);
      parts.set(rels_name,
                before_root_end(*rels, "<Relationship Id=\"" + id +
                                           "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                                           "relationships/sharedStrings\" Target=\"" + escaped(file) + "\"/>"));
      if (const auto types = parts.content("[Content_Types].xml"))
        parts.set("[Content_Types].xml",
                  before_root_end(*types, "<Override PartName=\"/" + escaped(folder + file) +
                                              "\" ContentType=\"application/vnd.openxmlformats-officedocument."
                                              "spreadsheetml.sharedStrings+xml\"/>"));
    }
  if (parts.changed().empty()) return std::nullopt;
  return zip::replace_entries(archive, parts.changed());
}

// ---- markup left open -----------------------------------------------------

// The parser asserts, taking the process down, where a part ends inside a
// comment, a CDATA section, a processing instruction or a tag. What is left
// open, or nullptr when every one is closed. Linear in the size.
const char* unclosed_markup(std::string_view xml) {
  constexpr auto npos = std::string_view::npos;
  // Past `end`, searched from `from`; npos when it never comes.
  const auto past = [&](std::size_t from, std::string_view end) {
    const std::size_t found = xml.find(end, from);
    return found == npos ? npos : found + end.size();
  };
  for (std::size_t at = xml.find('<'); at != npos; at = xml.find('<', at)) {
    const std::string_view rest = xml.substr(at);
    if (rest.starts_with("<!--")) {
      if ((at = past(at + 4, "-->")) == npos) return "a comment";
    } else if (rest.starts_with("<![CDATA[")) {
      if ((at = past(at + 9, "]]>")) == npos) return "a CDATA section";
    } else if (rest.starts_with("<?")) {
      if ((at = past(at + 2, "?>")) == npos) return "a processing instruction";
    } else {
      // A tag to its '>', or a declaration past its bracketed part (which
      // may hold comments and instructions of its own).
      const bool declaration = rest.starts_with("<!");
      char quote = 0;
      int depth = 0;
      for (++at;; ++at) {
        if (at >= xml.size()) return quote ? "an attribute value" : declaration ? "a declaration" : "a tag";
        const char c = xml[at];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>' && depth <= 0) {
          ++at;
          break;
        } else if (!declaration) {
          if (c == '<') return "a tag";
        } else if (c == '[' || c == ']') {
          depth += c == '[' ? 1 : -1;
        } else if (xml.substr(at).starts_with("<!--")) {
          if ((at = past(at + 4, "-->")) == npos) return "a comment";
          --at;
        } else if (xml.substr(at).starts_with("<?")) {
          if ((at = past(at + 2, "?>")) == npos) return "a processing instruction";
          --at;
        }
      }
    }
  }
  return nullptr;
}

// Whether the parser would take the content for XML: it refuses any part that
// does not begin, after a byte-order mark and blanks, with '<'. Bytes beyond
// ASCII are passed over too, in case it reads them as blanks.
bool parsed_as_xml(std::string_view content) {
  for (const char c : content)
    if (static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80) return c == '<';
  return false;
}

// What the parts hold, counted before the parser reads any of them: elements
// nested deeper than the limit are refused, and so are cells, shared texts and
// their text beyond the workbook's bounds (each counted over all parts).
class PartBounds {
 public:
  explicit PartBounds(const ReadLimits& limits) : limits_(limits) {}

  void check(std::string_view xml, const std::string& name) {
    std::string_view root;
    std::size_t depth = 0;
    bool in_text = false;  // inside a <t> of the shared texts
    XmlPieces pieces(xml);
    for (XmlPieces::Piece p; pieces.next(p);) {
      if (p.kind == XmlPieces::Kind::text) {
        if (in_text && (text_bytes_ += p.raw.size()) > limits_.max_text_bytes) throw LimitError(too_much_text(limits_));
        continue;
      }
      if (p.kind != XmlPieces::Kind::tag) continue;
      if (p.closing) {
        depth -= depth > 0;
        in_text = false;
        continue;
      }
      if (root.empty()) root = p.local;
      if (depth + 1 > limits_.max_nesting)
        throw ReadError("The file is not a readable XLSX workbook: " + name + " nests elements deeper than " +
                        std::to_string(limits_.max_nesting));
      depth += !p.self_closing;
      in_text = root == "sst" && p.local == "t" && !p.self_closing;
      if ((root == "worksheet" && p.local == "c" && ++cells_ > limits_.max_cells) ||
          (root == "sst" && p.local == "si" && ++texts_ > limits_.max_cells) ||
          (root == "worksheet" && p.local == "f" && array_cells(p.raw) > limits_.max_cells))
        throw LimitError(too_many_cells(limits_));
    }
  }

 private:
  // The parser sets out every cell of an array formula's range, on any sheet.
  static std::uint64_t array_cells(std::string_view tag) {
    if (attribute_value(tag, "t") != "array") return 0;
    const auto ref = attribute_value(tag, "ref");
    if (!ref) return 0;
    try {
      const Range r = Range::parse(*ref);
      return std::uint64_t{r.last_row - r.first_row + 1} * (r.last_col - r.first_col + 1);
    } catch (const std::invalid_argument&) {
      return 0;  // the parser refuses what it cannot read
    }
  }

  const ReadLimits& limits_;
  std::size_t cells_ = 0;
  std::size_t texts_ = 0;
  std::size_t text_bytes_ = 0;
};

// Every part the parser may read as XML, in every directory it may take for
// the archive, whatever the part is called: closed markup, and within bounds.
void refuse_unclosed_markup(std::string_view archive, const ReadLimits& limits) {
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint16_t>> seen;
  PartBounds bounds(limits);
  for (const std::vector<zip::Entry>& entries : zip::every_directory(archive))
    for (const zip::Entry& e : entries) {
      if (!seen.emplace(e.local_header_offset, e.compressed_size, e.method).second) continue;
      const std::string content = zip::inflate(archive, e);
      if (!parsed_as_xml(content)) continue;
      if (const char* open = unclosed_markup(content))
        throw ReadError("The file is not a readable XLSX workbook: " + e.name + " leaves " + open + " open");
      bounds.check(content, e.name);
    }
}

}  // namespace

// ---- Cell ------------------------------------------------------------------

Cell Cell::text(std::string value) {
  Cell c;
  if (value.empty()) return c;
  c.kind_ = c.value_kind_ = CellKind::text;
  c.text_ = std::move(value);
  return c;
}

Cell Cell::number(double value, bool date) {
  Cell c;
  c.kind_ = c.value_kind_ = CellKind::number;
  c.number_ = value;
  c.date_ = date;
  return c;
}

Cell Cell::boolean(bool value) {
  Cell c;
  c.kind_ = c.value_kind_ = CellKind::boolean;
  c.number_ = value ? 1 : 0;
  return c;
}

Cell Cell::formula(std::string formula, const Cell& result) {
  Cell c = result;
  c.kind_ = CellKind::formula;
  c.formula_ = std::move(formula);
  return c;
}

std::string Cell::text() const {
  switch (value_kind_) {
    case CellKind::text:
      return text_;
    case CellKind::number:
      return number_text(number_);
    case CellKind::boolean:
      return number_ != 0 ? "TRUE" : "FALSE";
    default:
      return "";
  }
}

std::optional<double> Cell::number() const {
  switch (value_kind_) {
    case CellKind::number:
    case CellKind::boolean:
      return number_;
    case CellKind::text:
      if (auto value = parse_decimal(text_)) return value;
      throw NotANumber("not a number: " + quoted(text_));
    default:
      return std::nullopt;
  }
}

std::optional<double> parse_decimal(std::string_view text) { return decimal_value(text); }

std::string number_text(double value) {
  if (value == 0) return "0";
  char buf[64];
  if (std::fabs(value) < 1e15 && std::trunc(value) == value) {
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
  }
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(value);
}

// ---- Sheet and Table ---------------------------------------------------------

Sheet::Sheet(std::string name, std::vector<PlacedCell> cells) : name_(std::move(name)) {
  // In place, as large sheets come: sorted already when read, so no second copy of them is made.
  const auto before = [](const PlacedCell& a, const PlacedCell& b) {
    return std::tie(a.row, a.col) < std::tie(b.row, b.col);
  };
  if (!std::is_sorted(cells.begin(), cells.end(), before)) std::stable_sort(cells.begin(), cells.end(), before);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (kept > 0 && cells[kept - 1].row == cells[i].row && cells[kept - 1].col == cells[i].col) --kept;
    if (cells[i].cell.kind() == CellKind::empty) continue;
    if (kept != i) cells[kept] = std::move(cells[i]);
    ++kept;
  }
  cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(kept), cells.end());
  cells_ = std::move(cells);
  for (const PlacedCell& c : cells_) {
    row_count_ = std::max<std::size_t>(row_count_, std::size_t{c.row} + 1);
    column_count_ = std::max<std::size_t>(column_count_, std::size_t{c.col} + 1);
  }
}

const Cell& Sheet::cell(std::size_t row, std::size_t col) const {
  const auto it = std::lower_bound(cells_.begin(), cells_.end(), std::pair{row, col},
                                   [](const PlacedCell& c, const std::pair<std::size_t, std::size_t>& key) {
                                     return std::pair<std::size_t, std::size_t>{c.row, c.col} < key;
                                   });
  if (it != cells_.end() && it->row == row && it->col == col) return it->cell;
  return kEmptyCell;
}

Table::Table(Sheet sheet, const std::function<std::string(std::string_view)>& header_name) : sheet_(std::move(sheet)) {
  for (std::size_t col = 0; col < sheet_.column_count(); ++col) {
    const std::string text = sheet_.cell(0, col).text();
    std::string name = header_name ? header_name(text) : text;
    if (!name.empty()) columns_.emplace(name, col);
    headers_.push_back(std::move(name));
  }
}

std::optional<std::size_t> Table::column(std::string_view name) const {
  const auto it = columns_.find(name);
  if (it == columns_.end()) return std::nullopt;
  return it->second;
}

const Cell& TableRow::operator[](std::string_view header) const {
  const auto col = table_->column(header);
  return col ? at(*col) : kEmptyCell;
}

const Cell& TableRow::at(std::size_t col) const { return table_->sheet().cell(row_, col); }

bool TableRow::empty() const {
  for (std::size_t col = 0; col < table_->sheet().column_count(); ++col)
    if (!at(col).empty()) return false;
  return true;
}

// ---- reading -----------------------------------------------------------------

ReadGate::Turn::~Turn() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mutex_);
  --gate_->running_;
  gate_->turn_.notify_one();
}

ReadGate::Turn ReadGate::enter() {
  std::unique_lock lock(mutex_);
  if (running_ >= max_running_) {
    if (waiting_ >= max_waiting_) throw ReadBusy("Other workbooks are being read; try again in a moment");
    ++waiting_;
    turn_.wait(lock, [&] { return running_ < max_running_; });
    --waiting_;
  }
  ++running_;
  return Turn(*this);
}

std::size_t ReadGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

Sheet read_sheet(std::string_view bytes, SheetChoice which, const ReadLimits& limits) {
  if (bytes.size() > limits.max_file_bytes)
    throw LimitError("The file is larger than " + mebibytes(limits.max_file_bytes));
  // Each read may take a few hundred MiB at its limits: a few at a time.
  static ReadGate gate(2, 4);
  const ReadGate::Turn turn = gate.enter();
  // The parser trusts the sizes of the central directory; check them before
  // it allocates anything by them.
  std::uint64_t unpacked = 0;
  try {
    unpacked = zip::largest_declared_size(bytes);
  } catch (const zip::FormatError& e) {
    throw ReadError(std::string("The file is not a readable XLSX workbook: ") + e.what());
  }
  if (unpacked > limits.max_unpacked_bytes)
    throw LimitError("The workbook unpacks to more than " + mebibytes(limits.max_unpacked_bytes));
  std::optional<std::string> readable;
  std::optional<MarkedArchive> marked;
  try {
    refuse_unclosed_markup(bytes, limits);
    if ((readable = readable_package(bytes))) {
      bytes = *readable;
      unpacked = zip::largest_declared_size(bytes);
      if (unpacked > limits.max_unpacked_bytes)
        throw LimitError("The workbook unpacks to more than " + mebibytes(limits.max_unpacked_bytes));
    }
    marked = mark_empty_shared_texts(bytes, unpacked, limits.max_unpacked_bytes);
  } catch (const zip::FormatError& e) {
    throw ReadError(std::string("The file is not a readable XLSX workbook: ") + e.what());
  }

  Collector collector(limits, which, marked ? marked->mark : "");
  try {
    orcus::orcus_xlsx parser(&collector);
    parser.read_stream(marked ? std::string_view(marked->bytes) : bytes);
  } catch (const ReadError&) {
    throw;
  } catch (const std::exception& e) {
    throw ReadError("The file is not a readable XLSX workbook: " + describe(e));
  }
  return collector.take_sheet();
}

}  // namespace pos::xlsx
