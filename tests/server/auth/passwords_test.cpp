/*
 * Tests Argon2 password storage. hash_password writes a libsodium string form under a
 * PasswordCost, and verify_password checks a password against a stored form. password_needs_rehash
 * tells when a stored form differs from the wanted algorithm or cost, and check_password_policy
 * decides which passwords are accepted at all.
 */
#include "auth/passwords.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>

namespace talvora::server::auth {
namespace {

// The smallest cost keeps each hash fast enough for a test run.
const PasswordCost cheap = PasswordCost::min();

TEST(Passwords, HashVerifiesOnlyItsOwnPassword) {
  const auto stored = hash_password("correct horse battery staple", cheap);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(stored->starts_with("$argon2id$v=19$"));
  // The stored form holds the salt and the hash, but not the password text.
  EXPECT_EQ(stored->find("correct horse"), std::string::npos);

  EXPECT_TRUE(verify_password("correct horse battery staple", *stored));
  EXPECT_FALSE(verify_password("correct horse battery stapLe", *stored));
  EXPECT_FALSE(verify_password("correct horse battery staple ", *stored));
  EXPECT_FALSE(verify_password("", *stored));

  // A fresh salt each time: equal passwords do not give equal stored forms.
  const auto again = hash_password("correct horse battery staple", cheap);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *stored);
  EXPECT_TRUE(verify_password("correct horse battery staple", *again));

  for (const std::string& broken :
       std::initializer_list<std::string>{"", "$argon2id$", "plain text", std::string(200, 'x'),
                                          stored->substr(0, stored->size() - 4)}) {
    // Empty, unreadable and truncated stored forms make verification fail instead of matching.
    EXPECT_FALSE(verify_password("correct horse battery staple", broken)) << broken;
  }
}

TEST(Passwords, NeedsRehashWhenAlgorithmOrCostDiffers) {
  const auto stored = hash_password("a long enough password", cheap);
  ASSERT_TRUE(stored);

  // An Argon2i form from an older cost policy still verifies but asks for replacement.
  std::array<char, crypto_pwhash_STRBYTES> argon2i{};
  const std::string password = "a long enough password";
  // Built directly through libsodium with Argon2i, not the Argon2id that hash_password writes, so
  // verify and rehash can be tested against another algorithm.
  ASSERT_EQ(crypto_pwhash_str_alg(argon2i.data(), password.data(), password.size(),
                                  crypto_pwhash_argon2i_OPSLIMIT_MIN,
                                  crypto_pwhash_argon2i_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2I13),
            0);
  EXPECT_TRUE(verify_password(password, argon2i.data()));

  struct Case {
    const char* what;
    std::string stored;
    PasswordCost cost;
    bool rehash;
  };
  // Any difference asks for a new hash: higher ops or memory, another algorithm, or a form that
  // cannot be read; only the same cost keeps the stored form.
  const Case cases[] = {
      {"same cost", *stored, cheap, false},
      {"cost raised", *stored, PasswordCost::interactive(), true},
      {"more memory only", *stored, {cheap.ops, cheap.memory_bytes * 2}, true},
      {"argon2i", argon2i.data(), {crypto_pwhash_argon2i_OPSLIMIT_MIN, cheap.memory_bytes}, true},
      {"unreadable", "not a hash", cheap, true},
      {"empty", "", cheap, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(password_needs_rehash(c.stored, c.cost), c.rehash);
  }
}

TEST(Passwords, RefusesCostsOutsideArgon2Limits) {
  // Zero passes and 1024 bytes of memory are below Argon2's limits, and hash_password reports each
  // as a bad request.
  for (const PasswordCost cost : {PasswordCost{0, cheap.memory_bytes}, PasswordCost{1, 1024}}) {
    const auto stored = hash_password("a long enough password", cost);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, Error::Kind::bad_request);
  }
}

TEST(Passwords, Policy) {
  struct Case {
    const char* what;
    std::string password;
    bool accepted;
  };
  // Accepted passwords are 8 to 1024 bytes of valid UTF-8, counted in bytes; stray bytes,
  // truncated sequences and overlong encodings all count as invalid.
  const Case cases[] = {
      {"7 bytes", "seven77", false},
      {"8 bytes", "eight888", true},
      {"1024 bytes", std::string(1024, 'p'), true},
      {"1025 bytes", std::string(1025, 'p'), false},
      {"multi-byte UTF-8", "пароль-ünïcödé", true},
      {"a stray byte", "password\xff", false},
      {"a truncated sequence", "password\xc3", false},
      {"an overlong encoding", "password\xc0\xaf", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto checked = check_password_policy(c.password);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().kind, Error::Kind::bad_request);
      // The empty password is skipped because finding an empty string always matches at position
      // 0.
      if (!c.password.empty())
        EXPECT_EQ(checked.error().message.find(c.password), std::string::npos);
    }
  }
  // Hashing itself refuses what no policy allows, so a huge body cannot pin a hashing thread.
  EXPECT_FALSE(hash_password(std::string(1025, 'p'), cheap));
}

}  // namespace
}  // namespace talvora::server::auth
