// The area's use of libsodium in one place: its one-time start, base64url without padding and
// comparisons that take the same time whatever the bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvora::server::auth {

// Starts libsodium once per process (safe from several threads); false when it cannot start, after
// which no hashing, signing or random token may be trusted.
bool sodium_ready() noexcept;

// base64url (RFC 4648 §5) without padding.
std::string base64url_encode(std::string_view bytes);

// The bytes of strict base64url text: URL alphabet only, no padding, no white space, no stray bits
// in the last character. nullopt otherwise.
std::optional<std::string> base64url_decode(std::string_view text);

// Whether two strings are equal, in a time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace talvora::server::auth
