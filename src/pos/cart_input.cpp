#include "pos/cart_input.hpp"

#include <climits>
#include <cmath>
#include <stdexcept>

namespace pos {

std::string posted_name(const Json& name) {
  if (name.is_string()) return name.get<std::string>();
  if (name.is_number()) return name.dump();
  throw std::invalid_argument("product_name must be a text");
}

std::optional<long long> whole_quantity(const Json& q) {
  if (q.is_number_unsigned()) {
    auto v = q.get<unsigned long long>();
    return v <= INT_MAX ? std::optional<long long>(static_cast<long long>(v)) : std::nullopt;
  }
  if (q.is_number_integer()) {
    auto v = q.get<long long>();
    return v >= 0 && v <= INT_MAX ? std::optional(v) : std::nullopt;
  }
  if (q.is_number_float()) {
    double v = q.get<double>();
    if (!std::isfinite(v) || v < 0 || v > INT_MAX || std::floor(v) != v) return std::nullopt;
    return static_cast<long long>(v);
  }
  return std::nullopt;
}

}  // namespace pos
