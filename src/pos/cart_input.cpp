/*
 * Reads a posted cart and a page's write id out of request JSON, refusing any shape the sales
 * pages could not have sent. posted_cart_lines checks the list and each line, using whole_quantity
 * for every quantity. Each returned line keeps a pointer into the caller's Json, so that Json must
 * outlive the result.
 */
#include "pos/cart_input.hpp"

#include <cmath>

#include "core/bounds.hpp"

namespace pos {

std::optional<long long> whole_quantity(const Json& q) {
  if (q.is_number_unsigned()) {
    auto v = q.get<unsigned long long>();
    return static_cast<double>(v) <= kMaxQuantity ? std::optional<long long>(static_cast<long long>(v)) : std::nullopt;
  }
  if (q.is_number_integer()) {
    auto v = q.get<long long>();
    return v >= 0 && static_cast<double>(v) <= kMaxQuantity ? std::optional(v) : std::nullopt;
  }
  // A float counts only when it is whole: 3.0 gives 3, while 2.5 or -1.0 gives none.
  if (q.is_number_float()) {
    double v = q.get<double>();
    if (v < 0 || !within_bounds(v, Figure::quantity) || std::floor(v) != v) return std::nullopt;
    return static_cast<long long>(v);
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> posted_name(const Json& name) {
  if (name.is_string()) return name.get<std::string>();
  // A number name is looked up as its JSON text, so 42 becomes "42".
  if (name.is_number()) return name.dump();
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<PostedCartLine>> posted_cart_lines(const Json& cart) {
  if (!cart.is_array() || cart.size() > kMaxCartLines) return std::nullopt;
  std::vector<PostedCartLine> out;
  out.reserve(cart.size());
  for (const auto& line : cart) {
    if (!line.is_object() || !line.contains("product_name") || !line.contains("quantity")) return std::nullopt;
    auto name = posted_name(line["product_name"]);
    auto quantity = whole_quantity(line["quantity"]);
    if (!name || !quantity) return std::nullopt;
    // The pointer refers to an element of `cart` and is valid only while `cart` is.
    out.push_back({std::move(*name), *quantity, &line});
  }
  return out;
}

PostedWriteId posted_write_id(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return {};
  const Json& id = body[key];
  // {true} marks a present but unusable id, while the empty result above means the member is
  // absent.
  if (!id.is_string()) return {true};
  std::string text = id.get<std::string>();
  if (text.size() < 8 || text.size() > 64) return {true};
  for (char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    if (!allowed) return {true};
  }
  return {false, std::move(text)};
}

}  // namespace pos
