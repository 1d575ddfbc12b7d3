/*
 * Copies SQL text into a new string in one left-to-right pass, tracking whether it is inside a
 * single-quoted literal, a double-quoted literal, a backquoted identifier or a comment, so that
 * only a '?' outside all of them reaches the caller's `mark`. `rewrite_placeholders` and the
 * session's statement builder both drive this walk with their own `mark`. `server_message` is
 * separate and only trims server error text.
 */
#include "platform/db/sql_text.hpp"

#include <cctype>
#include <functional>
#include <stdexcept>

namespace pos::db {

namespace {

bool comment_dash(std::string_view sql, std::size_t i) {
  // "--" starts a comment only when followed by white space or the end.
  return sql[i] == '-' && i + 1 < sql.size() && sql[i + 1] == '-' &&
         (i + 2 >= sql.size() || sql[i + 2] == ' ' || sql[i + 2] == '\t' || sql[i + 2] == '\n' ||
          sql[i + 2] == '\r');
}

}  // namespace

std::string walk_placeholders(std::string_view sql, std::size_t& placeholders,
                              const std::function<void(std::string&, std::size_t)>& mark) {
  std::string out;
  out.reserve(sql.size() + 16);
  // Reset here, so after the walk it counts this text's '?' alone; callers compare it with the
  // number of values given.
  placeholders = 0;
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '\'') {
      // Copy a single-quoted literal as it is; '' and \' stay inside it.
      out += c;
      ++i;
      bool closed = false;
      while (i < n) {
        char d = sql[i];
        out += d;
        ++i;
        // A backslash copies the next character unread, so \' never closes the literal; 'it''s'
        // closes after "it", and the next pass reopens at the second quote, copying the text
        // unchanged.
        if (d == '\\' && i < n) {
          out += sql[i];
          ++i;
        } else if (d == '\'') {
          closed = true;
          break;
        }
      }
      if (!closed) throw std::invalid_argument("SQL text has an unterminated quoted literal");
    } else if (c == '"') {
      // "it's" becomes 'it''s', a doubled "" inside becomes one ", and backslash pairs pass
      // through as written.
      out += '\'';
      ++i;
      bool closed = false;
      while (i < n) {
        char d = sql[i++];
        if (d == '\\' && i < n) {
          out += d;
          out += sql[i++];
        } else if (d == '"') {
          if (i < n && sql[i] == '"') {
            out += '"';
            ++i;
          } else {
            closed = true;
            break;
          }
        } else if (d == '\'') {
          out += "''";
        } else {
          out += d;
        }
      }
      if (!closed) throw std::invalid_argument("SQL text has an unterminated quoted literal");
      out += '\'';
    } else if (c == '`') {
      out += c;
      ++i;
      bool closed = false;
      while (i < n) {
        char d = sql[i++];
        if (d == '\'' || d == ':')
          throw std::invalid_argument("SQL identifiers may not hold a quote or a colon");
        out += d;
        if (d == '`') {
          if (i < n && sql[i] == '`') {
            out += sql[i++];
          } else {
            closed = true;
            break;
          }
        }
      }
      if (!closed) throw std::invalid_argument("SQL text has an unterminated quoted identifier");
    } else if (c == '#' || comment_dash(sql, i)) {
      while (i < n && sql[i] != '\n') ++i;
      out += ' ';
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      std::size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) throw std::invalid_argument("SQL text has an unterminated comment");
      i = end + 2;
      out += ' ';
    } else if (c == '?') {
      // The index is taken before the increment, so the first '?' is 0, the second 1.
      mark(out, placeholders++);
      ++i;
      // Keep the value from running into the next word ("?AND").
      if (i < n && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_')) out += ' ';
    } else if (c == ':') {
      if (i + 1 < n && sql[i + 1] == '=') {
        // Only the assignment operator ':=' may appear outside quotes; any other ':' throws below.
        out += ":=";
        i += 2;
      } else {
        throw std::invalid_argument("SQL text may hold ':' only inside quoted text");
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string rewrite_placeholders(std::string_view sql, std::size_t& placeholders) {
  return walk_placeholders(sql, placeholders, [](std::string& out, std::size_t k) {
    out += ":p";
    out += std::to_string(k);
  });
}

std::string server_message(int code, std::string message) {
  constexpr int kParseError = 1064;
  if (code == kParseError) {
    // "... right syntax to use near '<statement text from here on>' at line 1"
    const std::size_t near = message.find(" near '");
    // Everything from " near '" onward is cut; a 1064 message without that phrase, or any other
    // code, is returned whole.
    if (near != std::string::npos) message.erase(near);
  }
  return message;
}

}  // namespace pos::db
