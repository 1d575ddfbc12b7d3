#pragma once
// Internal to the database layer: turning our SQL text into the text the server runs.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pos::db {

// Walks SQL text: leaves quoted text alone, drops comments, turns
// "double-quoted" literals into 'single-quoted' ones (an apostrophe inside is
// doubled) and has `mark` append what stands for the k-th '?' outside quotes:
// the value's literal, spliced into the text the server runs. Throws
// std::invalid_argument for an unterminated literal, identifier or comment,
// and for a ':' outside quotes other than ':=' (SQL text was always written so
// that a named-bind client could carry it, and stays so).
std::string walk_placeholders(std::string_view sql, std::size_t& placeholders,
                              const std::function<void(std::string&, std::size_t)>& mark);

// The walk with each '?' written as a named bind (:p0, :p1, ...): the rules
// above in a form that is easy to look at.
std::string rewrite_placeholders(std::string_view sql, std::size_t& placeholders);

// The server's message as callers see it: its own words ("Duplicate entry
// 'I1' for key 'code'"), less the statement a syntax error quotes, which
// carries the values the client library spliced into it.
std::string server_message(int code, std::string message);

}  // namespace pos::db
