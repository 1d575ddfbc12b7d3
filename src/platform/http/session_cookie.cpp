/*
 * Signs and checks session cookie values with a key derived once per signer. `encode` serialises
 * the JSON, turns it into unpadded base64url, and signs that base64 text with HMAC-SHA256, so
 * `decode` can check the cookie body exactly as received. `decode` checks the signature before it
 * decodes or parses anything, so unsigned input never reaches the JSON reader.
 */
#include "platform/http/session_cookie.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace pos::http {

namespace {
std::string b64(const unsigned char* data, std::size_t len) {
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length libsodium reports counts a terminating NUL; cutting at the C-string length
  // drops it.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<std::string> unb64(std::string_view text) {
  // Decoded bytes are never more than the text's characters, so the text's length is room enough.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}
}  // namespace

SessionSigner::SessionSigner(std::string_view secret_key) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  // A fixed context keeps this key apart from other keys derived from the same secret.
  static const char context[] = "pos-session-cookie-v1";
  // The secret is hashed with the context string as the hash key, giving exactly the 32 bytes of
  // `key_`; `sizeof context - 1` leaves out the literal's NUL.
  crypto_generichash(key_, sizeof key_, reinterpret_cast<const unsigned char*>(secret_key.data()), secret_key.size(),
                     reinterpret_cast<const unsigned char*>(context), sizeof context - 1);
}

std::string SessionSigner::encode(const Json& data) const {
  // Strings that are not valid UTF-8 are written with replacement characters instead of making the
  // dump throw.
  std::string payload = data.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string body = b64(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(body.data()), body.size(), key_);
  return body + "." + b64(mac, sizeof mac);
}

std::optional<Json> SessionSigner::decode(std::string_view cookie_value) const {
  // Base64url never holds '.', so the last dot always divides the body from the signature.
  std::size_t dot = cookie_value.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view body = cookie_value.substr(0, dot);
  auto mac = unb64(cookie_value.substr(dot + 1));
  if (!mac || mac->size() != crypto_auth_hmacsha256_BYTES) return std::nullopt;
  if (crypto_auth_hmacsha256_verify(reinterpret_cast<const unsigned char*>(mac->data()),
                                    reinterpret_cast<const unsigned char*>(body.data()), body.size(), key_) != 0)
    return std::nullopt;
  auto payload = unb64(body);
  if (!payload) return std::nullopt;
  auto data = read_json(*payload);
  // A signed payload that is valid JSON but an array, string or number is refused too.
  if (!data || !data->is_object()) return std::nullopt;
  return data;
}

}  // namespace pos::http
