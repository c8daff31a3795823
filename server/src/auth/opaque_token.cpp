/*
 * Issues opaque tokens from libsodium's random source, checks that text has their shape before any
 * lookup, and turns a token into the hexadecimal SHA-256 digest under which it is stored.
 */
#include "auth/opaque_token.hpp"

#include <sodium.h>

#include <array>

namespace talvora::server::auth {

Result<std::string> new_opaque_token() {
  if (!sodium_ready()) return fail(Error::internal("random source unavailable"));
  std::array<unsigned char, opaque_token_bytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string token =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The raw random bytes are wiped once encoded, so only the returned text still holds the token.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

bool is_opaque_token(std::string_view text) {
  // The length test is cheap and comes first; 43 characters can still fail to decode, which the
  // second test catches.
  if (text.size() != opaque_token_chars) return false;
  const auto bytes = base64url_decode(text);
  return bytes && bytes->size() == opaque_token_bytes;
}

std::string opaque_token_digest(std::string_view token) {
  sodium_ready();  // SHA-256 needs no start, but libsodium asks for one before any call
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  // The buffer holds 64 hexadecimal digits plus the terminating zero that sodium_bin2hex writes,
  // and the returned string leaves that zero out.
  return std::string(hex.data(), hex.size() - 1);
}

}  // namespace talvora::server::auth
