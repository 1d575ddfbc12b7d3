/*
 * Tests the workbook writer, the reader, the zip helpers and the read gate by writing workbooks in
 * memory, reading them back and comparing cells, or by inspecting stored XML parts through the
 * unzip command. The helpers at the top build small workbooks, swap single parts of an archive
 * through zip::replace_entries, and pick elements or attributes out of XML by plain string search.
 * Damaged or oversized inputs are made by editing parts of a good workbook, and each must end in a
 * LimitError or a ReadError with a fixed message prefix rather than a crash. Some tests need unzip
 * and python3 installed and POS_SOURCE_DIR pointing at the source tree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/xlsx/reader.hpp"
#include "platform/xlsx/writer.hpp"
#include "platform/xlsx/zip.hpp"

namespace x = pos::xlsx;
namespace fs = std::filesystem;

namespace {

// mkstemp makes a uniquely named file and returns an open descriptor; only the path goes back, and
// the caller must unlink it. Failures are recorded with EXPECT so the test carries on.
std::string write_temp(const std::string& bytes) {
  char path[] = "/tmp/xlsx-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  return path;
}

// Runs Debian's unzip over the bytes: its output and exit status.
std::pair<std::string, int> run_unzip(const std::string& bytes, const std::string& options,
                                      const std::string& entry = "") {
  const std::string path = write_temp(bytes);
  // The entry name is single-quoted so the shell does not treat names such as [Content_Types].xml
  // as a glob; stderr is discarded, so only the exit status tells of a failure.
  const std::string command =
      "unzip " + options + " " + path + (entry.empty() ? "" : " '" + entry + "'") + " 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  // The loop ends when fread returns zero, which covers both the end of the output and a read
  // error.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose returns the shell's wait status, so 0 means unzip exited successfully and any other
  // value counts as failure.
  const int status = ::pclose(p);
  ::unlink(path.c_str());
  return {out, status};
}

// One part of a workbook as the file holds it.
std::string part(const std::string& bytes, const std::string& name) {
  // With -p unzip writes the entry's bytes to stdout instead of extracting it to disk.
  auto [out, status] = run_unzip(bytes, "-p", name);
  EXPECT_EQ(status, 0) << name;
  return out;
}

// Every element <name ...>...</name> or <name .../> of the XML, in order.
std::vector<std::string> elements(const std::string& xml, const std::string& name) {
  std::vector<std::string> found;
  // The open pattern ends in a space, so only elements with attributes are found, and a longer
  // name such as <cols> does not match a search for col.
  const std::string open = "<" + name + " ", close = "</" + name + ">";
  for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
    const std::size_t tag_end = xml.find('>', at);
    // A tag ending in "/>" closes itself; otherwise the element runs to the first closing tag of
    // that name after its start.
    const std::size_t end = xml[tag_end - 1] == '/' ? tag_end + 1 : xml.find(close, at) + close.size();
    found.push_back(xml.substr(at, end - at));
  }
  return found;
}

std::string attribute(const std::string& element, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const std::size_t at = element.find(key);
  // The marker "(none)" lets expectations tell a missing attribute from an empty one.
  if (at == std::string::npos) return "(none)";
  const std::size_t begin = at + key.size();
  // The value ends at the next double quote, so only double-quoted attributes are read.
  return element.substr(begin, element.find('"', begin) - begin);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // Streaming rdbuf copies the file's bytes unchanged; a file that cannot be opened gives an empty
  // string rather than an exception.
  s << in.rdbuf();
  return s.str();
}

// A small workbook: a header row and one row under it.
std::string small_workbook(std::size_t sheets = 1) {
  // The sheets are named S1, S2 and so on, and every one holds the same two rows; later tests look
  // for A-1 at cell (1,0) and the number 5 at cell (1,1).
  x::Workbook book;
  for (std::size_t i = 0; i < sheets; ++i) {
    auto& sheet = book.add_sheet("S" + std::to_string(i + 1));
    sheet.write_text(0, 0, "Code");
    sheet.write_text(0, 1, "Name");
    sheet.write_text(1, 0, "A-1");
    sheet.write_number(1, 1, 5);
  }
  // finish() returns the archive's bytes, so every helper below works on strings and never on
  // files.
  return book.finish();
}

// Gathers a ListValidation's fields so that a case fits in one expression; the default alert shows
// an error with an empty title and message.
x::ListValidation list_validation(std::vector<x::Range> ranges, std::vector<std::string> values, std::string source,
                                  bool allow_blank = true, x::ErrorAlert error = {true, "", ""}) {
  x::ListValidation v;
  v.ranges = std::move(ranges);
  v.values = std::move(values);
  v.source = std::move(source);
  v.allow_blank = allow_blank;
  v.error = std::move(error);
  return v;
}

// Only the two fields named are set; every other bound keeps ReadLimits' own default.
x::ReadLimits limits(std::size_t max_cells, std::size_t max_sheets) {
  x::ReadLimits l;
  l.max_cells = max_cells;
  l.max_sheets = max_sheets;
  return l;
}

// Sets only the text bound, so a case can trip it alone while the cell and sheet bounds stay at
// their defaults.
x::ReadLimits text_limit(std::size_t max_text_bytes) {
  x::ReadLimits l;
  l.max_text_bytes = max_text_bytes;
  return l;
}

// A sheet part holding `rows` (and `after` behind its data).
std::string sheet_xml(const std::string& rows, const std::string& after = "") {
  // rows goes inside sheetData and after follows it, so a case can add markup beyond the cell
  // data.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet "
         "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
         rows + "</sheetData>" + after + "</worksheet>";
}

// One part of a workbook, unpacked here to be changed and put back.
std::string entry_text(const std::string& bytes, const std::string& name) {
  // The entry is found by name in the archive's directory and inflated; a missing entry records a
  // failure and returns an empty string so the test carries on.
  for (const auto& e : x::zip::read_directory(bytes))
    if (e.name == name) return x::zip::inflate(bytes, e);
  ADD_FAILURE() << "no " << name;
  return "";
}

// Named entries replace those of the same name; the tests also use this to add entries the archive
// did not have, such as a padding file or a renamed sheet.
std::string with_parts(const std::string& bytes, const std::map<std::string, std::string>& parts) {
  return x::zip::replace_entries(bytes, parts);
}

// A workbook whose shared texts are the given <si> items, written by hand as
// other programs write them, and whose column A refers to each in turn.
std::string with_shared_texts(const std::vector<std::string>& items, const std::string& prefix = "") {
  const std::string ns = "=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  // With a prefix such as "x:" the root becomes x:sst and the namespace is bound to x through
  // xmlns:x, so every item must carry the same prefix.
  std::string texts = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + prefix + "sst xmlns" +
                      (prefix.empty() ? "" : ":" + prefix.substr(0, prefix.size() - 1)) + ns + ">";
  for (const std::string& item : items) texts += item;
  texts += "</" + prefix + "sst>";
  std::string sheet = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet xmlns" + ns + "><sheetData>";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string row = std::to_string(i + 1);
    // Row i+1 holds a shared-text cell whose value is i, the zero-based index of the item; the
    // third item, for example, is referred to from A3 with <v>2</v>.
    sheet += "<row r=\"" + row + "\"><c r=\"A" + row + "\" t=\"s\"><v>" + std::to_string(i) + "</v></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  // Both the shared texts and the first sheet are replaced, so small_workbook's header row is gone
  // and only column A holds anything.
  return with_parts(small_workbook(), {{"xl/sharedStrings.xml", texts}, {"xl/worksheets/sheet1.xml", sheet}});
}

}  // namespace

// Letters count in bijective base 26: after Z the next number, 27, is AA, 702 (26 x 26 + 26) is
// ZZ, and 16384, the last column a sheet allows, is XFD.
TEST(XlsxColumnLetter, CountsLikeTheSheet) {
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "A"}, {2, "B"}, {26, "Z"}, {27, "AA"}, {52, "AZ"}, {53, "BA"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
  for (const auto& [number, letters] : cases) EXPECT_EQ(x::column_letter(number), letters) << number;
  // Both zero and one past XFD are out of range, so the accepted numbers are 1 to 16384.
  EXPECT_THROW(x::column_letter(0), std::out_of_range);
  EXPECT_THROW(x::column_letter(16385), std::out_of_range);
}

TEST(XlsxRange, ParsesAndWritesReferences) {
  // A Range holds the zero-based first row, first column, last row and last column; C2 gives row 1
  // and column 2, and row 1048576 gives 1048575.
  EXPECT_EQ(x::Range::parse("C2:C1048576"), (x::Range{1, 2, 1048575, 2}));
  // The dollar signs of absolute references are accepted and dropped.
  EXPECT_EQ(x::Range::parse("$A$1:$S$1"), (x::Range{0, 0, 0, 18}));
  EXPECT_EQ(x::Range::parse("D2"), (x::Range{1, 3, 1, 3}));
  EXPECT_EQ(x::Range::parse("J2:J1048576").ref(), "J2:J1048576");
  // ref() writes a range of one cell as a single reference.
  EXPECT_EQ(x::Range::parse("D2:D2").ref(), "D2");
  // Refused are an empty text, row zero, a column after its row, XFE past the last column, a row
  // past 1048576, an empty second half, three parts and an inner space.
  for (const char* bad : {"", "A0", "2A", "C3:C2", "XFE1", "A1048577", "A1:", "A1:B2:C3", "A 1"})
    EXPECT_THROW(x::Range::parse(bad), std::invalid_argument) << bad;
}

// Every kind of cell the writer offers is written once and read back through a Table, which takes
// the first row as header names and the rest as data rows.
TEST(XlsxRoundTrip, ValuesComeBackWithTheirKinds) {
  x::Workbook book;
  auto& sheet = book.add_sheet("Data");
  auto two_places = book.format(x::Style().number_format("0.00"));
  const std::vector<std::string> headers = {"Code", "Name", "Price", "Note", "Flag", "Total"};
  for (std::size_t c = 0; c < headers.size(); ++c) sheet.write_text(0, c, headers[c]);
  // The leading zeros survive because the value is written as text, not as a number.
  sheet.write_text(1, 0, "007");
  sheet.write_text(1, 1, "شاي بالنعناع");
  sheet.write_number(1, 2, 12.5, two_places);
  // A text that starts with = stays a text; only write_formula makes a formula.
  sheet.write_text(1, 3, "=SUM(A1)");
  sheet.write_bool(1, 4, true);
  // The value passed after the formula is stored as its cached result, and the reader reports it
  // through value_kind() and number().
  sheet.write_formula(1, 5, "=C2*2", 25.0);
  sheet.write_number(2, 0, 1001);
  sheet.write_text(2, 1, "");
  sheet.write_number(2, 2, -0.75);
  // A blank with a format is a styled cell without a value, and it reads back as empty.
  sheet.write_blank(2, 3, two_places);
  sheet.write_bool(2, 4, false);
  sheet.write_formula(2, 5, "=\"a\"&\"b\"", std::string_view("ab"));
  // Row index 3 is never written, so the table keeps an empty row for it and the row after it
  // reports sheet_row 5.
  sheet.write_text(4, 0, "after a gap");

  // read_first_sheet returns a Sheet, and the Table built on it names columns by the texts of the
  // first row.
  const x::Table table(x::read_first_sheet(book.finish()));
  EXPECT_EQ(table.sheet().name(), "Data");
  EXPECT_EQ(table.headers(), headers);
  // Four data rows: two written, the empty gap, and the row after the gap.
  ASSERT_EQ(table.size(), 4u);

  const auto first = table[0];
  // sheet_row counts from one and includes the header, so the first data row is sheet row 2.
  EXPECT_EQ(first.sheet_row(), 2u);
  EXPECT_EQ(first["Code"].kind(), x::CellKind::text);
  EXPECT_EQ(first["Code"].text(), "007");
  EXPECT_EQ(first["Name"].text(), "شاي بالنعناع");
  EXPECT_EQ(first["Price"].number(), 12.5);
  // text() of a number ignores the cell's number format: 12.5 under 0.00 reads 12.5, not 12.50.
  EXPECT_EQ(first["Price"].text(), "12.5");
  EXPECT_EQ(first["Note"].kind(), x::CellKind::text);
  EXPECT_EQ(first["Note"].text(), "=SUM(A1)");
  EXPECT_EQ(first["Note"].formula(), "");
  EXPECT_EQ(first["Flag"].kind(), x::CellKind::boolean);
  EXPECT_EQ(first["Flag"].text(), "TRUE");
  // A boolean's text is TRUE or FALSE, and its number is 1 when true.
  EXPECT_EQ(first["Flag"].number(), 1.0);
  EXPECT_EQ(first["Total"].kind(), x::CellKind::formula);
  EXPECT_EQ(first["Total"].value_kind(), x::CellKind::number);
  EXPECT_EQ(first["Total"].formula(), "=C2*2");
  EXPECT_EQ(first["Total"].number(), 25.0);

  const auto second = table[1];
  EXPECT_EQ(second["Code"].kind(), x::CellKind::number);
  EXPECT_EQ(second["Code"].text(), "1001");
  // An empty text written with write_text reads back as an empty cell, not as a text of length
  // zero.
  EXPECT_TRUE(second["Name"].empty());
  EXPECT_EQ(second["Name"].text(), "");
  // number() of an empty cell is nullopt, not an exception.
  EXPECT_EQ(second["Name"].number(), std::nullopt);
  EXPECT_TRUE(second["Note"].empty());
  EXPECT_EQ(second["Price"].number(), -0.75);
  EXPECT_EQ(second["Flag"].text(), "FALSE");
  // The kind of a formula's cached value follows the value given: a text here, a number in the row
  // above.
  EXPECT_EQ(second["Total"].value_kind(), x::CellKind::text);
  EXPECT_EQ(second["Total"].text(), "ab");
  EXPECT_EQ(second["Total"].formula(), "=\"a\"&\"b\"");

  EXPECT_TRUE(table[2].empty());
  EXPECT_EQ(table[3].sheet_row(), 5u);
  EXPECT_EQ(table[3]["Code"].text(), "after a gap");
  EXPECT_FALSE(table.has_column("Missing"));
  // An unknown header gives an empty cell instead of throwing; has_column is the way to tell the
  // two apart.
  EXPECT_TRUE(table[0]["Missing"].empty());
}

TEST(XlsxRoundTrip, FirstAndActiveSheet) {
  x::Workbook book;
  auto& lists = book.add_sheet("Lists");
  auto& main = book.add_sheet("Main");
  lists.write_text(0, 0, "in lists");
  main.write_text(0, 0, "in main");
  // The first sheet added stays first even when hidden; activate() decides only which one is
  // active.
  main.activate();
  lists.hide();
  const std::string bytes = book.finish();
  // read_first_sheet goes by position and read_active_sheet by the activated sheet, so the same
  // bytes give two different sheets.
  EXPECT_EQ(x::read_first_sheet(bytes).name(), "Lists");
  EXPECT_EQ(x::read_active_sheet(bytes).name(), "Main");
  EXPECT_EQ(x::read_active_sheet(bytes).cell(0, 0).text(), "in main");
  // Without an activated sheet the first one is active.
  EXPECT_EQ(x::read_active_sheet(small_workbook(2)).name(), "S1");
}

TEST(XlsxRoundTrip, DatesAreToldByTheirFormat) {
  // The formats expected to be dates hold day, month, year or hour codes; the others hold none, or
  // only inside a quoted literal such as "days ".
  const std::vector<std::pair<std::string, bool>> formats = {
      {"yyyy-mm-dd", true}, {"h:mm", true},    {"[h]:mm", true},           {"d-mmm-yy", true},
      {"0.00", false},      {"#,##0", false},  {"0.00;[Red]-0.00", false}, {"\"days \"0", false},
      {"0%", false},        {"General", false}};
  x::Workbook book;
  auto& sheet = book.add_sheet("S");
  // The same serial number goes under every format, so only the format can decide is_date(), while
  // the value itself must come back unchanged.
  for (std::size_t r = 0; r < formats.size(); ++r)
    sheet.write_number(r, 0, 45361.25, book.format(x::Style().number_format(formats[r].first)));
  const x::Sheet read = x::read_first_sheet(book.finish());
  for (std::size_t r = 0; r < formats.size(); ++r) {
    EXPECT_EQ(read.cell(r, 0).is_date(), formats[r].second) << formats[r].first;
    EXPECT_EQ(read.cell(r, 0).number(), 45361.25) << formats[r].first;
  }
}

TEST(XlsxTable, HeaderNamesCanBeNormalised) {
  x::Workbook book;
  auto& sheet = book.add_sheet("T");
  // The repeated Code and the empty fourth header test lookups by name against lookups by
  // position.
  const std::vector<std::string> headers = {"Supplier*", "Code", "Code", "", "Notes"};
  for (std::size_t c = 0; c < headers.size(); ++c) sheet.write_text(0, c, headers[c]);
  for (std::size_t c = 0; c < headers.size(); ++c) sheet.write_text(1, c, "v" + std::to_string(c));
  const std::string bytes = book.finish();

  const x::Table plain(x::read_first_sheet(bytes));
  // Without a mapping, header names are kept exactly, asterisk included.
  EXPECT_FALSE(plain.has_column("Supplier"));
  EXPECT_EQ(plain[0]["Supplier*"].text(), "v0");
  EXPECT_EQ(plain[0]["Code"].text(), "v1");  // a repeated name names its first column
  EXPECT_EQ(plain[0]["Notes"].text(), "v4");
  // A column with an empty header can still be read by its index through at().
  EXPECT_EQ(plain[0].at(3).text(), "v3");

  // The second constructor argument maps each header before lookups use it, here dropping one
  // trailing asterisk.
  const x::Table stripped(x::read_first_sheet(bytes), [](std::string_view h) {
    return std::string(!h.empty() && h.back() == '*' ? h.substr(0, h.size() - 1) : h);
  });
  EXPECT_EQ(stripped.headers().front(), "Supplier");
  EXPECT_EQ(stripped[0]["Supplier"].text(), "v0");
}

// The parts a template workbook is checked by: hidden list sheet, the list and
// whole-number validations with their ranges and formulas, the filter, the
// header style and widths.
TEST(XlsxWriterXml, TemplateWorkbookParts) {
  x::Workbook book;
  auto& sheet = book.add_sheet("Products Template");
  auto& lists = book.add_sheet("_ValidationData");
  lists.hide();
  // Colours are given as RGB numbers and stored with an FF alpha byte in front, as the styles part
  // checked below shows.
  const auto header = book.format(x::Style().bold().font_color(0xFFFFFF).fill(x::Pattern::solid, 0x4F81BD, 0x4F81BD));
  for (std::size_t c = 0; c < 19; ++c) {
    sheet.write_text(0, c, "H" + std::to_string(c + 1), header);
    sheet.set_column_width(c, 20);
  }
  lists.write_text(0, 0, "Categories");
  lists.write_text(0, 1, "Drinks");
  lists.write_text(0, 2, "=Food");
  const x::ErrorAlert alert{true, "Invalid Input", "Please select a value from the list"};
  // column_letter(3) is C, so the source is B1:C1 of the hidden sheet, the two cells that hold the
  // list items beside the Categories label.
  sheet.add_validation(list_validation({x::Range::parse("C2:C1048576")}, {},
                                       "=_ValidationData!$B$1:$" + x::column_letter(2 + 1) + "$1", false, alert));
  sheet.add_validation(
      list_validation({x::Range::parse("E2:E1048576")}, {"Simple Product", "Composite Product"}, "", false, alert));
  std::vector<x::Range> ingredient_columns;
  // Columns 10, 12, 14, 16 and 18 are J, L, N, P and R; all five ranges share one validation and
  // appear space-separated in its sqref.
  for (int k = 0; k < 5; ++k) {
    const std::string letter = x::column_letter(10 + 2 * k);
    ingredient_columns.push_back(x::Range::parse(letter + "2:" + letter + "1048576"));
  }
  // The source B3:A3 runs backwards and is stored as given, as the expected formula below shows.
  sheet.add_validation(list_validation(ingredient_columns, {}, "=_ValidationData!$B$3:$A$3", true, alert));
  x::WholeNumberValidation time;
  time.ranges = {x::Range::parse("D2:D5")};
  time.comparison = x::Comparison::greater_than;
  time.limit = 0;
  time.allow_blank = false;
  // The non-ASCII title and message check that the error attributes carry UTF-8 text unchanged.
  time.error = {true, "خطأ في الوقت", "يجب أن يكون وقت التحضير أكبر من صفر"};
  sheet.add_validation(time);
  // An alert whose first field is false turns the error message off, so neither showErrorMessage
  // nor errorTitle is written.
  sheet.add_validation(list_validation({x::Range::parse("F2:F1048576")}, {"Each", "Kg"}, "", false, {false, "", ""}));
  sheet.set_autofilter(x::Range::parse("A1:S1"));
  const std::string bytes = book.finish();

  // The workbook completed after saving is still a sound archive.
  EXPECT_EQ(run_unzip(bytes, "-tq").second, 0);

  // Sheets appear in workbook.xml in the order added, and a visible sheet has no state attribute
  // at all.
  const auto sheets = elements(part(bytes, "xl/workbook.xml"), "sheet");
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(attribute(sheets[0], "name"), "Products Template");
  EXPECT_EQ(attribute(sheets[0], "state"), "(none)");
  EXPECT_EQ(attribute(sheets[1], "name"), "_ValidationData");
  EXPECT_EQ(attribute(sheets[1], "state"), "hidden");

  const std::string xml = part(bytes, "xl/worksheets/sheet1.xml");
  EXPECT_NE(xml.find("<autoFilter ref=\"A1:S1\"/>"), std::string::npos);
  const auto validations = elements(xml, "dataValidation");
  ASSERT_EQ(validations.size(), 5u);
  struct Expected {
    std::string type, sqref, allow_blank, show_error, title, formula;
  };
  // allowBlank is written only when true; a list of values is stored as one quoted,
  // comma-separated string, and a source loses its leading = in the stored formula.
  const std::vector<Expected> expected = {
      {"list", "C2:C1048576", "(none)", "1", "Invalid Input", "<formula1>_ValidationData!$B$1:$C$1</formula1>"},
      {"list", "E2:E1048576", "(none)", "1", "Invalid Input",
       "<formula1>\"Simple Product,Composite Product\"</formula1>"},
      {"list", "J2:J1048576 L2:L1048576 N2:N1048576 P2:P1048576 R2:R1048576", "1", "1", "Invalid Input",
       "<formula1>_ValidationData!$B$3:$A$3</formula1>"},
      {"whole", "D2:D5", "(none)", "1", "خطأ في الوقت", "<formula1>0</formula1>"},
      {"list", "F2:F1048576", "(none)", "(none)", "(none)", "<formula1>\"Each,Kg\"</formula1>"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(attribute(validations[i], "type"), expected[i].type);
    EXPECT_EQ(attribute(validations[i], "sqref"), expected[i].sqref);
    EXPECT_EQ(attribute(validations[i], "allowBlank"), expected[i].allow_blank);
    EXPECT_EQ(attribute(validations[i], "showErrorMessage"), expected[i].show_error);
    EXPECT_EQ(attribute(validations[i], "errorTitle"), expected[i].title);
    EXPECT_NE(validations[i].find(expected[i].formula), std::string::npos) << validations[i];
  }
  EXPECT_EQ(attribute(validations[0], "error"), "Please select a value from the list");
  EXPECT_EQ(attribute(validations[3], "operator"), "greaterThan");
  EXPECT_EQ(attribute(validations[3], "error"), "يجب أن يكون وقت التحضير أكبر من صفر");

  // Widths as asked, not with the library's padding; no validation asks for an input prompt.
  const auto cols = elements(xml, "col");
  ASSERT_EQ(cols.size(), 19u);
  for (const auto& col : cols) EXPECT_EQ(attribute(col, "width"), "20");
  EXPECT_EQ(xml.find("showInputMessage"), std::string::npos);

  const std::string styles = part(bytes, "xl/styles.xml");
  // The font colour 0xFFFFFF is stored as FFFFFFFF, alpha first, after the bold flag and the size
  // of 11.
  EXPECT_NE(styles.find("<font><b/><sz val=\"11\"/><color rgb=\"FFFFFFFF\"/>"), std::string::npos);
  EXPECT_NE(styles.find("<patternFill patternType=\"solid\"><fgColor rgb=\"FF4F81BD\"/><bgColor rgb=\"FF4F81BD\"/>"),
            std::string::npos);

  // The list sheet's text that begins with "=" is a text cell there too.
  const std::string list_xml = part(bytes, "xl/worksheets/sheet2.xml");
  // No <f> element on the list sheet means the =Food text was stored as a string, not turned into
  // a formula.
  EXPECT_EQ(list_xml.find("<f>"), std::string::npos);
  // And the completed workbook reads back.
  EXPECT_EQ(x::read_first_sheet(bytes).cell(0, 18).text(), "H19");
}

// Fill colours are named as the file stores them (start = fgColor, end =
// bgColor) whatever the workbook library calls them; other style parts as set.
TEST(XlsxWriterXml, StylesAsStored) {
  struct Case {
    const char* name;
    x::Style style;
    std::string expected;
  };
  // With only a start colour the end colour falls back to indexed 64; without a pattern no
  // patternType is written; a border on one edge still writes empty left, right and top elements
  // before the bottom one.
  const std::vector<Case> cases = {
      {"solid, two colours", x::Style().fill(x::Pattern::solid, 0x112233, 0x445566),
       "<patternFill patternType=\"solid\"><fgColor rgb=\"FF112233\"/><bgColor rgb=\"FF445566\"/></patternFill>"},
      {"solid, start colour only", x::Style().fill(x::Pattern::solid, 0x4F81BD),
       "<patternFill patternType=\"solid\"><fgColor rgb=\"FF4F81BD\"/><bgColor indexed=\"64\"/></patternFill>"},
      {"no pattern, two colours", x::Style().fill(x::Pattern::none, 0xABCDEF, 0x123456),
       "<patternFill><fgColor rgb=\"FFABCDEF\"/><bgColor rgb=\"FF123456\"/></patternFill>"},
      {"gray pattern", x::Style().fill(x::Pattern::gray125, 0x010203, 0x040506),
       "<patternFill patternType=\"gray125\"><fgColor rgb=\"FF010203\"/><bgColor rgb=\"FF040506\"/></patternFill>"},
      {"thin border on four sides", x::Style().border(x::BorderStyle::thin),
       "<border><left style=\"thin\"><color auto=\"1\"/></left><right style=\"thin\"><color auto=\"1\"/></right>"
       "<top style=\"thin\"><color auto=\"1\"/></top><bottom style=\"thin\"><color auto=\"1\"/></bottom>"},
      {"medium bottom edge only", x::Style().border_bottom(x::BorderStyle::medium),
       "<border><left/><right/><top/><bottom style=\"medium\"><color auto=\"1\"/></bottom>"},
      {"number format", x::Style().number_format("#,##0.00"), "formatCode=\"#,##0.00\""},
      {"alignment and wrap", x::Style().align(x::HAlign::center).valign(x::VAlign::top).wrap(),
       "<alignment horizontal=\"center\" vertical=\"top\" wrapText=\"1\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    x::Workbook book;
    // A fresh workbook for each case keeps one style's XML from showing up in another's check.
    book.add_sheet("S").write_text(0, 0, "styled", book.format(c.style));
    EXPECT_NE(part(book.finish(), "xl/styles.xml").find(c.expected), std::string::npos);
  }
}

TEST(XlsxWriterXml, EqualStylesShareOneFormat) {
  x::Workbook book;
  auto& sheet = book.add_sheet("S");
  // format() is asked three times for equal bold styles and must give back one entry rather than
  // three.
  for (std::size_t r = 0; r < 3; ++r) sheet.write_text(r, 0, "x", book.format(x::Style().bold()));
  sheet.write_text(3, 0, "y", book.format(x::Style().bold().italic()));
  // The default format and the two distinct ones.
  EXPECT_NE(part(book.finish(), "xl/styles.xml").find("<cellXfs count=\"3\">"), std::string::npos);
}

TEST(XlsxWriter, RefusesWhatWouldBreakTheFile) {
  // Each case must throw WriteError: values the file cannot hold (NaN, an infinite cached value),
  // sheet names it refuses (a slash, 32 characters, a duplicate), lists a comma would split or
  // that name both values and a source, misuse such as a format of another workbook or a write
  // after finish.
  const std::vector<std::pair<const char*, std::function<void(x::Workbook&)>>> cases = {
      {"NaN", [](x::Workbook& b) { b.add_sheet("S").write_number(0, 0, std::nan("")); }},
      {"infinite cached value", [](x::Workbook& b) { b.add_sheet("S").write_formula(0, 0, "=1/0", HUGE_VAL); }},
      {"sheet name with a slash", [](x::Workbook& b) { b.add_sheet("a/b"); }},
      {"sheet name of 32 characters", [](x::Workbook& b) { b.add_sheet(std::string(32, 'n')); }},
      {"same sheet name twice",
       [](x::Workbook& b) {
         b.add_sheet("Same");
         b.add_sheet("Same");
       }},
      {"list value with a comma",
       [](x::Workbook& b) { b.add_sheet("S").add_validation(list_validation({x::Range{}}, {"a,b"}, "")); }},
      {"list with values and source",
       [](x::Workbook& b) { b.add_sheet("S").add_validation(list_validation({x::Range{}}, {"a"}, "=L!$A$1:$A$2")); }},
      {"validation without cells",
       [](x::Workbook& b) { b.add_sheet("S").add_validation(list_validation({}, {"a"}, "")); }},
      {"error title over 32 characters",
       [](x::Workbook& b) {
         b.add_sheet("S").add_validation(
             list_validation({x::Range{}}, {"a"}, "", true, {true, std::string(33, 't'), "m"}));
       }},
      {"solid fill with an end colour only",
       [](x::Workbook& b) { b.format(x::Style().fill(x::Pattern::solid, std::nullopt, 0xFFFFFF)); }},
      {"a format of another workbook",
       [](x::Workbook& b) {
         x::Workbook other;
         b.add_sheet("S").write_text(0, 0, "x", other.format(x::Style().bold()));
       }},
      {"row beyond the sheet", [](x::Workbook& b) { b.add_sheet("S").write_text(x::kMaxRows, 0, "x"); }},
      {"use after finish",
       [](x::Workbook& b) {
         // The sheet reference taken before finish() is kept, and writing through it afterwards
         // must throw.
         auto& s = b.add_sheet("S");
         b.finish();
         s.write_text(0, 0, "late");
       }},
  };
  for (const auto& [name, build] : cases) {
    SCOPED_TRACE(name);
    // A fresh workbook for each case, so a throw in one leaves nothing behind for the next.
    x::Workbook book;
    EXPECT_THROW(build(book), x::WriteError);
  }
}

// The temporary file is private while it exists and gone afterwards, on every
// road out of a workbook.
TEST(XlsxWriter, TemporaryFileIsPrivateAndAlwaysRemoved) {
  const fs::path dir = fs::temp_directory_path() / ("xlsx-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The earlier TMPDIR is saved so it can be put back at the end, keeping later tests on their
  // usual folder.
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  // Counts the folder's entries; the workbook's temporary file is the only thing expected to
  // appear there.
  auto files = [&] { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); };

  {
    x::Workbook book;
    // The temporary file already exists once the workbook is constructed, before any sheet is
    // added.
    ASSERT_EQ(files(), 1);
    struct stat st {};
    ASSERT_EQ(::stat(fs::directory_iterator(dir)->path().c_str(), &st), 0);
    // Mode 0600 lets only the owner read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    book.add_sheet("S").write_text(0, 0, "x");
    EXPECT_FALSE(book.finish().empty());
    // By the time finish() has returned the bytes, the file is gone.
    EXPECT_EQ(files(), 0);
  }
  { x::Workbook unfinished; }
  // A workbook destroyed without finish() removes its file too.
  EXPECT_EQ(files(), 0);
  try {
    x::Workbook failed;
    // The NaN makes write_number throw, and unwinding destroys the workbook, which must remove its
    // file on that path as well.
    failed.add_sheet("S").write_number(0, 0, std::nan(""));
  } catch (const x::WriteError&) {
  }
  EXPECT_EQ(files(), 0);

  // TMPDIR is unset rather than set empty when it had no value before.
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  fs::remove_all(dir);
}

TEST(XlsxReader, RefusesOversizedDamagedAndHostileFiles) {
  const std::string good = small_workbook();
  const std::string shared_strings = entry_text(good, "xl/sharedStrings.xml");
  std::string damaged = good;
  // Overwrites 64 bytes a third of the way into the archive with a pattern derived from each
  // offset.
  for (std::size_t i = damaged.size() / 3; i < damaged.size() / 3 + 64; ++i) damaged[i] = static_cast<char>(i * 7);
  // The name's last occurrence is in the central directory, 46 bytes into its
  // record; the CRC lies 16 bytes into the record.
  std::string bad_checksum = good;
  // Flipping one bit of the stored CRC leaves the packed data whole, so only the checksum
  // comparison can find the fault.
  bad_checksum[good.rfind("xl/sharedStrings.xml") - 46 + 16] ^= 1;
  // Marking its empty texts would take it beyond the size it was checked by.
  const std::string empty_texts = with_shared_texts(std::vector<std::string>(50, "<si><t/></si>"));
  x::ReadLimits just_enough;
  // largest_declared_size gives the biggest unpacked size any entry declares; using it as the
  // bound leaves no room at all for growth.
  just_enough.max_unpacked_bytes = x::zip::largest_declared_size(empty_texts);

  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    x::ReadLimits limits;
    // limit_error tells whether the case must end in a LimitError; false means a ReadError.
    bool limit_error;
  };
  // Cases with {} use the default ReadLimits, so they test the bounds every read gets.
  const std::vector<Case> cases = {
      {"file over 10 MiB", [] { return std::string((10u << 20) + 1, 'x'); }, {}, true},
      // Deflated zeros: about 100 KiB that unpack beyond 100 MiB.
      {"zip bomb",
       [&] {
         return with_parts(good, {{"xl/media/padding.bin", std::string((100u << 20) + 1, '\0')}});
       },
       {},
       true},
      {"more sheets than allowed", [] { return small_workbook(3); }, limits(100, 2), true},
      {"more cells than allowed", [] { return small_workbook(); }, limits(3, 100), true},
      {"more text than allowed", [] { return small_workbook(); }, text_limit(10), true},
      // Within the upload limit, far beyond any sheet: refused before the parser reads them.
      {"a sheet of 990,000 cells",
       [&] {
         // 99,000 rows of ten cells each make the 990,000 cells.
         std::string rows;
         for (int r = 1; r <= 99'000; ++r) {
           rows += "<row r=\"" + std::to_string(r) + "\">";
           for (int c = 0; c < 10; ++c) rows += "<c><v>1</v></c>";
           rows += "</row>";
         }
         return with_parts(good, {{"xl/worksheets/sheet1.xml", sheet_xml(rows)}});
       },
       {},
       true},
      {"markup nested 100,000 deep",
       [&] {
         // The nesting sits in extLst after sheetData, outside the cell data, and the case expects
         // a ReadError, not a LimitError.
         std::string deep;
         for (int i = 0; i < 100'000; ++i) deep += "<x>";
         for (int i = 0; i < 100'000; ++i) deep += "</x>";
         return with_parts(good, {{"xl/worksheets/sheet1.xml", sheet_xml("", "<extLst>" + deep + "</extLst>")}});
       },
       {},
       false},
      // The range of an array formula is walked cell by cell even on a sheet that is not read.
      {"an array formula over the whole of a second sheet",
       [&] {
         const std::string two = small_workbook(2);
         // A1:XFD1048576 covers every cell of a sheet, 16384 columns times 1048576 rows, over 17
         // billion cells to walk.
         return with_parts(two, {{"xl/worksheets/sheet2.xml",
                                  sheet_xml("<row r=\"1\"><c r=\"A1\"><f t=\"array\" ref=\"A1:XFD1048576\">1</f>"
                                            "<v>1</v></c></row>")}});
       },
       {},
       true},
      {"empty", [] { return std::string(); }, {}, false},
      {"garbage", [] { return std::string(5000, '\x17'); }, {}, false},
      {"zip that is no workbook",
       [&] {
         // Replacing workbook.xml with text that is not XML keeps a sound archive but breaks the
         // workbook inside it.
         return with_parts(small_workbook(), {{"xl/workbook.xml", "no xml"}});
       },
       {},
       false},
      {"empty texts beyond the unpacked size once marked", [&] { return empty_texts; }, just_enough, true},
      {"truncated", [&] { return good.substr(0, good.size() / 2); }, {}, false},
      {"damaged in the middle", [&] { return damaged; }, {}, false},
      {"shared texts that fail their checksum", [&] { return bad_checksum; }, {}, false},
      {"entity declared in the document",
       [&] {
         std::string xml = shared_strings;
         // Inserting with a length of zero at the position of <sst places the DOCTYPE just before
         // the root element.
         xml.replace(xml.find("<sst"), 0, "<!DOCTYPE sst [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>");
         return with_parts(good, {{"xl/sharedStrings.xml", xml}});
       },
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.bytes();
    // Every case must throw one of the two errors; reaching ADD_FAILURE means the file was read.
    // LimitError is caught first, which keeps the two apart even if one derives from the other.
    try {
      x::read_sheet(bytes, x::SheetChoice::first, c.limits);
      ADD_FAILURE() << "read";
    } catch (const x::LimitError& e) {
      EXPECT_TRUE(c.limit_error) << e.what();
    } catch (const x::ReadError& e) {
      EXPECT_FALSE(c.limit_error) << e.what();
      // rfind from position 0 matches only at the start, so this checks that the message begins
      // with the fixed prefix.
      EXPECT_EQ(std::string(e.what()).rfind("The file is not a readable XLSX workbook", 0), 0u) << e.what();
    }
  }
  // The same file within the limits.
  EXPECT_EQ(x::read_sheet(good, x::SheetChoice::first, limits(4, 1)).cell(1, 1).number(), 5.0);
}

TEST(XlsxReadGate, LetsAFewReadAndAFewWaitThenRefuses) {
  // Two reads may hold a turn at once and one more may wait; any further caller is refused with
  // ReadBusy.
  x::ReadGate gate(2, 1);
  // The turn is held in an optional so the test can give it back at a moment of its choosing with
  // reset().
  std::optional<x::ReadGate::Turn> first(gate.enter());
  const x::ReadGate::Turn second = gate.enter();
  std::atomic<bool> third_read = false;
  std::thread third([&] {
    const x::ReadGate::Turn turn = gate.enter();
    third_read = true;
  });
  while (gate.waiting() == 0) std::this_thread::yield();
  // With two turns held and one thread waiting, a fourth entry finds no room and throws instead of
  // blocking.
  EXPECT_THROW(gate.enter(), x::ReadBusy);
  EXPECT_FALSE(third_read);
  // Giving back a turn lets the waiting thread in; join returns once its own turn ends with its
  // lambda.
  first.reset();  // the waiting read goes on
  third.join();
  EXPECT_TRUE(third_read);
  EXPECT_EQ(gate.waiting(), 0u);
}

// The parser aborts the process where a part ends inside markup; such a file
// must be refused like any other unreadable one. Each part is cut where the
// workbook library wrote its first cell (or text, or sheet) and given an
// open ending.
TEST(XlsxReader, RefusesAPartThatEndsInsideMarkup) {
  const std::string good = small_workbook();
  struct Part {
    const char* name;
    const char* cut_before;
  };
  // Five parts, each cut just before markup the writer is known to emit, so what stays before the
  // cut is whole.
  const Part parts[] = {
      {"xl/worksheets/sheet1.xml", "<c r=\"B2\""},
      {"xl/sharedStrings.xml", "<si>"},
      {"xl/workbook.xml", "<sheet "},
      {"[Content_Types].xml", "<Override "},
      {"xl/_rels/workbook.xml.rels", "<Relationship "},
  };
  struct Ending {
    const char* name;
    const char* text;
  };
  // Each ending leaves the parser inside something unfinished: a comment, a CDATA section, an
  // instruction, a quoted value, a tag, an end tag or a DOCTYPE.
  const Ending endings[] = {
      {"comment", "<!-- a note <c r=\"A1\"/>"},
      {"CDATA section", "<![CDATA[ text <v>1</v>"},
      {"processing instruction", "<?note keep"},
      {"attribute value", "<c r=\"A1"},
      {"attribute value in single quotes", "<c r='A1"},
      {"tag", "<c r"},
      {"tag name", "<"},
      {"end tag", "</row"},
      {"comment's opening", "<!-"},
      {"declaration", "<!DOCTYPE x [<!ENTITY e \"v\">"},
  };
  for (const Part& p : parts)
    for (const Ending& e : endings) {
      SCOPED_TRACE(std::string(p.name) + ", " + e.name);
      const std::string xml = entry_text(good, p.name);
      ASSERT_NE(xml.find(p.cut_before), std::string::npos);
      // The part becomes everything before the marker followed by the ending, so nothing after it
      // closes what the ending opened.
      const std::string bytes = with_parts(good, {{p.name, xml.substr(0, xml.find(p.cut_before)) + e.text}});
      try {
        x::read_first_sheet(bytes);
        ADD_FAILURE() << "read";
      } catch (const x::ReadError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("The file is not a readable XLSX workbook: ", 0), 0u)
            << error.what();
      }
    }
  // A sheet part under a name of its own is checked as well.
  std::string rels = entry_text(good, "xl/_rels/workbook.xml.rels");
  const std::string target = "Target=\"worksheets/sheet1.xml\"";
  ASSERT_NE(rels.find(target), std::string::npos);
  // Pointing the relationship at sheet1.dat makes the reader load the sheet by that target rather
  // than by its usual name.
  rels.replace(rels.find(target), target.size(), "Target=\"worksheets/sheet1.dat\"");
  const std::string sheet = entry_text(good, "xl/worksheets/sheet1.xml");
  // The cut sheet is stored under the new name while sheet1.xml stays whole in the archive, so
  // only a check that follows the relationship finds the cut.
  EXPECT_THROW(x::read_first_sheet(with_parts(
                   good, {{"xl/_rels/workbook.xml.rels", rels},
                          {"xl/worksheets/sheet1.dat", sheet.substr(0, sheet.find("<c r=\"B2\"")) + "<![CDATA["}})),
               x::ReadError);
}

// Closed comments, CDATA sections, instructions and quoted '>' and '<' are
// markup the check must let through.
TEST(XlsxReader, ReadsPartsWithCommentsAndCData) {
  const std::string good = small_workbook();
  std::string texts = entry_text(good, "xl/sharedStrings.xml");
  std::string sheet = entry_text(good, "xl/worksheets/sheet1.xml");
  std::string book = entry_text(good, "xl/workbook.xml");
  ASSERT_NE(texts.find("<t>A-1</t>"), std::string::npos);
  // Replaces the 10 characters of <t>A-1</t>: the comment holds a tag and stray quotes, and the
  // CDATA ends in ]]]]>, which leaves two literal closing brackets in the text.
  texts.replace(texts.find("<t>A-1</t>"), 10, "<!-- <t>no</t> \" ' --><t><![CDATA[A<&>-1]]]]></t><!---->");
  // A comment holding <? and an instruction whose value holds <!-- must not be taken as opening
  // either construct.
  texts.replace(texts.find("<sst"), 0, "<!-- <?p --><?p a=\"<!--\"?>");
  sheet.replace(sheet.find("<sheetData>"), 0, "<!-- '<' -->");
  // The instruction's single-quoted value holds a whole tag for Z9, which must not become a cell;
  // row_count staying 2 shows it did not.
  sheet.replace(sheet.find("<c r=\"B2\""), 0, "<?keep a='<c r=\"Z9\">'?>");
  // A CDATA section in the workbook part holding <!-- must not start a comment.
  book.replace(book.find("<sheets>"), 0, "<![CDATA[ <!-- ]]>");
  const x::Sheet read = x::read_first_sheet(with_parts(
      good, {{"xl/sharedStrings.xml", texts}, {"xl/worksheets/sheet1.xml", sheet}, {"xl/workbook.xml", book}}));
  EXPECT_EQ(read.cell(0, 0).text(), "Code");
  EXPECT_EQ(read.cell(1, 0).text(), "A<&>-1]]");
  EXPECT_EQ(read.cell(1, 1).number(), 5.0);
  EXPECT_EQ(read.row_count(), 2u);
}

// The parser reads an empty shared text as the text before it; each must read
// as an empty cell and leave the others in place.
TEST(XlsxReader, EmptySharedTextsReadAsEmptyCells) {
  const std::string a = "<si><t>A</t></si>", b = "<si><t>B</t></si>", empty = "<si><t/></si>";
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::vector<std::string> texts;
    std::string prefix;
  };
  // texts gives what each row must read; the items and texts differ only where an item is empty or
  // split into runs.
  const std::vector<Case> cases = {
      {"<t/>", {a, empty, b}, {"A", "", "B"}},
      {"<t></t>", {a, "<si><t></t></si>", b}, {"A", "", "B"}},
      {"preserved space", {a, "<si><t xml:space=\"preserve\"></t></si>", b}, {"A", "", "B"}},
      {"only a comment", {a, "<si><t><!-- none --></t></si>", b}, {"A", "", "B"}},
      {"no <t>", {a, "<si></si>", "<si/>", b}, {"A", "", "", "B"}},
      {"rich text, every run empty",
       {a, "<si><r><rPr><b/></rPr><t></t></r><r><t xml:space=\"preserve\"/></r></si>", b},
       {"A", "", "B"}},
      {"rich text, one run empty", {a, "<si><r><t/></r><r><t>X</t></r><r><t></t></r></si>", b}, {"A", "X", "B"}},
      {"first, twice running, last", {empty, a, empty, empty, b, empty}, {"", "A", "", "", "B", ""}},
      {"indented", {a, "<si>\n  <t/>\n</si>\n", b}, {"A", "", "B"}},
      {"prefixed names",
       {"<x:si><x:t>A</x:t></x:si>", "<x:si><x:t/></x:si>", "<x:si/>", "<x:si><x:t>B</x:t></x:si>"},
       {"A", "", "", "B"},
       "x:"},
      {"blanks are text", {a, "<si><t xml:space=\"preserve\"> </t></si>", b}, {"A", " ", "B"}},
      // The marks must not take away private-use characters the file holds.
      {"private-use characters",
       {"<si><t>\xEE\x80\x80</t></si>", "<si><t>&#xE001;</t></si>", "<si><t>&#57346;x</t></si>", empty, a},
       {"\uE000", "\uE001", "\uE002x", "", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const x::Sheet sheet = x::read_first_sheet(with_shared_texts(c.items, c.prefix));
    // A final empty item gives its row no content, so the sheet ends a row sooner: six items
    // ending in an empty one give five rows.
    ASSERT_EQ(sheet.row_count(), c.texts.size() - (c.texts.back().empty() ? 1 : 0));
    for (std::size_t r = 0; r < c.texts.size(); ++r) {
      EXPECT_EQ(sheet.cell(r, 0).text(), c.texts[r]) << r;
      // Each empty text must read as an empty cell, and each other text must stay at its own
      // index.
      EXPECT_EQ(sheet.cell(r, 0).empty(), c.texts[r].empty()) << r;
    }
  }
}

// The parser finds the shared texts by the workbook's relationships, whatever
// the part is called; so must the marking.
TEST(XlsxReader, EmptySharedTextsInAPartOfAnotherName) {
  const std::string marked = with_shared_texts({"<si><t>A</t></si>", "<si><t/></si>", "<si><t>B</t></si>"});
  std::string rels = entry_text(marked, "xl/_rels/workbook.xml.rels");
  std::string types = entry_text(marked, "[Content_Types].xml");
  const std::string target = "Target=\"sharedStrings.xml\"", type_name = "/xl/sharedStrings.xml";
  ASSERT_NE(rels.find(target), std::string::npos);
  ASSERT_NE(types.find(type_name), std::string::npos);
  // texts/../texts.xml resolves, from the workbook's folder, to xl/texts.xml, so the reader must
  // normalise the target before looking it up.
  rels.replace(rels.find(target), target.size(), "Target=\"texts/../texts.xml\"");
  types.replace(types.find(type_name), type_name.size(), "/xl/texts.xml");
  // The real texts move to xl/texts.xml while an empty <sst/> stays under the usual name, so
  // reading by name instead of by relationship would find no texts.
  const std::string bytes = with_parts(marked, {{"xl/texts.xml", entry_text(marked, "xl/sharedStrings.xml")},
                                                {"xl/sharedStrings.xml", "<sst/>"},
                                                {"xl/_rels/workbook.xml.rels", rels},
                                                {"[Content_Types].xml", types}});
  const x::Sheet sheet = x::read_first_sheet(bytes);
  EXPECT_EQ(sheet.cell(0, 0).text(), "A");
  EXPECT_TRUE(sheet.cell(1, 0).empty());
  EXPECT_EQ(sheet.cell(2, 0).text(), "B");
}

TEST(XlsxReader, FetchesNoExternalEntity) {
  const std::string good = small_workbook();
  std::string xml = entry_text(good, "xl/sharedStrings.xml");
  // The DOCTYPE names an external file, and the cell's text becomes the reference &e;, which the
  // document itself never declares.
  xml.replace(xml.find("<sst"), 0, "<!DOCTYPE sst SYSTEM \"file:///etc/passwd\">");
  xml.replace(xml.find("A-1"), 3, "&e;");
  const x::Sheet sheet = x::read_first_sheet(with_parts(good, {{"xl/sharedStrings.xml", xml}}));
  EXPECT_EQ(sheet.cell(0, 0).text(), "Code");
  // Only checks that nothing from that file appears; the cell may read as anything else.
  EXPECT_EQ(sheet.cell(1, 0).text().find("root:"), std::string::npos);
}

// A selection of several blocks saved with the sheet, which the parser's own
// address resolver refuses.
TEST(XlsxReader, ReadsASheetSavedWithSeveralBlocksSelected) {
  const std::string good = small_workbook();
  std::string xml = entry_text(good, "xl/worksheets/sheet1.xml");
  const std::string view = "workbookViewId=\"0\"/>";
  ASSERT_NE(xml.find(view), std::string::npos);
  // The self-closing sheetView is reopened to hold a selection whose sqref lists two blocks
  // separated by a space, then closed.
  xml.replace(xml.find(view), view.size(),
              "workbookViewId=\"0\"><selection activeCell=\"C3\" sqref=\"A1:B2 C3\"/></sheetView>");
  EXPECT_EQ(x::read_first_sheet(with_parts(good, {{"xl/worksheets/sheet1.xml", xml}})).cell(1, 0).text(), "A-1");
}

// Generating libraries write texts inline in the sheet, and some name their
// parts by absolute paths; both must read as a spreadsheet program's file does.
TEST(XlsxReader, ReadsInlineTextsAndAbsoluteTargets) {
  const std::string good = small_workbook();
  const std::string ns = "=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  // Builds a one-row sheet of the given cells; with a prefix every element name carries it and the
  // namespace is bound to that prefix.
  const auto sheet_of = [&](const std::string& cells, const std::string& prefix = "") {
    const std::string p = prefix.empty() ? "" : prefix + ":";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + p + "worksheet xmlns" +
           (prefix.empty() ? "" : ":" + prefix) + ns + "><" + p + "sheetData><" + p + "row r=\"1\">" + cells + "</" +
           p + "row></" + p + "sheetData></" + p + "worksheet>";
  };
  std::string rels = entry_text(good, "xl/_rels/workbook.xml.rels");
  std::string root_rels = entry_text(good, "_rels/.rels");
  // Rewrites every Target=" in the text; the search goes on after the inserted text, so the
  // replacement's own Target=" is not matched again.
  const auto absolute = [](std::string xml, const std::string& from, const std::string& to) {
    for (std::size_t at = xml.find(from); at != std::string::npos; at = xml.find(from, at + to.size()))
      xml.replace(at, from.size(), to);
    return xml;
  };
  // Workbook targets become /xl/... and root targets /..., both absolute from the package root,
  // and both must resolve to the same entries as before.
  const std::string absolute_rels = absolute(rels, "Target=\"", "Target=\"/xl/");
  const std::string absolute_root = absolute(root_rels, "Target=\"", "Target=\"/");
  ASSERT_NE(absolute_rels, rels);

  struct Case {
    const char* name;
    std::map<std::string, std::string> parts;
    std::vector<std::string> texts;  // row 1, from column A
  };
  // In the rich case the phonetic run under rPh is left out, the blanks kept by xml:space stay,
  // and character references decode to their characters; in the last case the shared-texts
  // relationship points at a part that does not exist.
  const std::vector<Case> cases = {
      {"inline text", {{"xl/worksheets/sheet1.xml", sheet_of("<c r=\"A1\" t=\"inlineStr\"><is><t>Code</t></is></c>")}},
       {"Code"}},
      {"rich runs, entities and blanks",
       {{"xl/worksheets/sheet1.xml",
         sheet_of("<c r=\"A1\" t=\"inlineStr\"><is><r><rPr><b/></rPr><t>Co</t></r><r><t xml:space=\"preserve\">de "
                  "&amp; </t></r><rPh><t>x</t></rPh></is></c>"
                  "<c r=\"B1\" s=\"0\" t=\"inlineStr\"><is><t>&#1588;&#1575;&#1610;</t></is></c>")}},
       {"Code & ", "شاي"}},
      {"empty inline texts are empty cells",
       {{"xl/worksheets/sheet1.xml",
         sheet_of("<c r=\"A1\" t=\"inlineStr\"><is><t/></is></c><c r=\"B1\" t=\"inlineStr\"><is></is></c>"
                  "<c r=\"C1\" t=\"inlineStr\"><is><t>C</t></is></c>")}},
       {"", "", "C"}},
      {"inline beside shared",
       {{"xl/worksheets/sheet1.xml",
         sheet_of("<c r=\"A1\" t=\"s\"><v>1</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>Inline</t></is></c>"
                  "<c r=\"C1\" t=\"s\"><v>0</v></c>")}},
       {"Name", "Inline", "Code"}},
      {"prefixed names",
       {{"xl/worksheets/sheet1.xml",
         sheet_of("<x:c r=\"A1\" t=\"inlineStr\"><x:is><x:r><x:t>Pre</x:t></x:r><x:r><x:t>fixed</x:t></x:r></x:is></x:c>",
                  "x")}},
       {"Prefixed"}},
      {"absolute targets", {{"xl/_rels/workbook.xml.rels", absolute_rels}, {"_rels/.rels", absolute_root}},
       {"Code", "Name"}},
      {"absolute targets and inline texts without shared texts",
       {{"xl/_rels/workbook.xml.rels", absolute(absolute_rels, "/xl/sharedStrings.xml", "/xl/none.xml")},
        {"xl/worksheets/sheet1.xml",
         sheet_of("<c r=\"A1\" t=\"inlineStr\"><is><t>Only</t></is></c><c r=\"B1\"><v>7</v></c>")}},
       {"Only", "7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the mixed case shared indexes 0 and 1 are Code and Name, the first texts small_workbook
    // wrote.
    const x::Sheet sheet = x::read_first_sheet(with_parts(good, c.parts));
    for (std::size_t col = 0; col < c.texts.size(); ++col) {
      EXPECT_EQ(sheet.cell(0, col).text(), c.texts[col]) << col;
      EXPECT_EQ(sheet.cell(0, col).empty(), c.texts[col].empty()) << col;
    }
  }
}

// The usual Python spreadsheet library writes both: inline texts, absolute
// targets, no shared texts at all.
TEST(XlsxReader, ReadsAWorkbookWrittenByPython) {
  const std::string dir = fs::temp_directory_path() / ("xlsx-py-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string script = (fs::path(POS_SOURCE_DIR) / "tests/lib/openpyxl_books.py").string();
  // The script's exit status must be zero; the paths are single-quoted for the shell.
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' sample '" + dir + "/sample.xlsx'").c_str()), 0);
  const x::Table table(x::read_first_sheet(read_file(dir + "/sample.xlsx")));
  // The folder is removed right after reading, before the checks, so a failing expectation leaves
  // nothing behind.
  fs::remove_all(dir);
  EXPECT_EQ(table.headers(), (std::vector<std::string>{"Code", "Name", "Price", "Notes"}));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0]["Code"].text(), "007");
  EXPECT_EQ(table[0]["Name"].text(), "شاي بالنعناع");
  EXPECT_EQ(table[0]["Price"].number(), 12.5);
  EXPECT_TRUE(table[0]["Notes"].empty());
  EXPECT_EQ(table[1]["Code"].kind(), x::CellKind::number);
  EXPECT_EQ(table[1]["Code"].text(), "1001");
  // A line break inside a cell's text survives the round trip.
  EXPECT_EQ(table[1]["Notes"].text(), "Line one\nLine two");
}

TEST(XlsxReader, ReadsAWorkbookSavedByLibreOffice) {
  // A workbook kept in the source tree, saved by another spreadsheet program.
  const fs::path file = fs::path(POS_SOURCE_DIR) / "tests/data/xlsx/libreoffice_sample.xlsx";
  const x::Table table(x::read_first_sheet(read_file(file)));
  EXPECT_EQ(table.headers(), (std::vector<std::string>{"Code", "Name", "Price", "Quantity", "Notes"}));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0]["Code"].kind(), x::CellKind::text);
  EXPECT_EQ(table[0]["Code"].text(), "007");
  EXPECT_EQ(table[0]["Name"].text(), "شاي بالنعناع");
  EXPECT_EQ(table[0]["Price"].number(), 12.5);
  EXPECT_EQ(table[0]["Quantity"].text(), "3");
  EXPECT_TRUE(table[0]["Notes"].empty());
  EXPECT_EQ(table[1]["Code"].text(), "1001");
  EXPECT_EQ(table[1]["Name"].kind(), x::CellKind::number);
  EXPECT_EQ(table[1]["Name"].text(), "2024");
  // nullopt here means the cell is empty, since text that is not a number makes number() throw
  // instead.
  EXPECT_EQ(table[1]["Quantity"].number(), std::nullopt);
  EXPECT_EQ(table[2]["Code"].text(), "0042");
  EXPECT_EQ(table[2]["Notes"].text(), "مع الهيل");
}

TEST(XlsxNumbers, DecimalTextInAnyScript) {
  // Accepted are surrounding blanks including the no-break space and a tab, signs, Arabic-Indic,
  // Persian and fullwidth digits, exponents, a missing digit on one side of the point, and
  // underflow to 0.
  const std::vector<std::pair<std::string, double>> numbers = {
      {"12.5", 12.5},   {" 007 ", 7},  {"-3", -3},   {"+4", 4},        {"٣.٥", 3.5},
      {"۱۲", 12},       {"1e3", 1000}, {".5", 0.5},  {"5.", 5},        {"\u00a0 2\t", 2},
      {"-0.000", -0.0}, {"1e-400", 0}, {"１２", 12}, {"0012.50", 12.5}};
  for (const auto& [text, value] : numbers) EXPECT_EQ(x::parse_decimal(text), value) << text;
  // Refused are comma and Arabic decimal separators, nan and inf, overflow, inner blanks, doubled
  // signs, incomplete exponents, a lone point and hexadecimal.
  for (const char* text : {"", " ", "abc", "1,5", "٣٫٥", "nan", "inf", "1e400", "12 5", "--1", "1e", "e5", ".", "0x10"})
    EXPECT_EQ(x::parse_decimal(text), std::nullopt) << text;
}

TEST(XlsxNumbers, TextOfANumber) {
  // The 15-digit integer prints in full while 1e20 uses exponent form, and negative zero loses its
  // sign.
  const std::vector<std::pair<double, std::string>> cases = {{1001, "1001"},
                                                             {12.5, "12.5"},
                                                             {-7, "-7"},
                                                             {-0.0, "0"},
                                                             {0.1, "0.1"},
                                                             {1e20, "1e+20"},
                                                             {123456789012345, "123456789012345"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(x::number_text(value), text) << value;
}

TEST(XlsxCell, NumberOfEachKind) {
  // number() is nullopt for an empty cell, an empty text and a formula without a cached value,
  // parses text around blanks, and throws NotANumber for text that is not a number.
  EXPECT_EQ(x::Cell().number(), std::nullopt);
  EXPECT_EQ(x::Cell::text("").number(), std::nullopt);
  EXPECT_EQ(x::Cell::text(" 2.5 ").number(), 2.5);
  EXPECT_EQ(x::Cell::boolean(true).number(), 1.0);
  EXPECT_EQ(x::Cell::formula("=A1", x::Cell()).number(), std::nullopt);
  EXPECT_EQ(x::Cell::formula("=A1", x::Cell::text("8")).number(), 8.0);
  try {
    x::Cell::text("abc").number();
    ADD_FAILURE() << "no throw";
  } catch (const x::NotANumber& e) {
    EXPECT_STREQ(e.what(), "not a number: 'abc'");
  }
}

// An export's sheet written row by row must read back as the same sheet: texts kept
// in their cells rather than shared, over many rows, with the texts that need care.
TEST(XlsxWriter, OneRowAtATimeGivesTheSameSheet) {
  // Texts that need care: Arabic, outer spaces, markup characters, a control character, a newline
  // and tab, a formula-like string and leading zeros.
  const std::vector<std::string> texts = {"Tea", "شاي بالنعناع", " leading and trailing ", "a & <b> \"q\"",
                                          std::string("bell\x07in"), "two\nlines\tand tab", "=SUM(A1)", "007"};
  struct Written {
    std::string bytes, sheet_xml, styles_xml;
  };
  // Builds the same sheet under the given Keep mode and returns the archive with its sheet and
  // style parts for comparison.
  auto write = [&](x::Keep keep) {
    x::Workbook book(keep);
    auto& sheet = book.add_sheet("Sales Report");
    const auto bold = book.format(x::Style().bold().fill(x::Pattern::solid, 0xE2EFDA, 0xE2EFDA));
    const auto edge = book.format(x::Style().border_bottom(x::BorderStyle::medium));
    for (std::size_t row = 0; row < 6000; ++row) {
      // Row indexes 3, 10, 17 and so on are skipped.
      if (row % 7 == 3) continue;  // gaps, as between an export's blocks
      // Columns out of order within the row.
      sheet.write_number(row, 2, static_cast<double>(row) * 0.25, row % 5 ? x::Format{} : bold);
      sheet.write_text(row, 0, texts[row % texts.size()], row % 3 ? x::Format{} : bold);
      sheet.write_text(row, 1, "R" + std::to_string(row));
      sheet.write_text(row, 3, "", edge);  // a styled empty text
      if (row % 11 == 0) sheet.write_blank(row, 4, edge);
    }
    sheet.set_column_width(0, 24);
    sheet.set_column_width(1, 9);
    Written w;
    w.bytes = book.finish();
    w.sheet_xml = entry_text(w.bytes, "xl/worksheets/sheet1.xml");
    w.styles_xml = entry_text(w.bytes, "xl/styles.xml");
    return w;
  };
  const Written all = write(x::Keep::all_cells);
  const Written one = write(x::Keep::one_row);
  // In one_row mode no cell carries the t="s" shared reference; texts go inline in the cell
  // instead.
  EXPECT_EQ(one.sheet_xml.find("t=\"s\""), std::string::npos) << "texts are kept in their cells";
  EXPECT_NE(one.sheet_xml.find("t=\"inlineStr\""), std::string::npos);

  const x::Sheet expected = x::read_first_sheet(all.bytes);
  const x::Sheet got = x::read_first_sheet(one.bytes);
  EXPECT_EQ(got.name(), "Sales Report");
  ASSERT_EQ(got.row_count(), expected.row_count());
  ASSERT_EQ(got.column_count(), expected.column_count());
  // Cells are compared across the whole grid, gaps included; ASSERT stops at the first mismatch
  // rather than flooding the output.
  for (std::size_t row = 0; row < expected.row_count(); ++row)
    for (std::size_t col = 0; col < expected.column_count(); ++col)
      ASSERT_EQ(got.cell(row, col), expected.cell(row, col)) << "row " << row << ", column " << col;
  EXPECT_EQ(got.cell(2, 0).text(), " leading and trailing ");
  // A control character is escaped in the cell as in the shared texts.
  EXPECT_NE(one.sheet_xml.find("<t>bell_x0007_in</t>"), std::string::npos);
  EXPECT_EQ(got.cell(5999, 1).text(), "R5999");

  // Every cell in the same place with the same style, the same styles and widths.
  auto placed = [](const std::string& xml) {
    std::vector<std::string> refs;
    for (std::size_t at = xml.find("<c r=\""); at != std::string::npos; at = xml.find("<c r=\"", at + 1)) {
      const std::size_t end = xml.find('>', at);
      const std::string tag = xml.substr(at, end - at);
      const std::size_t s = tag.find(" s=\"");
      const std::string style = s == std::string::npos ? "" : tag.substr(s, tag.find('"', s + 4) - s);
      refs.push_back(tag.substr(6, tag.find('"', 6) - 6) + style);
    }
    return refs;
  };
  EXPECT_EQ(placed(one.sheet_xml), placed(all.sheet_xml));
  // The style parts must match byte for byte.
  EXPECT_EQ(one.styles_xml, all.styles_xml);
  EXPECT_EQ(x::zip::read_directory(one.bytes).size(), x::zip::read_directory(all.bytes).size() - 1)
      << "all but the shared texts";
  auto cols = [](const std::string& xml) {
    // Takes the text from <cols> up to just before </cols>, so both modes must write the same
    // column elements.
    return xml.substr(xml.find("<cols>"), xml.find("</cols>") - xml.find("<cols>"));
  };
  EXPECT_EQ(cols(one.sheet_xml), cols(all.sheet_xml));
  EXPECT_NE(cols(one.sheet_xml).find("width=\"24\""), std::string::npos);
}

TEST(XlsxWriter, OneRowAtATimeRefusesWhatItCannotKeep) {
  x::Workbook book(x::Keep::one_row);
  auto& sheet = book.add_sheet("S");
  sheet.write_text(0, 0, "header");
  // Skipping row index 1 is allowed; writing row 2 makes it the current row.
  sheet.write_text(2, 1, "row 3");
  sheet.write_text(2, 0, "row 3, first column");  // the current row takes any column
  // Once row 2 is current, writes to any earlier row throw.
  EXPECT_THROW(sheet.write_text(1, 0, "above"), x::WriteError);
  EXPECT_THROW(sheet.write_number(0, 3, 1), x::WriteError);
  // A merge is refused in this mode even on a row later than the current one.
  EXPECT_THROW(sheet.merge_range(x::Range::parse("A4:C4"), "merged"), x::WriteError);
  const x::Sheet read = x::read_first_sheet(book.finish());
  EXPECT_EQ(read.cell(0, 0).text(), "header");
  EXPECT_EQ(read.cell(2, 0).text(), "row 3, first column");
  EXPECT_EQ(read.cell(2, 1).text(), "row 3");
  // The refused write to row index 1 left nothing behind.
  EXPECT_TRUE(read.cell(1, 0).empty());
}

TEST(XlsxZip, ReplacesTheHeadOfAnEntryAndPassesTheRestThrough) {
  // The rest is large enough to come in many pieces, and the marker straddles the first piece's end.
  std::string rest = "<sheetData>";
  for (int i = 0; rest.size() < (3u << 20); ++i) rest += "<row r=\"" + std::to_string(i) + "\"/>";
  // The marker then begins four bytes before the 256 KiB mark and ends six bytes past it.
  const std::string long_head(256 * 1024 - 4, 'h');
  struct Case {
    // The head is everything before the first marker, or the whole content when there is none; the
    // callback replaces it and what follows is passed through unchanged.
    std::string content, marker, expected;
  } cases[] = {
      {"<cols/>" + rest, "<sheetData", "<cols width=\"1\"/>" + rest},
      {long_head + rest, "<sheetData", "<cols width=\"1\"/>" + rest},
      {"no marker at all", "<sheetData", "<cols width=\"1\"/>"},
      {rest, "<sheetData", "<cols width=\"1\"/>" + rest},
  };
  for (const Case& c : cases) {
    const std::string book = with_parts(small_workbook(), {{"xl/part.xml", c.content}});
    std::size_t seen = 0;
    const auto out = x::zip::replace_head(book, "xl/part.xml", c.marker, [&](std::string& head) {
      seen = head.size();
      head = "<cols width=\"1\"/>";
      return true;
    });
    // The head's size is the content's length minus what survives after the 17-character
    // replacement; with no marker the expected text is just those 17 characters, so seen is the
    // whole 16-byte content.
    EXPECT_EQ(seen, c.content.size() - (c.expected.size() - 17)) << c.content.substr(0, 20);
    ASSERT_TRUE(out);
    EXPECT_TRUE(entry_text(*out, "xl/part.xml") == c.expected) << c.content.substr(0, 20);
    EXPECT_EQ(x::read_first_sheet(*out).cell(1, 0).text(), "A-1");  // the other entries as they were
    // Nothing changed: no copy.
    EXPECT_FALSE(x::zip::replace_head(book, "xl/part.xml", c.marker, [](std::string&) { return false; }));
  }
  // An entry missing from the archive throws FormatError rather than returning nullopt.
  EXPECT_THROW(x::zip::replace_head(small_workbook(), "xl/none.xml", "<", [](std::string&) { return true; }),
               x::zip::FormatError);
}

// A width is stored as asked, whether the library writes it so by itself or it is set afterwards.
TEST(XlsxWriter, ColumnWidthsAreStoredAsAsked) {
  // Widths from half a character up to 255, whole and fractional, checked under both Keep modes.
  const std::vector<double> widths = {0.5, 1, 1.5, 2, 3, 8.43, 9, 10.5, 12, 22, 100, 254, 255};
  for (const x::Keep keep : {x::Keep::all_cells, x::Keep::one_row}) {
    x::Workbook book(keep);
    auto& sheet = book.add_sheet("S");
    sheet.write_text(0, 0, "x");
    for (std::size_t i = 0; i < widths.size(); ++i) sheet.set_column_width(i, widths[i]);
    const std::string xml = entry_text(book.finish(), "xl/worksheets/sheet1.xml");
    std::vector<double> stored;
    for (std::size_t at = xml.find("<col "); at != std::string::npos; at = xml.find("<col ", at + 1))
      stored.push_back(std::stod(xml.substr(xml.find(" width=\"", at) + 8)));
    // The widths must come back in the order set, one col element for each column.
    EXPECT_EQ(stored, widths);
  }
}
