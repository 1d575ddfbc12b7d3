#pragma once
// Internal to the database layer: turning our SQL text into SOCI's.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pos::db {

// Rewrites '?' placeholders into SOCI's named binds (:p0, :p1, ...), leaves
// quoted text alone, drops comments and turns "double-quoted" literals into
// 'single-quoted' ones, since SOCI only knows single quotes: a ':' or an
// apostrophe inside double quotes would otherwise be read as a bind name or
// the start of a literal. Throws std::invalid_argument for text SOCI cannot
// carry (a ':' outside quotes other than ':=', an unterminated literal).
std::string rewrite_placeholders(std::string_view sql, std::size_t& placeholders);

// The server's message as callers see it: its own words ("Duplicate entry
// 'I1' for key 'code'"), less the statement a syntax error quotes, which
// carries the values the client library spliced into it.
std::string server_message(int code, std::string message);

}  // namespace pos::db
