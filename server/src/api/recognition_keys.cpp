#include "api/recognition_keys.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "auth/sodium.hpp"

namespace talvora::server::api {
namespace {

constexpr std::string_view prefix = "tvk1";

std::string mac(std::string_view secret, std::string_view signed_text) {
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> out{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()),
                              secret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(signed_text.data()),
                                signed_text.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return auth::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

}  // namespace

std::string recognition_secret_for(std::string_view value) {
  if (!value.empty()) return std::string(value);
  const char* env = std::getenv(std::string(recognition_secret_env).c_str());
  if (env != nullptr && *env != '\0') return env;
  return std::string(recognition_dev_secret);
}

Result<std::string> mint_recognition_key(std::string_view secret, std::string_view session_id,
                                         std::int64_t expires_at_ms) {
  if (!auth::sodium_ready()) return fail(Error::internal("internal error"));
  std::array<unsigned char, 8> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  std::array<char, 2 * 8 + 1> nonce_hex{};
  sodium_bin2hex(nonce_hex.data(), nonce_hex.size(), nonce.data(), nonce.size());
  // The members in this order, without spaces, like the recognition service's own tools write it.
  const std::int64_t expires =
      expires_at_ms >= 0 ? expires_at_ms / 1000 : -((-expires_at_ms + 999) / 1000);
  const std::string claims = "{\"sid\":" + nlohmann::json(std::string(session_id)).dump() +
                             ",\"exp\":" + std::to_string(expires) + ",\"n\":\"" +
                             nonce_hex.data() + "\"}";
  const std::string payload = auth::base64url_encode(claims);
  const std::string signed_text = std::string(prefix) + "." + payload;
  return signed_text + "." + mac(secret, signed_text);
}

}  // namespace talvora::server::api
