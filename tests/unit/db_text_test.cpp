// The database layer's text work that needs no server: number text, value
// conversions, placeholder rewriting and the redaction of server messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/db/db.hpp"
#include "platform/db/sql_text.hpp"

using pos::db::Value;

// float_text writes the shortest text that reads back as the same double and always shows it as a
// float: 30.0 keeps ".0", 0.1 + 0.2 needs seventeen digits, and 1e15 is still written out in full
// while 1e16 switches to exponent form.
TEST(FloatText, MatchesTheShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {30.0, "30.0"},      {12.5, "12.5"},   {12.3, "12.3"},  {0.0, "0.0"},
      {-0.0, "-0.0"},      {0.1, "0.1"},     {-2.75, "-2.75"}, {100.0, "100.0"},
      {0.1 + 0.2, "0.30000000000000004"},    {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},     {1.5e16, "1.5e+16"}, {0.0001, "0.0001"}, {1e-5, "1e-05"},
      {123456.789, "123456.789"},            {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(pos::db::float_text(c.value), c.text) << c.value;
  EXPECT_EQ(pos::db::float_text(std::nan("")), "nan");
}

TEST(Value, ConvertsLenientlyBetweenNumericKinds) {
  EXPECT_EQ(Value(42).as_int(), 42);
  EXPECT_EQ(Value(5.0).as_int(), 5);     // SUM of an integer column arrives as DECIMAL
  EXPECT_EQ(Value(-2.9).as_int(), -2);   // toward zero
  EXPECT_EQ(Value("17").as_int(), 17);
  EXPECT_EQ(Value(" 3.5 ").as_double(), 3.5);
  EXPECT_EQ(Value("8.0").as_int(), 8);
  EXPECT_EQ(Value(7).as_double(), 7.0);
  EXPECT_EQ(Value().as_int(), 0);
  EXPECT_FALSE(Value().as_bool());
  EXPECT_TRUE(Value(true).as_bool());
  EXPECT_EQ(Value(2.5).as_string(), "2.5");
  EXPECT_EQ(Value(3.0).as_string(), "3.0");
  EXPECT_EQ(Value(12).as_string(), "12");
  EXPECT_EQ(Value().as_string(), "");
  EXPECT_FALSE(Value().opt_int().has_value());
  EXPECT_EQ(Value(std::optional<std::string>()).is_null(), true);
  EXPECT_EQ(Value(std::optional<double>(1.5)).as_double(), 1.5);
  EXPECT_THROW(Value("abc").as_int(), std::invalid_argument);
  EXPECT_THROW(Value("").as_double(), std::invalid_argument);
  EXPECT_THROW(Value(1e300).as_int(), std::invalid_argument);
}

// Each ? outside quoted text, backquoted names and comments becomes :pN, numbered from 0, and
// marks receives the count. Double-quoted text is turned into single-quoted text with inner '
// doubled, and each comment shrinks to one space. A mark directly before a word gains a space, as
// in "?AND" giving ":p0 AND".
TEST(RewritePlaceholders, BindsOnlyMarksOutsideQuotedText) {
  struct Case {
    const char* sql;
    const char* expected;
    std::size_t marks;
  };
  const Case cases[] = {
      {"SELECT ? + ?", "SELECT :p0 + :p1", 2},
      {"SELECT '?', ?", "SELECT '?', :p0", 1},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', :p0", 1},
      {"SELECT 'a\\'?', ?", "SELECT 'a\\'?', :p0", 1},
      {"SELECT `we?ird` FROM t WHERE a = ?", "SELECT `we?ird` FROM t WHERE a = :p0", 1},
      // Double quotes become single quotes, so SOCI sees the ':' as text.
      {"SELECT DATE_FORMAT(x, \"%H:%i\") FROM t WHERE id = ?", "SELECT DATE_FORMAT(x, '%H:%i') FROM t WHERE id = :p0", 1},
      {"SELECT \"it's\", ?", "SELECT 'it''s', :p0", 1},
      {"SELECT \"say \"\"hi\"\"\"", "SELECT 'say \"hi\"'", 0},
      {"SELECT ?AND", "SELECT :p0 AND", 1},
      {"SET @x := ?", "SET @x := :p0", 1},
      {"SELECT 1 -- what?\n, ?", "SELECT 1  \n, :p0", 1},
      {"SELECT /* ? */ ?", "SELECT   :p0", 1},
      {"SELECT 1 # it's?\n", "SELECT 1  \n", 0},
  };
  for (const auto& c : cases) {
    // Starts at 99 so that a count left unwritten, or added to, would fail the check.
    std::size_t marks = 99;
    EXPECT_EQ(pos::db::rewrite_placeholders(c.sql, marks), c.expected) << c.sql;
    EXPECT_EQ(marks, c.marks) << c.sql;
  }
}

// Unterminated quotes or comments, and a ':' outside quoted text, even inside a backquoted name,
// throw instead of being passed on.
TEST(RewritePlaceholders, RefusesTextSociWouldMisread) {
  for (const char* sql : {"SELECT 'open", "SELECT \"open", "SELECT a:b", "SELECT `a:b`", "SELECT /* open"}) {
    std::size_t marks = 0;
    EXPECT_THROW(pos::db::rewrite_placeholders(sql, marks), std::invalid_argument) << sql;
  }
}

// Messages such as 1062, 1366 and 1452 pass through unchanged, but for 1064 the trailing " near
// '...'" part is cut, since the server quotes from there a statement that carries the bound
// values.
TEST(ServerMessage, KeepsTheServersWordsAndCutsAQuotedStatement) {
  const std::string syntax =
      "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version "
      "for the right syntax to use";
  struct Case {
    int code;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {1062, "Duplicate entry 'I1' for key 'code'", "Duplicate entry 'I1' for key 'code'"},
      {1366, "Incorrect integer value: 'abc' for column `db`.`t`.`n` at row 1",
       "Incorrect integer value: 'abc' for column `db`.`t`.`n` at row 1"},
      {1452, "Cannot add or update a child row: a foreign key constraint fails",
       "Cannot add or update a child row: a foreign key constraint fails"},
      // The client library splices bound values into the statement the server quotes.
      {1064, syntax + " near 'FROMM sample WHERE secret = 'x'' at line 1", syntax},
  };
  for (const auto& c : cases) EXPECT_EQ(pos::db::server_message(c.code, c.message), c.expected);
}
