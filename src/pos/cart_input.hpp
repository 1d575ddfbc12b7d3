#pragma once
// Reading the cart lines that the sales pages post.
#include <optional>
#include <string>

#include "platform/util/json.hpp"

namespace pos {

// The refusal of a cart the sales pages could not have posted.
inline constexpr const char* kInvalidCart = "Invalid cart data";

// The text a posted product name stands for; a number is looked up as its
// digits. Anything else throws std::invalid_argument.
std::string posted_name(const Json& name);

// A whole, non-negative quantity within the bounds of a quantity; none for
// anything else (a fraction, a negative number, text, true, null).
std::optional<long long> whole_quantity(const Json& quantity);

// The id a page gives one save so that sending it again stores nothing twice:
// text of 8 to 64 characters of A-Z, a-z, 0-9, "_" and "-"; none for anything else.
std::optional<std::string> save_id_of(const Json& id);

}  // namespace pos
