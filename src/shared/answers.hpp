#pragma once
// JSON answer shapes, shared by every business area; request bodies are read
// through request_body.hpp.
#include <string>

#include "platform/http/http.hpp"
#include "platform/util/json.hpp"
#include "shared/request_body.hpp"

namespace pos {

inline http::Response error_answer(const std::string& error, int status) {
  return http::Response::json(Json{{"error", error}}, status);
}

// JSON's idea of "nothing": null, false, 0, "", [] and {}.
bool is_false_like(const Json& value);

}  // namespace pos
