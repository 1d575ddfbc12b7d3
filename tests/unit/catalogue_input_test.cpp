/*
 * Checks how catalogue input text becomes numbers, pairs and steps, and how named rows are looked
 * up in the database. parse_number and parse_whole_number accept blanks and the digits of several
 * scripts, and throw ConversionError on anything else. parse_figure also rounds to the precision
 * its figure kind is stored with, then judges the rounded value. The CatalogueLookups fixture runs
 * the create-once and import lookups against a real session.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "catalogue/input.hpp"
#include "catalogue/preparation.hpp"
#include "db_test_support.hpp"
#include "model_seed.hpp"

namespace {

namespace catalogue = pos::catalogue;
using catalogue::ConversionError;

TEST(CatalogueInput, NumbersInAnyScriptWithBlanksSignAndLeadingZeros) {
  // Unicode spaces around the number are dropped as ASCII blanks are, and an exponent below the
  // smallest double gives 0 rather than a refusal.
  const std::pair<const char*, double> cases[] = {
      {"12", 12},     {" 12.5 ", 12.5}, {"+3", 3},        {"-0.5", -0.5},         {"007", 7}, {".5", 0.5}, {"5.", 5},
      {"1e3", 1000},  {"1E-2", 0.01},   {"\t42\r\n", 42}, {"\u00a042\u3000", 42},  // no-break and ideographic spaces
      {"٣.٥", 3.5},                                                                // Arabic-Indic digits
      {"۱۲", 12},                                                                  // Extended Arabic-Indic digits
      {"-٠٠١٠", -10}, {"１２", 12},                                                // full-width digits
      {"1e-400", 0},                                                               // too small rounds to zero
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_DOUBLE_EQ(catalogue::parse_number(text), expected) << text;
  }
}

TEST(CatalogueInput, TextThatIsNoNumberIsRefused) {
  // Overflow is refused where underflow is not: "1e400" throws while "1e-400" reads as 0. The
  // comma in "1,5" is no decimal mark, and every NaN and infinity spelling here is refused.
  const char* cases[] = {"",   " ", "abc", "1,5", "1.2.3", "nan",   "NaN", "inf",   "-inf", "Infinity", "1e",
                         "e3", "+", ".",   "1 2", "0x10",  "12abc", "--1", "1e400", "٣٫٥",  "\xff"};
  for (const char* text : cases) {
    EXPECT_THROW(catalogue::parse_number(text), ConversionError) << "'" << text << "'";
  }
}

// A figure is judged as it will be stored: a recipe line that keeps nothing
// on the stock's six decimals is a line of 0.
TEST(CatalogueInput, FiguresAreJudgedAsTheyWillBeStored) {
  using pos::Figure;
  using catalogue::FigureProblem;
  // Per-unit and stock figures round at six decimals, half away from zero: 0.0000005 becomes
  // 0.000001 and 2.00000049 becomes 2. Prices behave as if rounded at four decimals: -0.00004
  // becomes 0 and is taken, while -0.00005 becomes -0.0001 and is negative.
  const struct {
    const char* text;
    Figure kind;
    std::optional<FigureProblem> problem;
    double stored;
  } cases[] = {
      {"0.0000004", Figure::per_unit, FigureProblem::not_above_zero, 0},
      {"-0.0000004", Figure::per_unit, FigureProblem::not_above_zero, 0},
      {"0", Figure::per_unit, FigureProblem::not_above_zero, 0},
      {"0.0000005", Figure::per_unit, std::nullopt, 0.000001},
      {"0.0025", Figure::per_unit, std::nullopt, 0.0025},
      {"2.00000049", Figure::per_unit, std::nullopt, 2},
      {"-0.0000004", Figure::stock, std::nullopt, 0},
      {"-0.0000005", Figure::stock, FigureProblem::negative, 0},
      {"1.2345678", Figure::stock, std::nullopt, 1.234568},
      {"-0.00004", Figure::price, std::nullopt, 0},
      {"-0.00005", Figure::price, FigureProblem::negative, 0},
  };
  for (const auto& c : cases) {
    if (c.problem) {
      try {
        catalogue::parse_figure(c.text, c.kind);
        ADD_FAILURE() << c.text << " was taken";
      } catch (const ConversionError& e) {
        EXPECT_EQ(e.problem, *c.problem) << c.text;
      }
    } else {
      const double stored = catalogue::parse_figure(c.text, c.kind);
      EXPECT_EQ(stored, c.stored) << c.text;
      // A tiny negative stock that rounds to zero must come back as +0, not -0.
      EXPECT_FALSE(std::signbit(stored)) << c.text;
    }
  }
}

TEST(CatalogueInput, WholeNumbersRefuseFractionsAndOverflow) {
  EXPECT_EQ(catalogue::parse_whole_number("42"), 42);
  EXPECT_EQ(catalogue::parse_whole_number(" -7 "), -7);
  EXPECT_EQ(catalogue::parse_whole_number("+0012"), 12);
  EXPECT_EQ(catalogue::parse_whole_number("٤٢"), 42);
  EXPECT_EQ(catalogue::parse_whole_number("9223372036854775807"), std::numeric_limits<long long>::max());
  EXPECT_EQ(catalogue::parse_whole_number("-9223372036854775808"), std::numeric_limits<long long>::min());

  // 4.0 is refused though it is whole, because no decimal mark or exponent is read. One past
  // either end of the long long range is refused, and so is a blank between the sign and the
  // digits.
  const char* refused[] = {
      "",    "4.0", "4.5", "1e3", "abc", "9223372036854775808", "-9223372036854775809", "99999999999999999999",
      "nan", "- 4", "4 4"};
  for (const char* text : refused) {
    EXPECT_THROW(catalogue::parse_whole_number(text), ConversionError) << "'" << text << "'";
  }
  // try_parse_whole_number reports the same refusals as an empty optional instead of throwing.
  EXPECT_FALSE(catalogue::try_parse_whole_number("x1").has_value());

  // A 32-bit column's range: refused, never clamped or wrapped.
  const long long lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  // The optional bounds are inclusive: the int32 maximum itself is accepted, and one past either
  // end throws.
  EXPECT_EQ(catalogue::parse_whole_number("2147483647", lo, hi), hi);
  EXPECT_THROW(catalogue::parse_whole_number("2147483648", lo, hi), ConversionError);
  EXPECT_THROW(catalogue::parse_whole_number("-2147483649", lo, hi), ConversionError);
}

TEST(CatalogueInput, RepeatedFieldsPairByPositionSkippingEmptyMembers) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> ids, quantities;
    Pairs expected;
  };
  // Pairs are made by index up to the end of the shorter list. A pair is dropped when either
  // member is the empty string, so the second case keeps only index 0.
  const Case cases[] = {
      {{"1", "2", "3"}, {"0.5", "2"}, {{"1", "0.5"}, {"2", "2"}}},  // the shorter list ends the pairing
      {{"1", "", "3"}, {"1", "2", ""}, {{"1", "1"}}},               // an empty member drops its pair only
      {{"4"}, {"0"}, {{"4", "0"}}},                                 // "0" is text, not empty
      {{}, {"1"}, {}},
      {{" "}, {"1"}, {{" ", "1"}}},  // blanks are not empty: conversion decides
  };
  for (const auto& c : cases) EXPECT_EQ(catalogue::pair_fields(c.ids, c.quantities), c.expected);
}

TEST(CatalogueInput, PreparationStepsAreTrimmedNonBlankLines) {
  // Each line is trimmed of spaces, tabs and carriage returns, and lines left empty are dropped,
  // so input of blanks only gives no steps.
  EXPECT_EQ(catalogue::preparation_steps("  Boil water\r\n\r\n\tAdd tea \r\n   \nServe"),
            (std::vector<std::string>{"Boil water", "Add tea", "Serve"}));
  EXPECT_TRUE(catalogue::preparation_steps(" \n\r\n\t").empty());
}

class CatalogueLookups : public pos::testing::ModelDbTest {};

TEST_F(CatalogueLookups, NamedRowsAreFoundOrCreatedOnce) {
  pos::db::Session s(pool());
  auto first = catalogue::category_named_or_create(s, "Ingredients", "Raw materials and ingredients");
  // A second call with the same name returns the existing row with created false, and the new
  // description is ignored.
  auto again = catalogue::category_named_or_create(s, "Ingredients", "another description");
  EXPECT_TRUE(first.created);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.row.id, first.row.id);
  EXPECT_EQ(again.row.description, "Raw materials and ingredients");

  auto supplier = catalogue::supplier_named_or_create(s, {"Default Supplier", "123", std::nullopt});
  EXPECT_TRUE(supplier.created);
  // supplier_named gives an empty optional for a name with no row, rather than throwing.
  EXPECT_EQ(catalogue::supplier_named(s, "Default Supplier")->id, supplier.row.id);
  EXPECT_FALSE(catalogue::supplier_named(s, "Nobody").has_value());
}

TEST_F(CatalogueLookups, ImportLookupsFindIdsByNameAndIngredientsOnly) {
  pos::db::Session s(pool());
  auto c = pos::testing::seed_catalogue(s, "lookup");
  long long sellable = pos::testing::seed_product(s, c, "L-1");
  // The sellable product takes the name Sugar before any ingredient has it, so ingredient_id must
  // pass over products that are not ingredients.
  s.exec("UPDATE product SET name = 'Sugar' WHERE id = ?", {sellable});
  EXPECT_FALSE(catalogue::ImportLookups(s).ingredient_id("Sugar").has_value());
  long long ingredient = pos::testing::seed_product(s, c, "L-2", 0, true);
  s.exec("UPDATE product SET name = 'Sugar' WHERE id = ?", {ingredient});

  catalogue::ImportLookups names(s);
  EXPECT_EQ(names.ingredient_id("Sugar"), ingredient);
  EXPECT_EQ(names.category_id("Category lookup"), c.category_id);
  EXPECT_EQ(names.supplier_id("Supplier lookup"), c.supplier_id);
  // Each lookup searches only its own kind: a supplier's name is not found as a category.
  EXPECT_FALSE(names.category_id("Supplier lookup").has_value());
  EXPECT_FALSE(names.supplier_id("Nobody").has_value());
  // Asked again, a name gives the same answer.
  EXPECT_EQ(names.supplier_id("Supplier lookup"), c.supplier_id);
  EXPECT_FALSE(names.supplier_id("Nobody").has_value());
}

}  // namespace
