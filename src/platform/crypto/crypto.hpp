#pragma once
// Password hashes, the at-rest encryption of stored secrets, random tokens.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pos::crypto {

// argon2id (libsodium's interactive limits) with a random salt, as one text of
// about 97 characters. Costs ~160 ms and 64 MiB, so at most a few hashes or
// verifications run at once; the rest wait.
std::string hash_password(std::string_view password);

// Constant-time check against a stored hash; false for a malformed or foreign
// hash. Never throws.
bool verify_password(std::string_view password, std::string_view stored_hash);

// A hash of a random password, made once with the costs above: checked when no
// user has the name given, so that answer costs what a real check costs.
const std::string& dummy_password_hash();

// How many verifications have run since start (tests read it).
std::uint64_t verifications_run();

// Secrets the server must read back (the SMTP password) are stored encrypted
// with a key derived from `key_material` (the session signing key). The stored
// form is "enc1:" + base64(nonce | box).
inline constexpr std::string_view kSecretMarker = "enc1:";
// Longest plain text whose stored form fits in a VARCHAR(255) column.
inline constexpr std::size_t kMaxSecretInColumn255 = 146;

std::size_t encrypted_secret_size(std::size_t plaintext_size);
std::string encrypt_secret(std::string_view key_material, std::string_view plaintext);
// A value without the marker was stored before encryption: it is returned as
// it is. Throws std::runtime_error when the value cannot be decrypted (another
// key, damaged text).
std::string decrypt_secret(std::string_view key_material, std::string_view stored);
bool is_encrypted_secret(std::string_view stored);

// Standard base64 with "=" padding, in one line.
std::string base64(std::string_view bytes);

// `bytes` random bytes as lowercase hex (2 characters per byte).
std::string random_token(std::size_t bytes);

}  // namespace pos::crypto
