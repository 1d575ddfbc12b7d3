/*
 * Builds the JSON rows the stock pages show for products, and reads a posted product id.
 * product_rows runs each product through product_row in order, so an empty list gives an empty
 * JSON array. Absent optional fields become JSON null, and a product with no stock quantity gets
 * an empty stock_text. product_id_of accepts a JSON integer, a float with no fraction, or digit
 * text through whole_number; any other JSON kind goes to refuse_member naming product_id.
 */
#include "stock/stock_rows.hpp"

#include <charconv>
#include <cmath>

#include "shared/formats.hpp"
#include "shared/request_body.hpp"

namespace pos::stock {

namespace {
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Json product_row(const model::Product& p) {
  return Json{{"id", p.id},
              {"code", p.code},
              {"name", p.name},
              {"unit", optional_json(p.unit)},
              {"is_ingredient", p.ingredient()},
              {"product_type", optional_json(p.product_type)},
              {"stock_quantity", p.stock_quantity ? Json(*p.stock_quantity) : Json(nullptr)},
              {"stock_text", p.stock_quantity ? stock_text(*p.stock_quantity) : ""}};
}

Json product_rows(const std::vector<model::Product>& products) {
  Json rows = Json::array();
  for (const auto& p : products) rows.push_back(product_row(p));
  return rows;
}

std::optional<long long> whole_number(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars catches overflow that the digit scan cannot: "99999999999999999999" passes the scan
  // but gives result_out_of_range, so the result is none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<long long> product_id_of(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Only finite whole floats below 9e15 in magnitude are taken: 12.0 gives 12, while 12.5 or NaN
    // gives none.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (value.is_string()) return whole_number(value.get<std::string>());
  refuse_member("product_id", "a number");
}

}  // namespace pos::stock
