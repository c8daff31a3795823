// Temporary speech-recognition keys handed to a running session: the recognition service checks
// them when a connection opens, without asking this server. A key carries its session and expiry
// and an HMAC-SHA256 over both, made with a secret the recognition service is also given:
//   "tvk1.<base64url JSON {"sid","exp","n"}>.<base64url MAC of "tvk1.<payload>">"
// (exp in Unix seconds; n a random nonce, so that two keys of the same second differ).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace talvora::server::api {

inline constexpr std::string_view recognition_secret_env = "TALVORA_DEV_RECOGNITION_SECRET";
inline constexpr std::string_view recognition_dev_secret =
    "talvora-dev-recognition-secret-not-for-production";

// `value` when set, else $TALVORA_DEV_RECOGNITION_SECRET, else the development secret (what the
// development recognition service falls back to as well).
std::string recognition_secret_for(std::string_view value);

// A key for `session_id` expiring at `expires_at_ms` (the key says the whole second before).
// internal when the random source cannot be used.
Result<std::string> mint_recognition_key(std::string_view secret, std::string_view session_id,
                                         std::int64_t expires_at_ms);

}  // namespace talvora::server::api
