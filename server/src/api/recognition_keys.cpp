/*
 * Makes, records and deletes the speech-recognition keys handed to sessions. issue_key either
 * mints a signed key here, as an HMAC-SHA256 over a prefixed base64url claims object, or asks
 * Deepgram for one when the KeySource holds an account. remember_key records every issued key with
 * its expiry. discard_key and revoke_session_keys delete only Deepgram keys and do nothing for
 * signed ones. Once a key exists, failures are logged rather than returned.
 */
#include "api/recognition_keys.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "auth/sodium.hpp"
#include "base/log.hpp"
#include "store/usage.hpp"

namespace talvora::server::api {
namespace {

constexpr std::string_view prefix = "tvk1";

// The MAC is keyed with the whole secret. The hash state is zeroed afterwards so the key material
// does not stay behind on the stack.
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
  // An environment variable that is set but empty counts as unset and falls through to the
  // development secret.
  const char* env = std::getenv(std::string(recognition_secret_env).c_str());
  if (env != nullptr && *env != '\0') return env;
  return std::string(recognition_dev_secret);
}

Result<std::string> mint_recognition_key(std::string_view secret, std::string_view session_id,
                                         std::int64_t expires_at_ms) {
  // Checked before randombytes_buf, so an unready libsodium yields internal rather than a key with
  // an unrandom nonce.
  if (!auth::sodium_ready()) return fail(Error::internal("internal error"));
  std::array<unsigned char, 8> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  // Eight random bytes become 16 hex digits plus the terminator that sodium_bin2hex writes.
  std::array<char, 2 * 8 + 1> nonce_hex{};
  sodium_bin2hex(nonce_hex.data(), nonce_hex.size(), nonce.data(), nonce.size());
  // The members in this order, without spaces, like the recognition service's own tools write it.
  const std::int64_t expires =
      expires_at_ms >= 0 ? expires_at_ms / 1000 : -((-expires_at_ms + 999) / 1000);
  // The expiry is floor-divided to seconds: 1999 ms gives 1 and -1 ms gives -1, never rounding up
  // past the real expiry. The session id goes through a JSON dump, so quotes in it are escaped
  // rather than breaking the object.
  const std::string claims = "{\"sid\":" + nlohmann::json(std::string(session_id)).dump() +
                             ",\"exp\":" + std::to_string(expires) + ",\"n\":\"" +
                             nonce_hex.data() + "\"}";
  const std::string payload = auth::base64url_encode(claims);
  const std::string signed_text = std::string(prefix) + "." + payload;
  // The MAC covers the prefix as well as the payload.
  return signed_text + "." + mac(secret, signed_text);
}

}  // namespace talvora::server::api

namespace talvora::server::api {

Result<IssuedKey> issue_key(const KeySource& source, std::string_view session_id,
                            std::int64_t now) {
  // The recorded expiry is computed the same way for both sources. Deepgram is given the lifetime
  // in whole seconds, so a 1500 ms ttl asks for a 1 s key while expires_at still says now+1500.
  const std::int64_t expires = now + source.ttl_ms;
  if (!source.deepgram) {
    auto key = mint_recognition_key(source.secret, session_id, expires);
    if (!key) return fail(key.error());
    return IssuedKey{std::move(*key), std::nullopt, expires};
  }
  auto key = deepgram::create_key(*source.deepgram, "talvora session " + std::string(session_id),
                                  source.ttl_ms / 1000);
  if (!key) return fail(key.error());
  return IssuedKey{std::move(key->key), std::move(key->id), expires};
}

void remember_key(store::Database& db, std::string_view session_id, const IssuedKey& key,
                  std::int64_t now) {
  // Only Deepgram keys have an id. Signed keys are recorded without one and appear as "(signed)"
  // in the log.
  std::optional<std::string_view> id;
  if (key.api_key_id) id = *key.api_key_id;
  auto noted = store::recognition_keys::add(db, session_id, id, now, key.expires_at_ms);
  if (!noted)
    logs::err({"[api] recognition key ", key.api_key_id.value_or("(signed)"), " of session ",
               session_id, " was not recorded: ", noted.error().message});
}

void discard_key(const KeySource& source, const IssuedKey& key) {
  // This does nothing for signed keys and whenever no Deepgram account is configured.
  if (!source.deepgram || !key.api_key_id) return;
  if (!deepgram::delete_key(*source.deepgram, *key.api_key_id))
    logs::err(
        {"[api] unused Deepgram key ", *key.api_key_id, " was not deleted; it expires by itself"});
}

void revoke_session_keys(const KeySource& source, store::Database& db, std::string_view session_id,
                         std::int64_t now) {
  if (!source.deepgram) return;
  auto ids = store::recognition_keys::to_delete(db, session_id, now);
  if (!ids) {
    logs::err({"[api] the Deepgram keys of session ", session_id,
               " could not be listed for deletion: ", ids.error().message});
    return;
  }
  // A key whose deletion fails is left unmarked.
  for (const std::string& id : *ids) {
    if (!deepgram::delete_key(*source.deepgram, id)) {
      logs::err({"[api] Deepgram key ", id, " of session ", session_id,
                 " was not deleted; it expires by itself"});
      continue;
    }
    // A key is marked only after Deepgram has confirmed its deletion.
    if (auto marked = store::recognition_keys::mark_deleted(db, id, now); !marked)
      logs::err(
          {"[api] Deepgram key ", id, " was deleted but not marked: ", marked.error().message});
  }
}

}  // namespace talvora::server::api
