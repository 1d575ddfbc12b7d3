#pragma once
// The tables of the data model, declared in src/core/schema/*.sql (compiled
// into the binary), and their creation at start-up.
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.hpp"

namespace pos::model {

struct SchemaFile {
  std::string_view name;  // "catalogue.sql"
  std::string_view sql;
};

// The schema files as they were at build time, by name.
const std::vector<SchemaFile>& schema_files();

// A plain (not unique) secondary index of a declared table.
struct IndexDefinition {
  std::string name;
  std::vector<std::string> columns;
  std::string column_sql;  // "(`a`, `b`)" as declared
};

// What a text column holds: VARCHAR(n) and CHAR(n) count characters, the
// TEXT types bytes (65,535 for TEXT).
struct TextColumnSize {
  std::size_t size = 0;
  bool in_bytes = false;
};

struct TextColumnDefinition {
  std::string name;
  TextColumnSize size;
};

struct TableDefinition {
  std::string name;
  std::string create_sql;               // comments removed
  std::vector<std::string> references;  // tables its foreign keys name
  std::vector<IndexDefinition> indexes;
  std::vector<TextColumnDefinition> text_columns;
};

// Every declared table, each after the tables its foreign keys reference.
// Throws std::logic_error when the files hold something else than table
// definitions, or name a table that is not declared.
std::vector<TableDefinition> declared_tables();

// The size of a declared text column, read from the schema files once.
// Throws std::logic_error for a column the schema does not declare as text.
TextColumnSize text_column_size(std::string_view table, std::string_view column);

// Creates each declared table that the current database lacks, in foreign-key
// order, then gives the existing tables the plain indexes they lack (see
// add_missing_indexes). Nothing else of an existing table's layout changes; no
// row is written. Returns the names of the tables created.
std::vector<std::string> create_missing_tables(db::Session& session);

// Adds each declared plain index that an existing table lacks by name, when
// the table holds all of its columns; a table of another layout is left as it
// is, and an index found by its name is never rebuilt (a changed definition
// takes a new name). Returns "table.index" for each index added.
std::vector<std::string> add_missing_indexes(db::Session& session);

}  // namespace pos::model
