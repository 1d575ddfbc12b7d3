#pragma once
// The session travels in one cookie: base64url(JSON) "." base64url(HMAC-SHA256).
#include "platform/util/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pos::http {

class SessionSigner {
 public:
  explicit SessionSigner(std::string_view secret_key);
  std::string encode(const Json& data) const;
  // nullopt when the signature does not match or the payload is not a JSON object.
  std::optional<Json> decode(std::string_view cookie_value) const;

 private:
  unsigned char key_[32];
};

inline constexpr const char* kSessionCookie = "session";

}  // namespace pos::http
