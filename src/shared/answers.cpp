/*
 * Decides whether a JSON value counts as nothing: null, false, numeric zero, an empty string,
 * array or object, and any other value type through the default.
 */
#include "shared/answers.hpp"

#include "platform/http/http.hpp"

namespace pos {

bool is_false_like(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // All three number kinds are compared as double, so 0, 0u, 0.0 and -0.0 all count as
      // nothing.
      return value.get<double>() == 0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return true;
  }
}

}  // namespace pos
