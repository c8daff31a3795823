// Sign-in refresh tokens, kept as their SHA-256 (hex). Each is redeemed once: rotation marks it
// used and adds its successor to the same family; presenting a used one again revokes the whole
// family (a stolen copy was redeemed by someone).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.hpp"

namespace talvora::server::store {

struct RefreshToken {
  std::string token_hash;
  std::string user_id;
  std::string family_id;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> used_at;
  std::optional<std::int64_t> revoked_at;
};

namespace refresh_tokens {

// A token of a new family (a sign-in), or of `family_id`.
Result<RefreshToken> issue(Database& db, std::string_view user_id, std::string_view token_hash,
                           std::int64_t expires_at, std::int64_t now,
                           std::optional<std::string_view> family_id = std::nullopt);

// Redeems `old_hash` for `new_hash` in one transaction: the successor. Refused with not_found
// for an unknown token, conflict for one already used (its family is revoked, and stays so),
// unauthorized for an expired or revoked one or a disabled account.
Result<RefreshToken> rotate(Database& db, std::string_view old_hash, std::string_view new_hash,
                            std::int64_t new_expires_at, std::int64_t now);

Result<RefreshToken> find(Database& db, std::string_view token_hash);

// Revokes the family of `token_hash` (sign-out): how many tokens changed.
Result<std::int64_t> revoke_family_of(Database& db, std::string_view token_hash, std::int64_t now);
// Revokes every token of the user (sign-out everywhere).
Result<std::int64_t> revoke_all(Database& db, std::string_view user_id, std::int64_t now);

}  // namespace refresh_tokens
}  // namespace talvora::server::store
