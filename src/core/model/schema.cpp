/*
 * Reads the SQL of schema_files(), splits it into statements and parses each CREATE TABLE IF NOT
 * EXISTS statement into a TableDefinition with its name, referenced tables, plain indexes and
 * text-column sizes. declared_tables orders those definitions so that a table follows the tables
 * it references, and both text_column_size and create_missing_tables build on that list.
 * create_missing_tables runs the statements of absent tables, fitted to the database's character
 * set and collation, commits, then calls add_missing_indexes, which adds declared keys that an
 * existing table lacks. Tables that already exist get nothing but those keys.
 */
#include "core/model/schema.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/util/log.hpp"

namespace pos::model {

namespace {

// Splits a file into statements at ';', dropping comments; quoted text is
// kept whole.
std::vector<std::string> split_statements(std::string_view sql) {
  std::vector<std::string> statements;
  std::string current;
  std::size_t i = 0;
  // Trims the gathered text and keeps it only when something is left, so blank pieces between or
  // after semicolons yield no statement.
  auto flush = [&] {
    auto first = current.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
      auto last = current.find_last_not_of(" \t\r\n");
      statements.push_back(current.substr(first, last - first + 1));
    }
    current.clear();
  };
  // As in MySQL, "--" opens a comment only when whitespace or the end of the text follows it; line
  // comments stop before the newline, which stays as whitespace.
  while (i < sql.size()) {
    char c = sql[i];
    // A quote runs to its matching close, and semicolons inside it stay part of the statement;
    // inside ' and " a backslash skips the next character so an escaped quote does not end it,
    // while backticks take no escapes.
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t end = i + 1;
      while (end < sql.size() && sql[end] != c) end += (sql[end] == '\\' && c != '`') ? 2 : 1;
      if (end >= sql.size()) throw std::logic_error("schema: unterminated quote");
      current.append(sql.substr(i, end - i + 1));
      i = end + 1;
    } else if (c == '-' && sql.substr(i, 2) == "--" &&
               (i + 2 == sql.size() || std::isspace(static_cast<unsigned char>(sql[i + 2])))) {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '#') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && sql.substr(i, 2) == "/*") {
      // A block comment is dropped whole, closing mark included.
      auto end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) throw std::logic_error("schema: unterminated comment");
      i = end + 2;
    } else if (c == ';') {
      flush();
      ++i;
    } else {
      current += c;
      ++i;
    }
  }
  // Text after the last semicolon is a statement too, unless blank.
  flush();
  return statements;
}

// Blanks before each word are skipped, e.g. upper_words("create  table if", 2) gives "CREATE
// TABLE".
std::string upper_words(std::string_view text, std::size_t count) {
  // The first `count` words, upper-cased and single-spaced.
  std::string out;
  std::size_t i = 0, words = 0;
  while (i < text.size() && words < count) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (words) out += ' ';
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])))
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i++])));
    ++words;
  }
  return out;
}

// The name in `...` that follows position `from`.
std::string quoted_name_after(const std::string& text, std::size_t from) {
  // Throws when either backtick is missing, so a statement without a quoted name fails instead of
  // yielding a wrong name.
  auto open = text.find('`', from);
  auto close = open == std::string::npos ? open : text.find('`', open + 1);
  if (close == std::string::npos) throw std::logic_error("schema: expected a `quoted` table name");
  return text.substr(open + 1, close - open - 1);
}

// The plain `KEY \`name\` (...)` clauses of a CREATE TABLE statement.
std::vector<IndexDefinition> plain_indexes(const std::string& statement) {
  std::vector<IndexDefinition> out;
  std::size_t line_start = 0;
  while (line_start < statement.size()) {
    auto line_end = statement.find('\n', line_start);
    if (line_end == std::string::npos) line_end = statement.size();
    const std::string line = statement.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    const auto first = line.find_first_not_of(" \t");
    // Only lines whose first word is KEY match, so PRIMARY, UNIQUE and FOREIGN KEY lines are left
    // out, and each clause must sit on one line.
    if (first == std::string::npos || line.compare(first, 5, "KEY `") != 0) continue;
    IndexDefinition index;
    index.name = quoted_name_after(line, first);
    const auto open = line.find('(', first);
    const auto close = line.find(')', open);
    if (open == std::string::npos || close == std::string::npos)
      throw std::logic_error("schema: index " + index.name + " has no column list");
    // column_sql runs from '(' to the first ')', e.g. "(`table_number`,`created_at`)", and is
    // later appended as it stands to ALTER TABLE ... ADD KEY.
    index.column_sql = line.substr(open, close - open + 1);
    // Every backticked name inside the parentheses is a column; add_missing_indexes needs all of
    // them to exist before it adds the key.
    for (auto at = line.find('`', open); at != std::string::npos && at < close; at = line.find('`', at)) {
      const auto end = line.find('`', at + 1);
      index.columns.push_back(line.substr(at + 1, end - at - 1));
      at = end + 1;
    }
    out.push_back(std::move(index));
  }
  return out;
}

// The text columns of a CREATE TABLE statement: lines "`name` TYPE(...) ...".
std::vector<TextColumnDefinition> text_columns(const std::string& statement) {
  std::vector<TextColumnDefinition> out;
  // Starts at the first newline, so the CREATE TABLE line itself is skipped and each later line is
  // read on its own.
  std::size_t line_start = statement.find('\n');
  while (line_start != std::string::npos && line_start < statement.size()) {
    auto line_end = statement.find('\n', line_start + 1);
    const std::string line =
        statement.substr(line_start + 1, line_end == std::string::npos ? std::string::npos : line_end - line_start - 1);
    line_start = line_end;
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] != '`') continue;
    TextColumnDefinition column;
    column.name = quoted_name_after(line, first);
    // The type is the first word after the name: "`number` varchar(32) NOT NULL" gives VARCHAR(32)
    // and a size of 32, while a space before the parenthesis leaves plain VARCHAR, which is not
    // recorded.
    const std::string type = upper_words(line.substr(line.find('`', first + 1) + 1), 1);
    if (type.rfind("VARCHAR(", 0) == 0 || type.rfind("CHAR(", 0) == 0) {
      // VARCHAR and CHAR set only the character count and leave the other field as constructed;
      // the TEXT types set it to true along with their fixed maximum.
      column.size.size = std::stoul(type.substr(type.find('(') + 1));
    } else if (type == "TINYTEXT") {
      column.size = {255, true};
    } else if (type == "TEXT") {
      column.size = {65535, true};
    } else if (type == "MEDIUMTEXT") {
      column.size = {16777215, true};
    } else {
      // Any other type is not recorded.
      continue;
    }
    out.push_back(std::move(column));
  }
  return out;
}

TableDefinition parse_table(const std::string& statement) {
  static const std::string kPrefix = "CREATE TABLE IF NOT EXISTS";
  // The first five words must read exactly CREATE TABLE IF NOT EXISTS, so a schema file holds
  // nothing else and rerunning a statement does not fail on an existing table.
  if (upper_words(statement, 5).rfind(kPrefix, 0) != 0)
    throw std::logic_error("schema: only CREATE TABLE IF NOT EXISTS statements belong here: " +
                           statement.substr(0, 60));
  TableDefinition table;
  // The table's name is the first backticked name in the statement.
  table.name = quoted_name_after(statement, 0);
  table.create_sql = statement;
  // Upper-casing keeps length and positions, so an offset found in the copy also points into the
  // original, where the quoted name is read.
  std::string upper = statement;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  for (auto at = upper.find("REFERENCES"); at != std::string::npos; at = upper.find("REFERENCES", at + 1)) {
    std::string target = quoted_name_after(statement, at);
    // References to the table itself and repeats are dropped, so a self-referencing key never
    // makes the ordering wait on the table itself.
    if (target != table.name &&
        std::find(table.references.begin(), table.references.end(), target) == table.references.end())
      table.references.push_back(target);
  }
  table.indexes = plain_indexes(statement);
  table.text_columns = text_columns(statement);
  return table;
}

}  // namespace

std::vector<TableDefinition> declared_tables() {
  std::vector<TableDefinition> pending;
  for (const SchemaFile& file : schema_files())
    for (const std::string& statement : split_statements(file.sql)) pending.push_back(parse_table(statement));

  // Duplicate names and references to undeclared tables are rejected first, so the ordering loop
  // below can stall only on a cycle.
  std::set<std::string> names;
  for (const auto& t : pending)
    if (!names.insert(t.name).second) throw std::logic_error("schema: table " + t.name + " is declared twice");
  for (const auto& t : pending)
    for (const auto& r : t.references)
      if (!names.count(r)) throw std::logic_error("schema: " + t.name + " references undeclared table " + r);

  // Stable order: as declared, except that a table waits for those it references.
  std::vector<TableDefinition> ordered;
  std::set<std::string> placed;
  while (!pending.empty()) {
    // Takes the earliest pending table whose references are all placed: declared A (referencing
    // C), B, C gives B, then C, then A.
    auto ready = std::find_if(pending.begin(), pending.end(), [&](const TableDefinition& t) {
      return std::all_of(t.references.begin(), t.references.end(),
                         [&](const std::string& r) { return placed.count(r) > 0; });
    });
    // No pending table is ready only when the remaining ones reference each other in a loop.
    if (ready == pending.end()) throw std::logic_error("schema: foreign keys form a cycle");
    placed.insert(ready->name);
    ordered.push_back(std::move(*ready));
    pending.erase(ready);
  }
  return ordered;
}

TextColumnSize text_column_size(std::string_view table, std::string_view column) {
  // Built once, on the first call, from every declared table, under keys of the form
  // "table.column".
  static const std::map<std::string, TextColumnSize, std::less<>> sizes = [] {
    std::map<std::string, TextColumnSize, std::less<>> out;
    for (const auto& t : declared_tables())
      for (const auto& c : t.text_columns) out.emplace(t.name + "." + c.name, c.size);
    return out;
  }();
  const std::string key = std::string(table) + "." + std::string(column);
  const auto found = sizes.find(key);
  // An unknown pair throws, so callers must name a column declared with a recognised text type.
  if (found == sizes.end()) throw std::logic_error("schema: no text column " + key);
  return found->second;
}

namespace {

// Tables carry no character set or collation of their own, so they take the
// database's; only a database whose character set cannot hold every script
// gets utf8mb4 tables (and its default collation).
struct TableCollation {
  // Appended to every created table: empty when the database already defaults to utf8mb4,
  // otherwise " DEFAULT CHARSET=utf8mb4".
  std::string table_options;
  std::string no_pad;  // the NO PAD form of the collation, "" when it has none
};

TableCollation table_collation(db::Session& session) {
  // With no SCHEMATA row for the current database, the database counts as not utf8mb4.
  const auto schema = session.query_one(
      "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
      "WHERE SCHEMA_NAME = DATABASE()");
  TableCollation out;
  std::string collation = schema ? (*schema)[1].as_string() : "";
  if (!schema || (*schema)[0].as_string() != "utf8mb4") {
    out.table_options = " DEFAULT CHARSET=utf8mb4";
    // Tables set to utf8mb4 then use that character set's default collation, so the NO PAD search
    // starts from it.
    collation = session
                    .scalar("SELECT DEFAULT_COLLATE_NAME FROM information_schema.CHARACTER_SETS "
                            "WHERE CHARACTER_SET_NAME = 'utf8mb4'")
                    .as_string();
  }
  // utf8mb4_unicode_ci has utf8mb4_unicode_nopad_ci, utf8mb4_bin utf8mb4_nopad_bin.
  const auto no_pad = session.query_one(
      "SELECT COLLATION_NAME FROM information_schema.COLLATIONS WHERE CHARACTER_SET_NAME = 'utf8mb4' "
      "AND COLLATION_NAME LIKE '%nopad%' AND (COLLATION_NAME = ? OR REPLACE(COLLATION_NAME, '_nopad', '') = ?) "
      "LIMIT 1",
      {collation, collation});
  // The query accepts a collation that is itself NO PAD or the one differing only by "_nopad";
  // LIMIT 1 keeps a single match.
  if (no_pad) out.no_pad = (*no_pad)[0].as_string();
  return out;
}

std::string with_collation(std::string sql, const TableCollation& collation) {
  static const std::string kNoPad = "{no_pad}";
  // Each "{no_pad}" is replaced by the NO PAD name, e.g. "COLLATE {no_pad}" becomes "COLLATE
  // utf8mb4_unicode_nopad_ci".
  for (auto at = sql.find(kNoPad); at != std::string::npos; at = sql.find(kNoPad, at)) {
    if (collation.no_pad.empty()) {
      // Without a NO PAD form the column keeps the table's collation.
      const auto clause = sql.rfind("COLLATE", at);
      // Erases from the nearest COLLATE before the placeholder through its end, so the column
      // names no collation, and resumes the search where the erased text began.
      sql.erase(clause, at + kNoPad.size() - clause);
      at = clause;
    } else {
      sql.replace(at, kNoPad.size(), collation.no_pad);
    }
  }
  // The split statements carry no trailing semicolon, so the options land after the closing
  // parenthesis as table options.
  return sql + collation.table_options;
}

}  // namespace

std::vector<std::string> create_missing_tables(db::Session& session) {
  // Names already present in the current database; a declared table is created only when its name
  // is absent.
  std::set<std::string> existing;
  for (const db::Row& row :
       session.query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"))
    existing.insert(row[0].as_string());
  std::vector<std::string> created;
  // The collation is looked up once, and only when some table must be created.
  std::optional<TableCollation> collation;
  // Dependency order creates a referenced table before any table whose foreign key names it.
  for (const TableDefinition& table : declared_tables()) {
    if (existing.count(table.name)) continue;
    if (!collation) collation = table_collation(session);
    session.exec(with_collation(table.create_sql, *collation));
    created.push_back(table.name);
  }
  // Committed before the index pass, whose reads of information_schema then include the new tables
  // with their declared keys.
  session.commit();
  add_missing_indexes(session);
  return created;
}

std::vector<std::string> add_missing_indexes(db::Session& session) {
  // Existing indexes and columns are read once up front as (table, name) pairs for the current
  // database.
  std::set<std::pair<std::string, std::string>> indexes, columns;  // (table, name)
  for (const db::Row& row : session.query(
           "SELECT DISTINCT TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE()"))
    indexes.emplace(row[0].as_string(), row[1].as_string());
  for (const db::Row& row :
       session.query("SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE()"))
    columns.emplace(row[0].as_string(), row[1].as_string());
  std::vector<std::string> added;
  for (const TableDefinition& table : declared_tables()) {
    for (const IndexDefinition& index : table.indexes) {
      if (indexes.count({table.name, index.name})) continue;
      // A key is added only when its table has every column it names, so a table lacking one, or
      // absent, is passed over instead of failing the ALTER.
      const bool fits = std::all_of(index.columns.begin(), index.columns.end(), [&](const std::string& column) {
        return columns.count({table.name, column}) > 0;
      });
      if (!fits) continue;
      // Built while the table stays readable and writable; on years of sales it takes a while, once.
      log_line("Adding index ", table.name + "." + index.name);
      session.exec("ALTER TABLE `" + table.name + "` ADD KEY `" + index.name + "` " + index.column_sql);
      // Added keys are reported as "table.index".
      added.push_back(table.name + "." + index.name);
    }
  }
  session.commit();
  return added;
}

}  // namespace pos::model
