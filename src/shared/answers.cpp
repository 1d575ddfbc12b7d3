#include "shared/answers.hpp"

#include <stdexcept>

#include "platform/http/http.hpp"

namespace pos {

Json json_body(http::Request& req) {
  if (req.json_unreadable()) throw std::invalid_argument("The request body is not valid JSON");
  return req.json();
}

bool is_false_like(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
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
