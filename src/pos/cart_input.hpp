#pragma once
// Reading the cart lines that the sales pages post.
#include <optional>
#include <string>

#include "platform/util/json.hpp"

namespace pos {

// The text a posted product name stands for; a number is looked up as its
// digits. Anything else throws std::invalid_argument.
std::string posted_name(const Json& name);

// A whole, non-negative quantity within the bounds of a quantity; none for
// anything else (a fraction, a negative number, text, true, null).
std::optional<long long> whole_quantity(const Json& quantity);

}  // namespace pos
