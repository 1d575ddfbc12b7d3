/*
 * Builds an XLSX workbook with libxlsxwriter in a private temporary file, then reads the saved
 * bytes back and patches the sheet parts where the library cannot store exactly what was asked.
 * Workbook owns an Impl that holds the temporary file, the library workbook, the sheets it handed
 * out and a list of formats with no two equal styles; Worksheet methods write cells, validations,
 * widths and view settings through the library handle. They also record in Impl the column widths
 * and multi-range validation references that need patching. finish() comes last: it closes the
 * library workbook, reads the file and lets complete_sheets rewrite those values inside the zip,
 * and every later call throws WriteError.
 */
#include "platform/xlsx/writer.hpp"

#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <locale>
#include <map>
#include <set>
#include <sstream>

#include "platform/xlsx/zip.hpp"

namespace pos::xlsx {
namespace {

// A private file for the workbook library to write into: mkstemp makes it
// 0600, and it is removed whatever happens to the workbook.
class TempFile {
 public:
  // TMPDIR is used when it is set and not empty, otherwise /tmp. mkstemp replaces the six X's
  // inside the buffer itself, so it needs path.data() and not a copy.
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/pos-xlsx-XXXXXX";
    const int fd = ::mkstemp(path.data());
    // Thrown before path_ is set, so there is nothing to remove.
    if (fd < 0) throw WriteError("cannot create a temporary file: " + std::string(std::strerror(errno)));
    ::close(fd);
    // The descriptor is already closed: only the path is handed on, and the library opens the file
    // by that name.
    path_ = std::move(path);
  }
  ~TempFile() { remove(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

  // Clearing the path makes a second call do nothing, so finish's cleanup and then the destructor
  // can both call it.
  void remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  // In one allocation of the file's size: an export's file can be megabytes.
  std::string read() const {
    // Opened at its end (ate) so that tellg gives the size; a failed open or tellg gives -1 and is
    // reported as a WriteError.
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) throw WriteError("cannot read back the saved workbook");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // Back to the start before reading the whole size; a short read fails the stream and throws.
    in.seekg(0);
    if (!in.read(bytes.data(), size)) throw WriteError("cannot read back the saved workbook");
    return bytes;
  }

 private:
  std::string path_;
};

// Maps each Pattern one to one onto the library constant; the return after the switch covers a
// value outside the named members.
std::uint8_t lxw_pattern(Pattern p) {
  switch (p) {
    case Pattern::none:
      return LXW_PATTERN_NONE;
    case Pattern::solid:
      return LXW_PATTERN_SOLID;
    case Pattern::gray125:
      return LXW_PATTERN_GRAY_125;
    case Pattern::gray0625:
      return LXW_PATTERN_GRAY_0625;
    case Pattern::light_gray:
      return LXW_PATTERN_LIGHT_GRAY;
    case Pattern::medium_gray:
      return LXW_PATTERN_MEDIUM_GRAY;
    case Pattern::dark_gray:
      return LXW_PATTERN_DARK_GRAY;
  }
  return LXW_PATTERN_NONE;
}

// Maps each BorderStyle one to one onto the library's border constant, with no border for a value
// outside the enum.
std::uint8_t lxw_border(BorderStyle b) {
  switch (b) {
    case BorderStyle::none:
      return LXW_BORDER_NONE;
    case BorderStyle::thin:
      return LXW_BORDER_THIN;
    case BorderStyle::medium:
      return LXW_BORDER_MEDIUM;
    case BorderStyle::thick:
      return LXW_BORDER_THICK;
    case BorderStyle::dashed:
      return LXW_BORDER_DASHED;
    case BorderStyle::dotted:
      return LXW_BORDER_DOTTED;
    case BorderStyle::double_line:
      return LXW_BORDER_DOUBLE;
    case BorderStyle::hair:
      return LXW_BORDER_HAIR;
  }
  return LXW_BORDER_NONE;
}

// HAlign::general maps to the library's "no alignment", so the cell keeps the spreadsheet's
// default alignment.
std::uint8_t lxw_halign(HAlign a) {
  switch (a) {
    case HAlign::general:
      return LXW_ALIGN_NONE;
    case HAlign::left:
      return LXW_ALIGN_LEFT;
    case HAlign::center:
      return LXW_ALIGN_CENTER;
    case HAlign::right:
      return LXW_ALIGN_RIGHT;
    case HAlign::fill:
      return LXW_ALIGN_FILL;
    case HAlign::justify:
      return LXW_ALIGN_JUSTIFY;
  }
  return LXW_ALIGN_NONE;
}

// Falls back to greater-than for a value outside the named comparisons.
std::uint8_t lxw_criteria(Comparison c) {
  switch (c) {
    case Comparison::greater_than:
      return LXW_VALIDATION_CRITERIA_GREATER_THAN;
    case Comparison::greater_or_equal:
      return LXW_VALIDATION_CRITERIA_GREATER_THAN_OR_EQUAL_TO;
    case Comparison::less_than:
      return LXW_VALIDATION_CRITERIA_LESS_THAN;
    case Comparison::less_or_equal:
      return LXW_VALIDATION_CRITERIA_LESS_THAN_OR_EQUAL_TO;
    case Comparison::equal:
      return LXW_VALIDATION_CRITERIA_EQUAL_TO;
    case Comparison::not_equal:
      return LXW_VALIDATION_CRITERIA_NOT_EQUAL_TO;
  }
  return LXW_VALIDATION_CRITERIA_GREATER_THAN;
}

// Worksheet and Format keep the library's sheet and format as untyped pointers; these casts
// restore the library types.
lxw_worksheet* sheet_of(void* handle) { return static_cast<lxw_worksheet*>(handle); }
lxw_format* format_of(void* format) { return static_cast<lxw_format*>(format); }

// Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "café" is 5 bytes
// and counts 4. The spreadsheet's text limits are in characters.
std::size_t utf8_length(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Joins references with single spaces, the form of an sqref attribute: A2:A10 and C2 give "A2:A10
// C2".
std::string join_refs(const std::vector<Range>& ranges) {
  std::string joined;
  for (const Range& r : ranges) {
    if (!joined.empty()) joined += ' ';
    joined += r.ref();
  }
  return joined;
}

}  // namespace

// Bijective base 26: decrementing before each letter makes 26 give "Z". For 28: 27 % 26 = 1 gives
// 'B', 27 / 26 = 1; then 0 gives 'A', so the result is "AB".
std::string column_letter(int column) {
  if (column < 1 || column > static_cast<int>(kMaxColumns))
    throw std::out_of_range("column number out of range: " + std::to_string(column));
  std::string letters;
  while (column > 0) {
    --column;
    letters.insert(letters.begin(), static_cast<char>('A' + column % 26));
    column /= 26;
  }
  return letters;
}

// Accepts "B3" or "B3:C10", letters in any case, with an optional "$" before the letters and
// before the digits, and stores the numbers from 0: "$b$3:C10" gives rows 2 to 9 and columns 1 to
// 2.
Range Range::parse(std::string_view ref) {
  auto bad = [&] { return std::invalid_argument("not a cell range: '" + std::string(ref) + "'"); };
  auto cell = [&](std::string_view s, std::size_t& row, std::size_t& col) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '$') ++i;
    std::size_t c = 0, letters = 0;
    for (; i < s.size() && std::isalpha(static_cast<unsigned char>(s[i])); ++i, ++letters)
      c = c * 26 + static_cast<std::size_t>(std::toupper(static_cast<unsigned char>(s[i])) - 'A' + 1);
    if (i < s.size() && s[i] == '$') ++i;
    std::size_t r = 0, digits = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, ++digits)
      r = r * 10 + static_cast<std::size_t>(s[i] - '0');
    // At most 3 letters and 7 digits keep c and r small enough to compare with the sheet limits. A
    // bare "12", a bare "AB" and any character left over (a second colon, a blank) are refused.
    if (i != s.size() || letters == 0 || letters > 3 || digits == 0 || digits > 7) throw bad();
    // Row 0 does not exist in A1 notation, so "A0" is refused like a row or column beyond the
    // sheet.
    if (c > kMaxColumns || r == 0 || r > kMaxRows) throw bad();
    row = r - 1;
    col = c - 1;
  };
  Range range;
  const auto colon = ref.find(':');
  cell(ref.substr(0, colon), range.first_row, range.first_col);
  // Without a colon the reference is one cell, so the last row and column equal the first.
  if (colon == std::string_view::npos) {
    range.last_row = range.first_row;
    range.last_col = range.first_col;
  } else {
    cell(ref.substr(colon + 1), range.last_row, range.last_col);
  }
  // A reversed range such as "B2:A1" is refused, not put in order.
  if (range.last_row < range.first_row || range.last_col < range.first_col) throw bad();
  return range;
}

// Inverse of parse without "$": a single cell gives "B3", a larger range "B3:C10".
std::string Range::ref() const {
  std::string first = column_letter(static_cast<int>(first_col + 1)) + std::to_string(first_row + 1);
  if (first_row == last_row && first_col == last_col) return first;
  return first + ":" + column_letter(static_cast<int>(last_col + 1)) + std::to_string(last_row + 1);
}

// Only the attributes the Style sets reach the library, so a default Style leaves the library's
// defaults in place.
void Workbook::apply(void* format, const Style& s) {
  auto* f = static_cast<lxw_format*>(format);
  if (s.bold_) format_set_bold(f);
  if (s.italic_) format_set_italic(f);
  if (s.font_color_) format_set_font_color(f, *s.font_color_);
  if (s.font_size_) format_set_font_size(f, *s.font_size_);
  if (!s.font_name_.empty()) format_set_font_name(f, s.font_name_.c_str());

  // The library names fill colours after what a solid fill shows: its
  // "background" lands in the file's fgColor, and with both colours given it
  // swaps them for a solid fill only. A fill with one colour and no pattern it
  // turns solid.
  if (s.fill_start_ || s.fill_end_) {
    if (s.pattern_ == Pattern::solid) {
      if (!s.fill_start_) throw WriteError("a solid fill needs its start colour");
      format_set_pattern(f, LXW_PATTERN_SOLID);
      // Passed crosswise so that, after the library's swap described above, the start colour lands
      // in the file's fgColor.
      if (s.fill_end_) {
        format_set_fg_color(f, *s.fill_end_);
        format_set_bg_color(f, *s.fill_start_);
      } else {
        // With one colour the library swaps nothing, so the start colour goes in as the foreground
        // directly.
        format_set_fg_color(f, *s.fill_start_);
      }
    } else {
      // The library would turn a single colour without pattern into a solid fill, so that case is
      // refused.
      if (s.pattern_ == Pattern::none && (!s.fill_start_ || !s.fill_end_))
        throw WriteError("a fill without pattern takes both colours or none");
      // Other patterns take the colours unswapped: start as foreground, end as background.
      format_set_pattern(f, lxw_pattern(s.pattern_));
      if (s.fill_start_) format_set_fg_color(f, *s.fill_start_);
      if (s.fill_end_) format_set_bg_color(f, *s.fill_end_);
    }
  } else if (s.pattern_ != Pattern::none) {
    // A pattern without colours keeps the library's colours.
    format_set_pattern(f, lxw_pattern(s.pattern_));
  }

  // BorderStyle::none is the default, so each side is set only when asked for.
  if (s.left_ != BorderStyle::none) format_set_left(f, lxw_border(s.left_));
  if (s.right_ != BorderStyle::none) format_set_right(f, lxw_border(s.right_));
  if (s.top_ != BorderStyle::none) format_set_top(f, lxw_border(s.top_));
  if (s.bottom_ != BorderStyle::none) format_set_bottom(f, lxw_border(s.bottom_));
  if (s.border_color_) format_set_border_color(f, *s.border_color_);
  if (s.align_ != HAlign::general) format_set_align(f, lxw_halign(s.align_));
  // Vertical alignment goes through the same call as horizontal; both can be set on one format.
  if (s.valign_ == VAlign::top) format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
  if (s.valign_ == VAlign::center) format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  if (s.wrap_) format_set_text_wrap(f);
  if (!s.number_format_.empty()) format_set_num_format(f, s.number_format_.c_str());
}

// State shared by a Workbook and all its Worksheets. Sheets are held by unique_ptr so the
// references add_sheet returns stay valid as the vector grows. A Format is an index into formats.
struct Workbook::Impl {
  TempFile file;
  Keep keep = Keep::all_cells;
  std::string library_tmpdir;  // where the library keeps the rows of a Keep::one_row sheet
  lxw_workbook* book = nullptr;
  std::vector<std::unique_ptr<Worksheet>> sheets;
  std::vector<std::pair<Style, lxw_format*>> formats;
  // The library writes one range per validation: the complete sqref of each
  // validation that covers more, by sheet and by the validation's place on it.
  std::map<std::size_t, std::map<std::size_t, std::string>> sqrefs;
  // The library stores a column width with its own padding (20 becomes
  // 20.7109375): the widths asked for, by sheet and by column range.
  std::map<std::size_t, std::map<std::pair<std::size_t, std::size_t>, double>> widths;
  // Set when finish begins, even if saving then fails; check_open refuses every later call.
  bool finished = false;

  void check_open() const {
    if (finished) throw WriteError("the workbook is already finished");
  }
  std::string complete_sheets(std::string bytes) const;
};

namespace {

// Walks the <dataValidation> elements in file order, numbering them from 0 as add_ranges did, and
// puts the recorded reference list into the sqref of each recorded place. A count that differs
// from the number of validations added throws rather than patching the wrong element.
void set_sqrefs(std::string& xml, const std::string& name, const std::map<std::size_t, std::string>& by_place,
                std::size_t validation_count) {
  std::size_t place = 0;
  for (std::size_t pos = xml.find("<dataValidation "); pos != std::string::npos;
       pos = xml.find("<dataValidation ", pos + 1), ++place) {
    const auto it = by_place.find(place);
    if (it == by_place.end()) continue;
    const std::size_t tag_end = xml.find('>', pos);
    std::size_t value = xml.find(" sqref=\"", pos);
    // The sqref found must lie inside this element's opening tag, not in a later element.
    if (value == std::string::npos || value > tag_end) throw WriteError("unexpected validation markup in " + name);
    // 8 is the length of ` sqref="`, so value now points at the attribute's text.
    value += 8;
    xml.replace(value, xml.find('"', value) - value, it->second);
  }
  if (place != validation_count) throw WriteError("unexpected validations in " + name);
}

// For a width w of 1 or more the library stores (trunc(7w + 0.5) + 5) / 7 cut
// to 256ths (5 pixels of padding on 7-pixel digits): w - 5/7 comes out as w
// itself where 7w is whole, so the saved sheet needs no change and is not
// unpacked. Other widths go as they are and are set in the saved sheet
// (complete_sheets checks every width either way).
double library_width(double width) {
  // Width 20: 7 × 20 = 140 is whole, so 20 - 5/7 = 19.2857… is passed, and the library's
  // (trunc(135 + 0.5) + 5) / 7 stores 20 exactly. Width 20.5 gives 143.5, so it is passed as it is
  // and corrected after saving.
  const double sevenths = width * 7;
  if (width < 2 || width > 255 || sevenths != std::floor(sevenths)) return width;
  return width - 5.0 / 7;
}

std::string width_text(double width) {
  // The classic locale writes a point as the decimal mark whatever the process locale is; 15
  // significant digits print 20 as "20" and 20.5 as "20.5".
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(15);
  out << width;
  return out.str();
}

// Says whether any width changed.
bool set_widths(std::string& xml, const std::string& name,
                const std::map<std::pair<std::size_t, std::size_t>, double>& widths) {
  bool changed = false;
  // For each <col> element, reads min and max, looks up a width recorded for exactly that column
  // range, and rewrites the width only when its text differs. A width already stored exactly (20
  // through library_width) reports no change.
  for (std::size_t pos = xml.find("<col "); pos != std::string::npos; pos = xml.find("<col ", pos + 1)) {
    const std::size_t tag_end = xml.find('>', pos);
    const auto number = [&](const char* attribute) -> std::size_t {
      const std::size_t at = xml.find(std::string(" ") + attribute + "=\"", pos);
      if (at == std::string::npos || at > tag_end) throw WriteError("unexpected column markup in " + name);
      // +3 skips the blank, "=" and the opening quote around the attribute name.
      return std::strtoul(xml.c_str() + at + std::strlen(attribute) + 3, nullptr, 10);
    };
    // The file counts columns from 1, the recorded ranges from 0.
    const auto it = widths.find({number("min") - 1, number("max") - 1});
    if (it == widths.end()) continue;
    std::size_t value = xml.find(" width=\"", pos);
    if (value == std::string::npos || value > tag_end) throw WriteError("unexpected column markup in " + name);
    value += 8;
    const std::size_t length = xml.find('"', value) - value;
    const std::string text = width_text(it->second);
    if (xml.compare(value, length, text) == 0) continue;
    xml.replace(value, length, text);
    changed = true;
  }
  return changed;
}

}  // namespace

// With nothing recorded the bytes pass unchanged. With widths only, each sheet part is patched up
// to "<sheetData". Validations need the whole part, so every changed sheet is inflated, patched
// for both kinds, and all the parts are replaced in one pass.
std::string Workbook::Impl::complete_sheets(std::string bytes) const {
  std::set<std::size_t> changed;
  for (const auto& [sheet_index, by_place] : sqrefs) changed.insert(sheet_index);
  for (const auto& [sheet_index, by_range] : widths) changed.insert(sheet_index);
  if (changed.empty()) return bytes;
  if (sqrefs.empty()) {
    // Widths alone: they precede the rows, which pass through unchanged and are
    // never unpacked whole (an export's sheet can be hundreds of megabytes of markup).
    for (const auto& [sheet_index, by_range] : widths) {
      // A sheet's part is looked up as sheet<index + 1>.xml, with the index being the order in
      // which add_sheet added it.
      const std::string name = "xl/worksheets/sheet" + std::to_string(sheet_index + 1) + ".xml";
      auto patched = zip::replace_head(bytes, name, "<sheetData",
                                       [&](std::string& head) { return set_widths(head, name, by_range); });
      // The bytes are replaced only when replace_head returns a result.
      if (patched) bytes = std::move(*patched);
    }
    return bytes;
  }
  const std::vector<zip::Entry> entries = zip::read_directory(bytes);
  std::map<std::string, std::string> patched;
  for (const std::size_t sheet_index : changed) {
    const std::string name = "xl/worksheets/sheet" + std::to_string(sheet_index + 1) + ".xml";
    const zip::Entry* entry = nullptr;
    // The first entry named name is kept; a missing one throws below.
    for (const zip::Entry& e : entries)
      if (e.name == name) entry = &e;
    if (!entry) throw WriteError("the saved workbook lacks " + name);
    std::string xml = zip::inflate(bytes, *entry);
    if (const auto it = sqrefs.find(sheet_index); it != sqrefs.end())
      set_sqrefs(xml, name, it->second, sheets[sheet_index]->validation_count_);
    if (const auto it = widths.find(sheet_index); it != widths.end()) set_widths(xml, name, it->second);
    patched.emplace(name, std::move(xml));
  }
  return zip::replace_entries(bytes, patched);
}

Workbook::Workbook(Keep keep) : impl_(std::make_unique<Impl>()) {
  impl_->keep = keep;
  lxw_workbook_options options{};
  // Keep::one_row turns on the library's constant-memory mode, in which rows are written out as
  // they are finished; merge_range refuses in this mode.
  options.constant_memory = keep == Keep::one_row ? LXW_TRUE : LXW_FALSE;
  // The library's own temporary files go where ours do.
  if (const char* dir = std::getenv("TMPDIR"); dir && *dir) {
    // Kept in Impl so that the char pointer handed to the library stays valid after the
    // constructor returns.
    impl_->library_tmpdir = dir;
    options.tmpdir = impl_->library_tmpdir.data();
  }
  // The library writes the workbook to the temporary file's path when it is closed.
  impl_->book = workbook_new_opt(impl_->file.path().c_str(), &options);
  if (!impl_->book) throw WriteError("cannot create a workbook");
}

Workbook::~Workbook() {
  // Unfinished: free without writing; the temporary file goes with impl_.
  if (impl_ && impl_->book) lxw_workbook_free(impl_->book);
}

// The name is checked first so that an invalid one fails with the library's reason. The sheet's
// index is its place in sheets, the key under which widths and validations are recorded and the
// number of its part.
Worksheet& Workbook::add_sheet(std::string_view name) {
  impl_->check_open();
  const std::string n(name);
  if (lxw_error e = workbook_validate_sheet_name(impl_->book, n.c_str()))
    throw WriteError("sheet name '" + n + "': " + lxw_strerror(e));
  lxw_worksheet* handle = workbook_add_worksheet(impl_->book, n.c_str());
  if (!handle) throw WriteError("cannot add sheet '" + n + "'");
  impl_->sheets.emplace_back(new Worksheet(*this, handle, n, impl_->sheets.size()));
  return *impl_->sheets.back();
}

// Equal styles share one library format: a Style asked for again returns the Format of its first
// request, found by linear search.
Format Workbook::format(const Style& style) {
  impl_->check_open();
  for (std::size_t i = 0; i < impl_->formats.size(); ++i)
    if (impl_->formats[i].first == style) return Format(this, i);
  lxw_format* f = workbook_add_format(impl_->book);
  if (!f) throw WriteError("cannot add a format");
  apply(f, style);
  impl_->formats.emplace_back(style, f);
  return Format(this, impl_->formats.size() - 1);
}

std::string Workbook::finish() {
  impl_->check_open();
  // Marked finished before closing, so a failed save also leaves the workbook closed to further
  // calls. RemoveFile deletes the temporary file on every way out, after the bytes have been read.
  impl_->finished = true;
  struct RemoveFile {
    TempFile& file;
    ~RemoveFile() { file.remove(); }
  } remove_file{impl_->file};
  // workbook_close frees the workbook whatever it returns.
  const lxw_error e = workbook_close(impl_->book);
  // Nulled so that the destructor does not free the workbook a second time.
  impl_->book = nullptr;
  if (e != LXW_NO_ERROR) throw WriteError(std::string("saving the workbook failed: ") + lxw_strerror(e));
  std::string bytes = impl_->file.read();
  try {
    return impl_->complete_sheets(std::move(bytes));
  } catch (const zip::FormatError& err) {
    throw WriteError(std::string("cannot complete the saved workbook: ") + err.what());
  }
}

Worksheet::Worksheet(Workbook& book, void* handle, std::string name, std::size_t index)
    : book_(book), handle_(handle), name_(std::move(name)), index_(index) {}

// Turns a library error code into a WriteError that names the call and the sheet.
void Worksheet::check(int error, std::string_view call) const {
  if (error != LXW_NO_ERROR)
    throw WriteError(std::string(call) + " on sheet '" + name_ + "': " + lxw_strerror(static_cast<lxw_error>(error)));
}

// A default Format (no owner) means no format and gives null. A Format from another workbook, or
// with an index beyond the list, is refused. The check_open here is what makes every write refuse
// after finish.
void* Worksheet::cell_format(Format format) const {
  book_.impl_->check_open();
  if (!format.owner_) return nullptr;
  if (format.owner_ != &book_ || format.index_ >= book_.impl_->formats.size())
    throw WriteError("a format of another workbook");
  return book_.impl_->formats[format.index_].second;
}

void Worksheet::write_text(std::size_t row, std::size_t col, std::string_view text, Format format) {
  // Copied so that the C call gets a terminated string, which a string_view need not be.
  const std::string value(text);
  check(worksheet_write_string(sheet_of(handle_), static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                               value.c_str(), format_of(cell_format(format))),
        "write_text");
}

void Worksheet::write_number(std::size_t row, std::size_t col, double value, Format format) {
  // NaN and infinities are refused before the library sees them.
  if (!std::isfinite(value)) throw WriteError("write_number on sheet '" + name_ + "': not a finite number");
  check(worksheet_write_number(sheet_of(handle_), static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), value,
                               format_of(cell_format(format))),
        "write_number");
}

void Worksheet::write_bool(std::size_t row, std::size_t col, bool value, Format format) {
  check(worksheet_write_boolean(sheet_of(handle_), static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                                value ? 1 : 0, format_of(cell_format(format))),
        "write_bool");
}

void Worksheet::write_blank(std::size_t row, std::size_t col, Format format) {
  check(worksheet_write_blank(sheet_of(handle_), static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                              format_of(cell_format(format))),
        "write_blank");
}

// The cached value is stored with the formula and shown until the spreadsheet recalculates.
void Worksheet::write_formula(std::size_t row, std::size_t col, std::string_view formula, double cached_value,
                              Format format) {
  if (!std::isfinite(cached_value)) throw WriteError("write_formula on sheet '" + name_ + "': not a finite number");
  const std::string f(formula);
  check(worksheet_write_formula_num(sheet_of(handle_), static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                                    f.c_str(), format_of(cell_format(format)), cached_value),
        "write_formula");
}

void Worksheet::write_formula(std::size_t row, std::size_t col, std::string_view formula, std::string_view cached_text,
                              Format format) {
  const std::string f(formula), cached(cached_text);
  check(worksheet_write_formula_str(sheet_of(handle_), static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                                    f.c_str(), format_of(cell_format(format)), cached.c_str()),
        "write_formula");
}

void Worksheet::merge_range(const Range& r, std::string_view text, Format format) {
  // Refused in one-row mode, where the cells of a merge could already have been written out.
  if (book_.impl_->keep == Keep::one_row) throw WriteError("merge_range on sheet '" + name_ + "': rows are not kept");
  const std::string value(text);
  check(worksheet_merge_range(sheet_of(handle_), static_cast<lxw_row_t>(r.first_row),
                              static_cast<lxw_col_t>(r.first_col), static_cast<lxw_row_t>(r.last_row),
                              static_cast<lxw_col_t>(r.last_col), value.c_str(), format_of(cell_format(format))),
        "merge_range");
}

// The library gets the adjusted width; the exact width is recorded for complete_sheets to check
// after saving.
void Worksheet::set_column_width(std::size_t first_col, std::size_t last_col, double width) {
  book_.impl_->check_open();
  check(worksheet_set_column(sheet_of(handle_), static_cast<lxw_col_t>(first_col), static_cast<lxw_col_t>(last_col),
                             library_width(width), nullptr),
        "set_column_width");
  // A later width for the same columns replaces the earlier one, as in the library.
  book_.impl_->widths[index_][{first_col, last_col}] = width;
}

// The library takes one range per validation, so it gets the first range. When there are more, the
// joined list is recorded under this validation's place on the sheet and written into the saved
// sheet by set_sqrefs. validation_count_ counts every validation so that places match the file's
// order.
void Worksheet::add_ranges(const std::vector<Range>& ranges, const void* validation) {
  if (ranges.empty()) throw WriteError("a validation on sheet '" + name_ + "' without cells");
  const Range& first = ranges.front();
  auto* dv = static_cast<lxw_data_validation*>(const_cast<void*>(validation));
  check(worksheet_data_validation_range(sheet_of(handle_), static_cast<lxw_row_t>(first.first_row),
                                        static_cast<lxw_col_t>(first.first_col), static_cast<lxw_row_t>(first.last_row),
                                        static_cast<lxw_col_t>(first.last_col), dv),
        "add_validation");
  if (ranges.size() > 1) book_.impl_->sqrefs[index_][validation_count_] = join_refs(ranges);
  ++validation_count_;
}

namespace {
// The title and message pointers point into alert's strings, which stay alive for the whole
// add_validation call that uses them.
void set_alert(lxw_data_validation& dv, const ErrorAlert& alert, bool allow_blank) {
  // The spreadsheet's limits, checked here so that the library has nothing to complain about.
  if (utf8_length(alert.title) > 32) throw WriteError("a validation's error title is longer than 32 characters");
  if (utf8_length(alert.message) > 255) throw WriteError("a validation's error message is longer than 255 characters");
  // allow_blank maps to ignore_blank: blank cells then pass the validation.
  dv.ignore_blank = allow_blank ? LXW_VALIDATION_ON : LXW_VALIDATION_OFF;
  dv.show_error = alert.show ? LXW_VALIDATION_ON : LXW_VALIDATION_OFF;
  // No input prompt: the library would flag one even without its text.
  dv.show_input = LXW_VALIDATION_OFF;
  if (!alert.title.empty()) dv.error_title = const_cast<char*>(alert.title.c_str());
  if (!alert.message.empty()) dv.error_message = const_cast<char*>(alert.message.c_str());
}
}  // namespace

void Worksheet::add_validation(const ListValidation& v) {
  book_.impl_->check_open();
  // Exactly one of values and source must be given: both empty and both set are refused alike.
  if (v.values.empty() == v.source.empty())
    throw WriteError("a list validation takes either its values or a source formula");
  lxw_data_validation dv{};
  std::vector<char*> list;
  if (!v.values.empty()) {
    for (const std::string& value : v.values) {
      // The values travel as one quoted, comma-separated formula.
      if (value.find_first_of(",\"") != std::string::npos)
        throw WriteError("a list value may hold neither comma nor quote: '" + value + "'");
      list.push_back(const_cast<char*>(value.c_str()));
    }
    // The library takes the values as a null-terminated array of C strings.
    list.push_back(nullptr);
    // The commas between values count too: "Yes" and "No" give 1 + 3 + 2 = 6 characters against
    // the limit of 255.
    std::size_t length = v.values.size() - 1;
    for (const std::string& value : v.values) length += utf8_length(value);
    if (length > 255) throw WriteError("a validation's list is longer than 255 characters");
    dv.validate = LXW_VALIDATION_TYPE_LIST;
    dv.value_list = list.data();
  } else {
    dv.validate = LXW_VALIDATION_TYPE_LIST_FORMULA;
    dv.value_formula = const_cast<char*>(v.source.c_str());
  }
  set_alert(dv, v.error, v.allow_blank);
  add_ranges(v.ranges, &dv);
}

void Worksheet::add_validation(const WholeNumberValidation& v) {
  book_.impl_->check_open();
  lxw_data_validation dv{};
  dv.validate = LXW_VALIDATION_TYPE_INTEGER;
  dv.criteria = lxw_criteria(v.comparison);
  // The whole-number limit goes into the library's double field.
  dv.value_number = static_cast<double>(v.limit);
  set_alert(dv, v.error, v.allow_blank);
  add_ranges(v.ranges, &dv);
}

void Worksheet::set_autofilter(const Range& r) {
  book_.impl_->check_open();
  check(
      worksheet_autofilter(sheet_of(handle_), static_cast<lxw_row_t>(r.first_row), static_cast<lxw_col_t>(r.first_col),
                           static_cast<lxw_row_t>(r.last_row), static_cast<lxw_col_t>(r.last_col)),
      "set_autofilter");
}

// Row and column count from 0: freeze_panes(1, 0) keeps the top row in view.
void Worksheet::freeze_panes(std::size_t row, std::size_t col) {
  book_.impl_->check_open();
  worksheet_freeze_panes(sheet_of(handle_), static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col));
}

// Marks the sheet as the one selected when the file opens.
void Worksheet::activate() {
  book_.impl_->check_open();
  worksheet_activate(sheet_of(handle_));
}

// Hides the sheet; it stays in the workbook.
void Worksheet::hide() {
  book_.impl_->check_open();
  worksheet_hide(sheet_of(handle_));
}

}  // namespace pos::xlsx
