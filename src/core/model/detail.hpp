#pragma once
// Small helpers shared by the model's .cpp files.
#include <optional>
#include <string>

#include "platform/db/db.hpp"

namespace pos::model::detail {

inline std::optional<bool> opt_bool(const db::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.as_bool();
}

// "?, ?, ?" for an IN list, or n copies of a row's placeholders: "(?, ?), (?, ?)".
inline std::string placeholders(std::size_t n, const char* one = "?") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) (out += i ? ", " : "") += one;
  return out;
}

template <class T, class F>
std::vector<T> map_rows(const db::Rows& rows, F&& from_row) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) out.push_back(from_row(row));
  return out;
}

template <class T, class F>
std::optional<T> map_row(const std::optional<db::Row>& row, F&& from_row) {
  if (!row) return std::nullopt;
  return from_row(*row);
}

}  // namespace pos::model::detail
