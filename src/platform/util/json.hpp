#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace pos {
// nlohmann::ordered_json keeps keys in insertion order, so JSON answers come out in
// the order the handlers build them.
using Json = nlohmann::ordered_json;

// Far deeper than anything a page of ours sends. Writing, copying and rendering a
// value recurse once per level, so nothing deeper may ever be built.
inline constexpr int kMaxJsonDepth = 64;

// The one reader of JSON from outside: nullopt when `text` is no JSON document, or
// when it nests arrays and objects deeper than kMaxJsonDepth (parsing stops at the
// first level too deep; the deeper value is never built, and `too_deep` is set).
std::optional<Json> read_json(std::string_view text, bool* too_deep = nullptr);
}  // namespace pos
