#pragma once
// JSON answer shapes and JSON request reading, shared by every business area.
#include <string>

#include "platform/http/http.hpp"
#include "platform/util/json.hpp"

namespace pos {

inline http::Response error_answer(const std::string& error, int status) {
  return http::Response::json(Json{{"error", error}}, status);
}

// The body as JSON (http::Request::json): null when there is none or it was not
// sent as application/json. A body sent as JSON that does not read is a failure
// (it throws); one nested too deeply never reaches a route.
Json json_body(http::Request& req);

// JSON's idea of "nothing": null, false, 0, "", [] and {}.
bool is_false_like(const Json& value);

}  // namespace pos
