/*
 * Checks the crypto helpers: password hashing and checking, reversible encryption of stored
 * secrets under a server key, random hex tokens and Base64. Every failure path must refuse rather
 * than accept. Verification returns false and decryption throws.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.hpp"

namespace crypto = pos::crypto;

TEST(PasswordHash, SamePasswordTwiceGivesTwoHashesThatBothVerify) {
  std::string a = crypto::hash_password("s3cret-كلمة");
  std::string b = crypto::hash_password("s3cret-كلمة");
  EXPECT_NE(a, b);  // salted
  for (const auto& h : {a, b}) {
    EXPECT_LE(h.size(), 120u);
    // Hashes are self-describing argon2id strings of at most 120 characters, and a one-letter
    // change in the password fails.
    EXPECT_EQ(h.rfind("$argon2id$", 0), 0u) << h;
    EXPECT_TRUE(crypto::verify_password("s3cret-كلمة", h));
    EXPECT_FALSE(crypto::verify_password("s3cret-كلمه", h));
    EXPECT_FALSE(crypto::verify_password("", h));
  }
}

TEST(PasswordHash, MalformedOrForeignHashesNeverVerify) {
  std::string good = crypto::hash_password("pw");
  // Empty, cleartext, foreign-scheme, truncated, padded and NUL-bearing stored values all verify
  // false without throwing.
  const std::string cases[] = {
      "",
      "pw",  // a password stored in clear must not pass as its own hash
      "pbkdf2:sha256:600000$salt$0123456789abcdef",
      good.substr(0, good.size() - 5),
      good + std::string(200, 'x'),
      std::string("$argon2id$\0garbage", 18),
  };
  for (const auto& stored : cases) EXPECT_FALSE(crypto::verify_password("pw", stored)) << stored;
}

TEST(PasswordHash, ConcurrentHashesAllSucceed) {
  // More callers than hashing slots: the rest wait, none fails.
  std::vector<std::thread> threads;
  std::vector<std::string> hashes(10);
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&, i] { hashes[i] = crypto::hash_password("p" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(crypto::verify_password("p" + std::to_string(i), hashes[i]));
}

TEST(StoredSecret, RoundTripsUnderTheSameKeyOnly) {
  const std::string key = "signing-key-of-the-server-0123456789";
  std::string stored = crypto::encrypt_secret(key, "smtp pässword");
  EXPECT_TRUE(crypto::is_encrypted_secret(stored));
  EXPECT_EQ(stored.find("pässword"), std::string::npos);
  EXPECT_NE(stored, crypto::encrypt_secret(key, "smtp pässword"));  // fresh nonce each time
  EXPECT_EQ(crypto::decrypt_secret(key, stored), "smtp pässword");
  EXPECT_EQ(crypto::decrypt_secret(key, crypto::encrypt_secret(key, "")), "");
  // A wrong key, a changed character or text that is not Base64 makes decryption throw
  // runtime_error. An empty key is refused at encryption with invalid_argument.
  EXPECT_THROW(crypto::decrypt_secret("another key", stored), std::runtime_error);
  std::string tampered = stored;
  // One character near the end is swapped between A and B, so the stored text surely changes.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_THROW(crypto::decrypt_secret(key, tampered), std::runtime_error);
  EXPECT_THROW(crypto::decrypt_secret(key, "enc1:not base64!"), std::runtime_error);
  EXPECT_THROW(crypto::encrypt_secret("", "x"), std::invalid_argument);
}

TEST(StoredSecret, PlainTextFromBeforeEncryptionReadsAsItIs) {
  // Text that does not read as encrypted comes back unchanged.
  EXPECT_EQ(crypto::decrypt_secret("key", "old plain password"), "old plain password");
  EXPECT_FALSE(crypto::is_encrypted_secret("old plain password"));
}

TEST(StoredSecret, LongestAllowedSecretFitsItsColumn) {
  const std::string key = "k";
  std::string longest(crypto::kMaxSecretInColumn255, 'p');
  std::string stored = crypto::encrypt_secret(key, longest);
  // encrypted_secret_size gives the exact stored length, and kMaxSecretInColumn255 is the longest
  // plaintext whose encrypted form still fits in 255 characters.
  EXPECT_EQ(stored.size(), crypto::encrypted_secret_size(longest.size()));
  EXPECT_LE(stored.size(), 255u);
  EXPECT_GT(crypto::encrypted_secret_size(longest.size() + 1), 255u);
}

TEST(RandomToken, IsHexOfTheAskedLengthAndUnpredictable) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = crypto::random_token(16);
    // Asked for 16, random_token gives 32 lowercase hex characters.
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Base64, PadsEveryRemainderAndKeepsHighBytes) {
  // Remainders of one and two bytes get "==" and "=" padding, and bytes above 0x7f and NUL are
  // encoded like any other.
  EXPECT_EQ(crypto::base64(""), "");
  EXPECT_EQ(crypto::base64("f"), "Zg==");
  EXPECT_EQ(crypto::base64("fo"), "Zm8=");
  EXPECT_EQ(crypto::base64("foo"), "Zm9v");
  EXPECT_EQ(crypto::base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(crypto::base64(std::string("\xff\xfe\x00", 3)), "//4A");
}
