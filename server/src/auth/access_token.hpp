// Access tokens: HS256 JSON Web Tokens the page reads without checking (it decodes the payload
// for `exp`, `iss`, `sub`, `email` and `user_metadata`) and the server checks strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace talvora::server::auth {

inline constexpr std::string_view token_audience = "authenticated";
inline constexpr std::size_t min_signing_key_bytes = 32;

// What an access token says about its holder.
struct AccessClaims {
  std::string user_id;  // `sub`
  std::string email;
  std::optional<std::string> full_name;  // `user_metadata.full_name`
  std::string session_id;
  std::string role = "authenticated";
  std::int64_t issued_at = 0;   // `iat`, Unix seconds
  std::int64_t expires_at = 0;  // `exp`, Unix seconds

  bool operator==(const AccessClaims&) const = default;
};

// The issuer the page expects: its configured sign-in URL, trimmed and without trailing slashes,
// followed by "/auth/v1".
std::string issuer_for(std::string_view public_auth_url);

// Mints and checks access tokens with one signing key and one issuer. Immutable after creation:
// safe to share between threads.
class AccessTokens {
 public:
  // bad_request when the key is shorter than 32 bytes (the message never quotes it).
  static Result<AccessTokens> create(std::string signing_key, std::string_view public_auth_url);

  AccessTokens(const AccessTokens&) = default;
  AccessTokens(AccessTokens&&) noexcept = default;
  AccessTokens& operator=(const AccessTokens&) = default;
  AccessTokens& operator=(AccessTokens&&) noexcept = default;
  ~AccessTokens();

  const std::string& issuer() const { return issuer_; }

  // The signed token of `claims` (iss and aud are this issuer and "authenticated").
  std::string mint(const AccessClaims& claims) const;

  // The claims of a token signed with this key for this issuer and audience that has not expired
  // at `now` (Unix seconds). unauthorized otherwise, with a reason that never quotes the token.
  Result<AccessClaims> verify(std::string_view token, std::int64_t now) const;

 private:
  AccessTokens(std::string key, std::string issuer)
      : key_(std::move(key)), issuer_(std::move(issuer)) {}

  std::string signature(std::string_view signing_input) const;

  std::string key_;
  std::string issuer_;
};

}  // namespace talvora::server::auth
