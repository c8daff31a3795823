// Temporary speech-recognition keys handed to a running session. With a Deepgram account
// configured they are Deepgram's own short-lived keys, created through its key-management API and
// deleted when the session ends. Without one (development, offline) they are signed here, and the
// development recognition service checks them when a connection opens, without asking this
// server: a key carries its session and expiry and an HMAC-SHA256 over both, made with a secret
// the recognition service is also given:
//   "tvk1.<base64url JSON {"sid","exp","n"}>.<base64url MAC of "tvk1.<payload>">"
// (exp in Unix seconds; n a random nonce, so that two keys of the same second differ).
// Every key handed out is remembered with its session (store/usage.hpp): its expiry bounds the
// session's recognition time, and a Deepgram key's id is what its deletion needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "deepgram/keys.hpp"
#include "error.hpp"
#include "store/database.hpp"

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

// Where a session's keys come from.
struct KeySource {
  std::string secret;  // for signed keys
  std::int64_t ttl_ms = 600'000;
  std::optional<deepgram::Account> deepgram;  // set: Deepgram's keys
};

struct IssuedKey {
  std::string key;                        // a secret
  std::optional<std::string> api_key_id;  // Deepgram's id of the key
  std::int64_t expires_at_ms = 0;
};

// Blocking: a new key for the session, valid from `now` for the source's lifetime. unavailable
// when Deepgram cannot make one.
Result<IssuedKey> issue_key(const KeySource& source, std::string_view session_id, std::int64_t now);
// Blocking: remembers a key handed to the session. A failure is logged (by the key's id) and
// otherwise ignored: the key still works and expires by itself.
void remember_key(store::Database& db, std::string_view session_id, const IssuedKey& key,
                  std::int64_t now);
// Blocking: deletes a Deepgram key that will not be handed out after all (its session did not
// start); a failure is logged by the key's id.
void discard_key(const KeySource& source, const IssuedKey& key);
// Blocking: deletes the session's Deepgram keys that are still valid; each one that fails to be
// deleted is logged by its id and expires by itself. Nothing without a Deepgram account.
void revoke_session_keys(const KeySource& source, store::Database& db, std::string_view session_id,
                         std::int64_t now);

}  // namespace talvora::server::api
