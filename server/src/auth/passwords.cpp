/*
 * Hashes passwords with Argon2id into libsodium's self-describing string form, checks a password
 * against such a form, and tells when a stored form should be replaced. Every cost is tested
 * against Argon2id's limits before hashing. A stored form arrives as a string_view and is first
 * copied into a zero-terminated buffer, because libsodium reads it as a C string; a form that does
 * not fit is treated as unreadable.
 */
#include "auth/passwords.hpp"

#include <sodium.h>

#include <array>
#include <optional>

#include "auth/sodium.hpp"
#include "base/utf8_lossy.hpp"

namespace talvora::server::auth {
namespace {

// libsodium reads stored forms as C strings of at most crypto_pwhash_STRBYTES - 1 characters.
std::optional<std::array<char, crypto_pwhash_STRBYTES>> stored_c_string(std::string_view stored) {
  // A form of crypto_pwhash_STRBYTES characters or more leaves no room for the terminating zero,
  // and an embedded zero would cut it short, so both are refused instead of being passed on.
  if (stored.size() >= crypto_pwhash_STRBYTES || stored.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // The buffer starts zero-filled, so the byte after the copied characters already ends the
  // string.
  std::array<char, crypto_pwhash_STRBYTES> out{};
  stored.copy(out.data(), stored.size());
  return out;
}

bool cost_in_limits(const PasswordCost& cost) {
  return cost.ops >= crypto_pwhash_argon2id_OPSLIMIT_MIN &&
         cost.ops <= crypto_pwhash_argon2id_OPSLIMIT_MAX &&
         cost.memory_bytes >= crypto_pwhash_argon2id_MEMLIMIT_MIN &&
         cost.memory_bytes <= crypto_pwhash_argon2id_MEMLIMIT_MAX;
}

}  // namespace

PasswordCost PasswordCost::interactive() {
  return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE, crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::moderate() {
  return {crypto_pwhash_argon2id_OPSLIMIT_MODERATE, crypto_pwhash_argon2id_MEMLIMIT_MODERATE};
}

PasswordCost PasswordCost::min() {
  return {crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN};
}

Result<void> check_password_policy(std::string_view password) {
  if (password.size() < min_password_bytes) {
    return fail(Error::bad_request("password must be at least 8 characters long"));
  }
  if (password.size() > max_password_bytes) {
    return fail(Error::bad_request("password must be at most 1024 bytes long"));
  }
  if (utf8_lossy(password) != password) {
    return fail(Error::bad_request("password must be valid UTF-8 text"));
  }
  return {};
}

Result<std::string> hash_password(std::string_view password, const PasswordCost& cost) {
  // The length cap is tested here as well as in the policy, so an over-long password is never
  // hashed even when check_password_policy was not called first.
  if (password.size() > max_password_bytes) {
    return fail(Error::bad_request("password must be at most 1024 bytes long"));
  }
  if (!cost_in_limits(cost)) return fail(Error::bad_request("password hash cost out of range"));
  if (!sodium_ready()) return fail(Error::internal("password hashing unavailable"));
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(), cost.ops,
                            cost.memory_bytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail(Error::internal("password hashing failed"));
  }
  // libsodium writes a zero-terminated form into the zero-filled buffer, so the string stops at
  // its end and carries no padding.
  return std::string(out.data());
}

bool verify_password(std::string_view password, std::string_view stored) {
  // A libsodium start that failed counts as a mismatch, not an error, so no password is accepted
  // then.
  if (password.size() > max_password_bytes || !sodium_ready()) return false;
  const auto c_stored = stored_c_string(stored);
  return c_stored &&
         crypto_pwhash_str_verify(c_stored->data(), password.data(), password.size()) == 0;
}

bool password_needs_rehash(std::string_view stored, const PasswordCost& cost) {
  // libsodium compares only the cost: it reads an Argon2i form at the same cost as current.
  if (!stored.starts_with(crypto_pwhash_argon2id_STRPREFIX)) return true;
  // A form that will not fit the buffer, or a libsodium start that failed, also asks for a rehash.
  const auto c_stored = stored_c_string(stored);
  // 0: the same cost; 1: another; -1: not a form libsodium reads.
  return !c_stored || !sodium_ready() ||
         crypto_pwhash_str_needs_rehash(c_stored->data(), cost.ops, cost.memory_bytes) != 0;
}

}  // namespace talvora::server::auth
