#pragma once
// Reading the values of a purchase request body. Every number that moves
// stock or money must be finite and fit its column; anything else is refused
// with a BodyRefusal naming the key, before a row is written.
#include <optional>
#include <string>
#include <string_view>

#include "core/bounds.hpp"
#include "platform/util/json.hpp"
#include "shared/request_body.hpp"

namespace pos::purchasing {

// A JSON number, or a text that holds a decimal number ("2.5").
double number_or_numeric_text(const Json& value, std::string_view key);
// A JSON number only: text, booleans and null are refused.
double json_number(const Json& value, std::string_view key);
// `v` when it is within the bounds of its kind; otherwise throws naming the key.
double bounded(double v, Figure kind, std::string_view key);
// A whole number that fits an INT id column (a number, or a numeric text).
long long row_id(const Json& value, std::string_view key);
// A text, or a number written as its usual decimal text.
std::string text_value(const Json& value, std::string_view key);

}  // namespace pos::purchasing
