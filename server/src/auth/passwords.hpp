// Passwords: Argon2id hashes in libsodium's self-describing string form ("$argon2id$v=19$m=…"),
// checked against them, and the policy a new password must meet. Hashing takes tens of
// milliseconds and tens of megabytes at the "interactive" cost: call it on the blocking pool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"

namespace talvora::server::auth {

// Argon2id's cost: passes over memory and the memory itself.
struct PasswordCost {
  unsigned long long ops;
  std::size_t memory_bytes;

  static PasswordCost interactive();  // libsodium's interactive limits (2 passes, 64 MiB)
  static PasswordCost moderate();     // 3 passes, 256 MiB
  static PasswordCost min();          // the smallest Argon2id allows: for tests only

  bool operator==(const PasswordCost&) const = default;
};

inline constexpr std::size_t min_password_bytes = 8;
inline constexpr std::size_t max_password_bytes = 1024;

// A new password's policy: 8 to 1024 bytes of valid UTF-8. bad_request otherwise; the message
// never quotes the password.
Result<void> check_password_policy(std::string_view password);

// The stored form of `password` (at most 127 characters). bad_request for a cost outside
// Argon2id's limits or a password over the policy's length; internal when memory runs out.
Result<std::string> hash_password(std::string_view password,
                                  const PasswordCost& cost = PasswordCost::interactive());

// Whether `password` matches the stored form. A malformed stored form, or a password longer than
// the policy allows, never matches.
bool verify_password(std::string_view password, std::string_view stored);

// Whether a stored form should be replaced at the next successful sign-in: another algorithm,
// another cost than `cost`, or a form that cannot be read.
bool password_needs_rehash(std::string_view stored,
                           const PasswordCost& cost = PasswordCost::interactive());

}  // namespace talvora::server::auth
