/*
 * Checks how the catalogue sheet helpers read spreadsheet cells and build the import templates. A
 * Table built from an x::Sheet indexes the data rows below the header by column name. The sheets
 * helpers read those rows with bounds set by the figure kind and give error messages that start
 * with the header. Each template is generated as workbook bytes and read back through the xlsx
 * reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalogue/ingredient_sheets.hpp"
#include "catalogue/preparation_sheets.hpp"
#include "catalogue/product_sheets.hpp"
#include "catalogue/sheets.hpp"
#include "platform/util/number_text.hpp"
#include "platform/xlsx/reader.hpp"

namespace {

namespace catalogue = pos::catalogue;
namespace sheets = pos::catalogue::sheets;
namespace x = pos::xlsx;

TEST(CatalogueSheets, ProductTypeAndTaxCells) {
  // Product types match regardless of letter case, with outer spaces, tabs and no-break spaces
  // trimmed, but inner spacing must match exactly.
  const std::pair<const char*, std::optional<std::string>> types[] = {
      {"Simple Product", "each"},      {"Composite Product", "kit"},  {" \tcomposite PRODUCT\u00a0", "kit"},
      {"SIMPLE PRODUCT", "each"},      {"", std::nullopt},            {"Simple  Product", std::nullopt},
      {"kit", std::nullopt},           {"Composite", std::nullopt},
  };
  for (const auto& [text, expected] : types) EXPECT_EQ(catalogue::product_type_of(text), expected) << text;

  // Only "yes" in any letter case counts, with no trimming: "yes " is false.
  const std::pair<const char*, bool> taxes[] = {
      {"yes", true}, {"YES", true}, {"yEs", true}, {"yes ", false}, {" yes", false},
      {"Tax included", false}, {"", false}, {"TRUE", false}, {"1", false},
  };
  for (const auto& [text, expected] : taxes) EXPECT_EQ(catalogue::has_tax_of(text), expected) << text;
}

TEST(CatalogueSheets, PreparationMinutesAreCutTowardZeroAndMustFitTheColumn) {
  // Numbers are cut toward zero, 12.9 to 12 and -0.5 to 0. Text is trimmed and may use another
  // script's digits, and a formula cell gives its cached value. The int32 ends still pass after
  // cutting, so 2147483647.9 is taken.
  const std::pair<x::Cell, long long> accepted[] = {
      {x::Cell::number(12.9), 12},         {x::Cell::number(-0.5), 0},        {x::Cell::number(0), 0},
      {x::Cell::text(" 7 "), 7},           {x::Cell::text("٣٠"), 30},          {x::Cell::number(2147483647.9), 2147483647},
      {x::Cell::number(-2147483648.0), -2147483648LL},
      {x::Cell::formula("=A1*2", x::Cell::number(10)), 10},
  };
  for (const auto& [cell, minutes] : accepted) EXPECT_EQ(catalogue::prep_minutes(cell), minutes) << cell.text();

  // Empty, non-numeric or NaN cells throw invalid_argument, while numbers outside the int32 range
  // throw the separate TimeOutOfRange.
  for (const x::Cell& cell : {x::Cell(), x::Cell::text(""), x::Cell::text("soon"), x::Cell::text("1,5"),
                              x::Cell::number(std::nan(""))})
    EXPECT_THROW(catalogue::prep_minutes(cell), std::invalid_argument) << cell.text();
  for (double out : {2147483648.0, -2147483649.0, 1e300, std::numeric_limits<double>::infinity()})
    EXPECT_THROW(catalogue::prep_minutes(x::Cell::number(out)), catalogue::TimeOutOfRange) << out;
}

TEST(CatalogueSheets, ListSourceEndsAtTheColumnOfTheLastName) {
  // The second argument counts names laid from column B of the given row, so the range ends at the
  // column numbered count plus one. Three names end at D, 25 at Z, 26 at AA, and 0 lands back on
  // A.
  EXPECT_EQ(sheets::list_source(1, 0), "=_ValidationData!$B$1:$A$1");  // back onto the label
  EXPECT_EQ(sheets::list_source(2, 3), "=_ValidationData!$B$2:$D$2");
  EXPECT_EQ(sheets::list_source(3, 25), "=_ValidationData!$B$3:$Z$3");
  EXPECT_EQ(sheets::list_source(1, 26), "=_ValidationData!$B$1:$AA$1");
}

TEST(CatalogueSheets, HeaderNamesAndKitTypes) {
  EXPECT_EQ(sheets::without_trailing_star("Supplier*"), "Supplier");
  EXPECT_EQ(sheets::without_trailing_star("Notes"), "Notes");
  EXPECT_EQ(sheets::without_trailing_star("Code**"), "Code*");  // one star only
  EXPECT_EQ(sheets::without_trailing_star("*"), "");

  // As the database compares product types: letter case and trailing blanks aside.
  for (const char* type : {"kit", "Kit", "KIT", "kit  "}) EXPECT_TRUE(sheets::kit_type(type)) << type;
  // Trailing spaces are ignored, but a trailing tab or any leading blank is not, and an absent
  // type is never a kit.
  for (const char* type : {"each", " kit", "kit\t", "kits", ""}) EXPECT_FALSE(sheets::kit_type(type)) << type;
  EXPECT_FALSE(sheets::kit_type(std::nullopt));
}

TEST(CatalogueSheets, CellsOfADataRow) {
  // The header is sheet row 0, so table[i] is sheet row i+1; each data row holds one Price cell of
  // a different sort.
  const x::Table table(x::Sheet("S", {
                                         {0, 0, x::Cell::text("Price")},
                                         {1, 0, x::Cell::text("")},  // some programs store a cleared cell so
                                         {2, 0, x::Cell::text("abc")},
                                         {3, 0, x::Cell::number(std::nan(""))},
                                         {4, 0, x::Cell::text("٣.٥")},
                                         {5, 0, x::Cell::number(1001)},
                                         {6, 0, x::Cell::number(1e9 + 1)},
                                         {7, 0, x::Cell::number(2e6)},
                                     }));
  // The empty text cell counts as blank. optional_number gives none both for it and for a column
  // the table lacks.
  EXPECT_TRUE(sheets::blank(table[0]["Price"]));
  EXPECT_EQ(sheets::optional_number(table[0], "Price", pos::Figure::amount), std::nullopt);
  EXPECT_EQ(sheets::optional_number(table[0], "No such column", pos::Figure::amount), std::nullopt);
  try {
    sheets::required_number(table[0], "Price", pos::Figure::amount);
    ADD_FAILURE() << "an empty price was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Price: empty cell");
  }
  try {
    sheets::required_number(table[1], "Price", pos::Figure::amount);
    ADD_FAILURE() << "text was taken for a price";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Price: not a number: 'abc'");
  }
  EXPECT_THROW(sheets::required_number(table[2], "Price", pos::Figure::amount), std::invalid_argument);  // a stored NaN
  EXPECT_EQ(sheets::required_number(table[3], "Price", pos::Figure::amount), 3.5);
  EXPECT_EQ(sheets::required_text(table[4], "Price"), "1001");
  // Beyond the bounds of its kind: a price past 1e9, a quantity past 1e6.
  EXPECT_EQ(sheets::required_number(table[4], "Price", pos::Figure::amount), 1001);
  try {
    sheets::required_number(table[5], "Price", pos::Figure::amount);
    ADD_FAILURE() << "a price beyond the bounds was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Price: out of range");
  }
  // 2e6 is within the amount bound but past the quantity bound, so the same cell is taken or
  // refused according to its kind.
  EXPECT_EQ(sheets::optional_number(table[6], "Price", pos::Figure::amount), 2e6);
  EXPECT_THROW(sheets::optional_number(table[6], "Price", pos::Figure::quantity), std::invalid_argument);
  EXPECT_THROW(sheets::required_text(table[0], "Price"), std::invalid_argument);
}

// The templates open in the reader on their first sheet, with their header row.
TEST(CatalogueSheets, TemplatesOpenOnTheirHeaderRow) {
  struct Case {
    std::string bytes, sheet;
    std::vector<std::string> first_row;
  };
  // Each case gives a generated workbook, the sheet it must open on and its expected header row.
  // The preparation template also gets two kit rows whose values look like a formula and a
  // zero-padded number.
  const std::vector<Case> cases = {
      {catalogue::products_template({"Drinks"}, {"Main"}, {"Milk"}),
       "Products Template",
       {"Code", "Name", "Category", "Supplier", "Product Type", "Initial Stock", "Cost Price", "Selling Price",
        "Has Tax", "Ingredient 1", "Quantity 1", "Ingredient 2", "Quantity 2", "Ingredient 3", "Quantity 3",
        "Ingredient 4", "Quantity 4", "Ingredient 5", "Quantity 5"}},
      {catalogue::ingredients_template({"Main"}),
       "Ingredients Template",
       {"Code", "Name", "Unit", "Cost Price", "Initial Stock", "Supplier*"}},
      {catalogue::preparation_template({{"K-1", "=1+1"}, {"007", "Soup"}}),
       "Preparation Methods Template",
       {"Product Code*", "Product Name*", "Preparation Method*", "Preparation Time (Minutes)*", "Notes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheet);
    const x::Sheet active = x::read_active_sheet(c.bytes);
    EXPECT_EQ(active.name(), c.sheet);
    // The active sheet and the first sheet must agree, so a reader that picks either one lands on
    // the template.
    EXPECT_EQ(x::read_first_sheet(c.bytes).name(), c.sheet);
    const x::Table table(active);
    EXPECT_EQ(table.headers(), c.first_row);
  }
  // Kit rows are text cells, whatever they look like.
  const x::Table kits(x::read_first_sheet(cases[2].bytes));
  ASSERT_EQ(kits.size(), 2u);
  EXPECT_EQ(kits[0]["Product Name*"].kind(), x::CellKind::text);
  // "=1+1" is kept as its text and not evaluated, and "007" keeps its leading zeros.
  EXPECT_EQ(kits[0]["Product Name*"].text(), "=1+1");
  EXPECT_EQ(kits[1]["Product Code*"].kind(), x::CellKind::text);
  EXPECT_EQ(kits[1]["Product Code*"].text(), "007");
}

TEST(NumberText, OutOfRangeIsToldApartFromNoNumber) {
  // read_decimal keeps overflow apart from garbage: -1e400 sets out_of_range with no value, "abc"
  // sets neither, and 1e-400 is a plain 0.
  EXPECT_EQ(pos::read_decimal(" ٣.٥ ").value, 3.5);
  EXPECT_TRUE(pos::read_decimal("-1e400").out_of_range);
  EXPECT_FALSE(pos::read_decimal("-1e400").value.has_value());
  EXPECT_FALSE(pos::read_decimal("abc").out_of_range);
  EXPECT_EQ(pos::read_decimal("1e-400").value, 0.0);
  // ascii_number_text maps digits to ASCII and drops outer Unicode spaces, but any other symbol,
  // such as a currency sign, gives none.
  EXPECT_EQ(pos::ascii_number_text("\u00a0١٢٣ "), "123");
  EXPECT_EQ(pos::ascii_number_text("12€"), std::nullopt);
  EXPECT_EQ(pos::strip_unicode_spaces("\u3000شاي\t"), "شاي");
}

}  // namespace
