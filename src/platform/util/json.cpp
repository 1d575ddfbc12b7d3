/*
 * Parses JSON through the library's SAX interface. Every event goes to the library's DOM builder,
 * but opening an array or object past kMaxJsonDepth returns false and halts the parse. read_json
 * then returns nothing and can report whether depth was the cause.
 */
#include "platform/util/json.hpp"

namespace pos {

namespace {

// The library's own value builder, stopped at the first array or object that
// opens one level too deep.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // With exceptions off, the DOM builder answers a syntax error by returning false, so read_json
  // yields nullopt instead of throwing.
  explicit BoundedBuilder(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  // The depth drops before forwarding, so sibling containers at the same level never add up.
  bool end_object() { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
  // Halting at the level that overflowed leaves depth_ above the limit, since no closing events
  // follow.
  bool too_deep() const { return depth_ > kMaxJsonDepth; }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(at, token, e);
  }

 private:
  bool deeper() { return ++depth_ <= kMaxJsonDepth; }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
};

}  // namespace

std::optional<Json> read_json(std::string_view text, bool* too_deep) {
  Json value;
  BoundedBuilder builder(value);
  const bool read = Json::sax_parse(text, &builder);
  // This is false when the parse failed on syntax within the depth limit.
  if (too_deep) *too_deep = builder.too_deep();
  if (!read) return std::nullopt;
  return value;
}

}  // namespace pos
