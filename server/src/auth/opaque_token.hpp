// Opaque tokens (refresh tokens, session tokens): random strings the client keeps and the server
// knows only by their digest, so a copy of the database redeems nothing.
#pragma once

#include <string>
#include <string_view>

#include "auth/sodium.hpp"  // constant_time_equal
#include "error.hpp"

namespace talvora::server::auth {

inline constexpr std::size_t opaque_token_bytes = 32;
inline constexpr std::size_t opaque_token_chars = 43;  // base64url of 32 bytes, no padding

// A new token: 32 random bytes as base64url without padding. internal when the system's random
// source cannot be used.
Result<std::string> new_opaque_token();

// Whether `text` has the shape of a token we issue (43 base64url characters that decode to 32
// bytes): a cheap refusal of garbage before any lookup.
bool is_opaque_token(std::string_view text);

// The stored form of a token: its SHA-256 as 64 lower-case hexadecimal digits.
std::string opaque_token_digest(std::string_view token);

}  // namespace talvora::server::auth
