/*
 * Wraps libsodium for argon2 password hashing and checking, secretbox encryption of stored secrets
 * under a key hashed from key_material, and random hex tokens. Hashing and verification share four
 * semaphore slots, so extra callers block until one frees. Stored ciphertext is the marker, then
 * base64 of the nonce followed by the box, which decrypt_secret splits apart again.
 */
#include "platform/crypto/crypto.hpp"

#include <sodium.h>

#include <atomic>
#include <semaphore>
#include <stdexcept>
#include <vector>

namespace pos::crypto {

namespace {

void ensure_sodium() {
  // A function-local static is initialised once even with concurrent callers; if sodium_init
  // fails, the exception leaves it unset, so the next call tries again.
  static const bool ready = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

// Each argon2id run takes 64 MiB: a burst of sign-ins must not take the
// machine's memory.
std::counting_semaphore<>& hash_slots() {
  // Four slots: at most four argon2 runs, about 256 MiB, at once; a fifth caller blocks in acquire
  // until one ends.
  static std::counting_semaphore<> slots(4);
  return slots;
}

// Holds one slot for its scope and returns it even when the hashing call throws; copying is
// deleted, so each acquire has one release.
class HashSlot {
 public:
  HashSlot() { hash_slots().acquire(); }
  ~HashSlot() { hash_slots().release(); }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
};

constexpr std::string_view kSecretKeyContext = "pos.stored-secret.v1";

struct SecretKey {
  unsigned char bytes[crypto_secretbox_KEYBYTES];
  ~SecretKey() { sodium_memzero(bytes, sizeof bytes); }
};

void derive_key(std::string_view key_material, SecretKey& key) {
  if (key_material.empty()) throw std::invalid_argument("no key to encrypt stored secrets with");
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof key.bytes);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kSecretKeyContext.data()),
                            kSecretKeyContext.size());
  // The zero byte marks where the context ends and the key material starts, so the two cannot run
  // into each other.
  const unsigned char separator = 0;
  crypto_generichash_update(&state, &separator, 1);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(key_material.data()),
                            key_material.size());
  crypto_generichash_final(&state, key.bytes, sizeof key.bytes);
}

constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;

}  // namespace

std::string hash_password(std::string_view password) {
  ensure_sodium();
  char out[crypto_pwhash_STRBYTES];
  HashSlot slot;
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return std::string(out);
}

namespace {
std::atomic<std::uint64_t> verifications{0};
}

std::uint64_t verifications_run() { return verifications.load(); }

const std::string& dummy_password_hash() {
  // Made on first call and kept: the first caller pays one full hash of 32 random hex characters.
  static const std::string hash = hash_password(random_token(16));
  return hash;
}

bool verify_password(std::string_view password, std::string_view stored_hash) {
  // Counted before any check, so a rejected malformed hash still counts as a run.
  verifications.fetch_add(1);
  try {
    ensure_sodium();
    // libsodium wants a NUL-terminated argon2 text that fits its buffer.
    if (stored_hash.empty() || stored_hash.size() >= crypto_pwhash_STRBYTES ||
        stored_hash.find('\0') != std::string_view::npos || stored_hash.substr(0, 8) != "$argon2i")
      return false;
    // A copy, because the view need not be NUL-terminated; the size check above guarantees it fits
    // the buffer.
    std::string hash(stored_hash);
    HashSlot slot;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  } catch (...) {
    return false;
  }
}

std::size_t encrypted_secret_size(std::size_t plaintext_size) {
  std::size_t raw = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext_size;
  // Example: 146 plaintext bytes give 24+16+146=186 raw bytes, base64 4*62=248 characters (the
  // macro adds 1 for the NUL, taken off here), plus the 5-character marker = 253, within 255; 147
  // bytes would give 257.
  return kSecretMarker.size() + sodium_base64_ENCODED_LEN(raw, kBase64) - 1;
}

std::string encrypt_secret(std::string_view key_material, std::string_view plaintext) {
  ensure_sodium();
  SecretKey key;
  derive_key(key_material, key);
  std::vector<unsigned char> raw(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size());
  unsigned char* nonce = raw.data();
  // A fresh random nonce each call, so the same secret stores differently every time.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(raw.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), nonce,
                        key.bytes);
  return std::string(kSecretMarker) + base64({reinterpret_cast<const char*>(raw.data()), raw.size()});
}

bool is_encrypted_secret(std::string_view stored) { return stored.substr(0, kSecretMarker.size()) == kSecretMarker; }

std::string decrypt_secret(std::string_view key_material, std::string_view stored) {
  if (!is_encrypted_secret(stored)) return std::string(stored);
  ensure_sodium();
  std::string_view encoded = stored.substr(kSecretMarker.size());
  std::vector<unsigned char> raw(encoded.size());
  std::size_t raw_len = 0;
  // raw has as many bytes as the encoded text, always more than it decodes to; the minimum length
  // keeps box_len minus the MAC from going below zero.
  if (sodium_base642bin(raw.data(), raw.size(), encoded.data(), encoded.size(), nullptr, &raw_len, nullptr,
                        kBase64) != 0 ||
      raw_len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    throw std::runtime_error("stored secret is damaged");
  SecretKey key;
  derive_key(key_material, key);
  const unsigned char* nonce = raw.data();
  const unsigned char* box = raw.data() + crypto_secretbox_NONCEBYTES;
  std::size_t box_len = raw_len - crypto_secretbox_NONCEBYTES;
  std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_len, nonce,
                                 key.bytes) != 0)
    throw std::runtime_error("stored secret cannot be decrypted: it was stored under another signing key");
  return plain;
}

std::string base64(std::string_view bytes) {
  ensure_sodium();
  std::string encoded(sodium_base64_ENCODED_LEN(bytes.size(), kBase64), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), kBase64);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  return encoded;
}

std::string random_token(std::size_t bytes) {
  ensure_sodium();
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.resize(bytes * 2);
  return hex;
}

}  // namespace pos::crypto
