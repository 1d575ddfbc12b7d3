# Turns the schema's .sql files into a C++ source, so the server carries its
# schema inside the binary and never looks for it on disk.
# Usage: cmake -DSQL_DIR=<folder> -DOUT=<file.cpp> -P embed_sql.cmake
file(GLOB sql_files "${SQL_DIR}/*.sql")
list(SORT sql_files)
set(entries "")
foreach(sql_file IN LISTS sql_files)
  get_filename_component(name "${sql_file}" NAME)
  file(READ "${sql_file}" content)
  string(FIND "${content}" ")pos_sql\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} holds the raw-string terminator )pos_sql\"")
  endif()
  string(APPEND entries "      {\"${name}\", R\"pos_sql(${content})pos_sql\"},\n")
endforeach()
set(source "// Generated at build time from src/core/schema/*.sql: edit those files instead.
#include \"core/model/schema.hpp\"

namespace pos::model {

const std::vector<SchemaFile>& schema_files() {
  static const std::vector<SchemaFile> files = {
${entries}  };
  return files;
}

}  // namespace pos::model
")
# Rewrite only on change, so an untouched schema rebuilds nothing.
file(WRITE "${OUT}.tmp" "${source}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
