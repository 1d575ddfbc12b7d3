#include "shared/answers.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/http/http.hpp"

namespace pos {

Json json_body(http::Request& req) {
  const Json& parsed = req.json();
  if (!parsed.is_null()) return parsed;
  std::string type = req.headers.get("Content-Type").value_or("");
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  bool blank = req.body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (type.find("json") == std::string::npos || blank) return Json();
  // Either the literal null, or text that does not parse: let the parser say which.
  return Json::parse(req.body);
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
