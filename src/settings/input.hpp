#pragma once
// Numbers and values as the settings forms and JSON bodies bring them.
#include <optional>
#include <string_view>

#include "platform/db/db.hpp"
#include "platform/util/json.hpp"
#include "shared/text_fields.hpp"

namespace pos::settings {

// A whole number in decimal digits of any script: white space around it, an
// optional sign ("+" always, "-" only when `allow_minus`), leading zeros and
// single underscores between digits. Nullopt for anything else, and for a
// value beyond 64 bits.
std::optional<long long> read_whole_number(std::string_view text, bool allow_minus);

// A decimal number as above with an optional fraction and exponent; the words
// inf, infinity and nan (any case, optional sign) read as such, and a value
// beyond a double's range reads as infinity.
std::optional<double> read_decimal_number(std::string_view text);

// The truth of a JSON value: null, false, 0, "", [] and {} are false.
bool json_truthy(const Json& value);

// A JSON scalar as a database value (null stays null); arrays and objects throw.
db::Value json_scalar_value(const Json& value, std::string_view what);

// json_scalar_value for a column that holds text and no null: null, and a
// text its column cannot hold, throw FieldRefusal naming the field.
db::Value json_text_value(const Json& value, const TextField& field);

}  // namespace pos::settings
