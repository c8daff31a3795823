/*
 * Mints and checks HS256 tokens. mint joins a fixed header, a JSON payload of the claims and an
 * HMAC-SHA256 over "header.payload", each part base64url-encoded and separated by dots. verify
 * undoes this in a fixed order: size and shape, decoding, a header naming only HS256 with no
 * "crit", and the signature compared in constant time. Only after those does it read expiry,
 * not-before, issuer and audience, and then the claims. The key is wiped when create refuses it
 * and in the destructor, and the HMAC state is wiped after each signature.
 */
#include "auth/access_token.hpp"

#include <sodium.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "auth/sodium.hpp"
#include "base/strict_json.hpp"

namespace talvora::server::auth {
namespace {

using nlohmann::json;

// Far above any token we mint (a few hundred bytes); refuses a large header before any decoding.
constexpr std::size_t max_token_bytes = 8 * 1024;

// Every refusal is unauthorized, so callers get one status whatever the cause.
std::unexpected<Error> refused(std::string reason) {
  return fail(Error::unauthorized(std::move(reason)));
}

std::unexpected<Error> malformed() { return refused("malformed access token"); }

// Built once on first use; the header never varies, so every minted token has the same first part.
const std::string& encoded_header() {
  static const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  return header;
}

// A NumericDate (RFC 7519 §2): seconds, possibly fractional; fractions are dropped.
std::optional<std::int64_t> numeric_date(const json& value) {
  // Integer kinds pass through; an unsigned value above int64's maximum (such as 2^63) is refused
  // instead of wrapping.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto seconds = value.get<std::uint64_t>();
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(seconds);
  }
  if (value.is_number_float()) {
    // Flooring maps 1700000000.9 to 1700000000 and -0.5 to -1; the 9e15 bound keeps NaN,
    // infinities and huge values away from the cast.
    const double seconds = std::floor(value.get<double>());
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9e15) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
  }
  return std::nullopt;
}

// A string member, when present. false when it is present with another type.
bool read_string(const json& object, const char* name, std::string& out) {
  const auto it = object.find(name);
  // Absence leaves `out` as the caller set it, so defaults survive; only a wrong type fails.
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// `aud` may be one string or an array; an array matches when any string entry equals the audience,
// and other entries are ignored. Absent or any other type fails.
bool audience_matches(const json& payload) {
  const auto it = payload.find("aud");
  if (it == payload.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == token_audience;
  if (!it->is_array()) return false;
  for (const auto& entry : *it) {
    if (entry.is_string() && entry.get_ref<const std::string&>() == token_audience) return true;
  }
  return false;
}

}  // namespace

std::string issuer_for(std::string_view public_auth_url) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto url = public_auth_url;
  const auto first = url.find_first_not_of(blanks);
  url = first == std::string_view::npos ? std::string_view{} : url.substr(first);
  // On an all-blank input, find_last_not_of gives npos and npos + 1 wraps to 0, so the view stays
  // empty and the result is just "/auth/v1"; "  u//  " gives "u/auth/v1".
  url = url.substr(0, url.find_last_not_of(blanks) + 1);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url) + "/auth/v1";
}

Result<AccessTokens> AccessTokens::create(std::string signing_key,
                                          std::string_view public_auth_url) {
  // The rejected key is wiped before it is dropped, and the message never quotes it.
  if (signing_key.size() < min_signing_key_bytes) {
    sodium_memzero(signing_key.data(), signing_key.size());
    return fail(Error::bad_request("the token signing key must be at least 32 bytes long"));
  }
  if (!sodium_ready()) return fail(Error::internal("token signing unavailable"));
  return AccessTokens(std::move(signing_key), issuer_for(public_auth_url));
}

AccessTokens::~AccessTokens() { sodium_memzero(key_.data(), key_.size()); }

// The result is the 32 raw MAC bytes, not encoded; the state holds key-derived data, hence the
// wipe.
std::string AccessTokens::signature(std::string_view signing_input) const {
  crypto_auth_hmacsha256_state state;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key_.data()),
                              key_.size());
  crypto_auth_hmacsha256_update(
      &state, reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
  crypto_auth_hmacsha256_final(&state, mac);
  sodium_memzero(&state, sizeof state);
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

std::string AccessTokens::mint(const AccessClaims& claims) const {
  nlohmann::ordered_json metadata;
  metadata["email"] = claims.email;
  // Left out when unset or empty; verify reads an empty name as absent, so both come back as
  // nullopt.
  if (claims.full_name && !claims.full_name->empty()) metadata["full_name"] = *claims.full_name;
  nlohmann::ordered_json payload;
  payload["iss"] = issuer_;
  payload["sub"] = claims.user_id;
  payload["aud"] = token_audience;
  payload["role"] = claims.role;
  payload["email"] = claims.email;
  payload["iat"] = claims.issued_at;
  payload["exp"] = claims.expires_at;
  payload["user_metadata"] = std::move(metadata);
  payload["session_id"] = claims.session_id;
  // Names and addresses come from outside: bytes that are not UTF-8 become U+FFFD, never a throw.
  std::string token =
      encoded_header() + "." +
      base64url_encode(payload.dump(-1, ' ', false, json::error_handler_t::replace));
  // The MAC covers the encoded "header.payload" exactly, the same prefix verify re-signs up to the
  // second dot.
  token += "." + base64url_encode(signature(token));
  return token;
}

Result<AccessClaims> AccessTokens::verify(std::string_view token, std::int64_t now) const {
  // The length limit comes before any decoding or parsing.
  if (token.size() > max_token_bytes) return malformed();
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return malformed();
  // Exactly two dots: "a.b" and "a.b.c.d" are both malformed.
  const auto second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos) {
    return malformed();
  }
  const auto header_text = base64url_decode(token.substr(0, first_dot));
  const auto payload_text =
      base64url_decode(token.substr(first_dot + 1, second_dot - first_dot - 1));
  const auto mac = base64url_decode(token.substr(second_dot + 1));
  if (!header_text || !payload_text || !mac) return malformed();

  const auto header = parse_strict_json(*header_text);
  if (!header || !header->is_object()) return malformed();
  const auto alg = header->find("alg");
  // Only HS256: "none", other HMAC sizes and public-key algorithms (whose verification with a
  // shared secret as the "public key" is the classic confusion) are all refused. A header naming
  // extensions that must be understood ("crit") names none we know.
  if (alg == header->end() || !alg->is_string() || *alg != "HS256" || header->contains("crit")) {
    return refused("unsupported token algorithm");
  }
  // The payload is parsed only after the signature matches, so unsigned payload content is never
  // interpreted; the comparison takes the same time wherever the bytes differ.
  if (!constant_time_equal(*mac, signature(token.substr(0, second_dot)))) {
    return refused("invalid token signature");
  }

  const auto payload = parse_strict_json(*payload_text);
  if (!payload || !payload->is_object()) return malformed();
  const auto exp = payload->find("exp");
  if (exp == payload->end()) return refused("token has no expiry");
  const auto expires_at = numeric_date(*exp);
  if (!expires_at) return malformed();
  // `exp` is exclusive: with exp = 100, now = 100 is already expired. `nbf` is inclusive: now =
  // nbf passes.
  if (now >= *expires_at) return refused("access token expired");
  if (const auto nbf = payload->find("nbf"); nbf != payload->end()) {
    const auto not_before = numeric_date(*nbf);
    if (!not_before) return malformed();
    if (now < *not_before) return refused("access token not yet valid");
  }
  const auto iss = payload->find("iss");
  if (iss == payload->end() || !iss->is_string() || *iss != issuer_) {
    return refused("wrong token issuer");
  }
  if (!audience_matches(*payload)) return refused("wrong token audience");

  AccessClaims claims;
  claims.expires_at = *expires_at;
  // An absent `iat` leaves issued_at at 0.
  if (const auto iat = payload->find("iat"); iat != payload->end()) {
    const auto issued_at = numeric_date(*iat);
    if (!issued_at) return malformed();
    claims.issued_at = *issued_at;
  }
  // Cleared so a token without `role` yields an empty role, not the struct's "authenticated"
  // default.
  claims.role.clear();
  if (!read_string(*payload, "sub", claims.user_id) ||
      !read_string(*payload, "email", claims.email) ||
      !read_string(*payload, "role", claims.role) ||
      !read_string(*payload, "session_id", claims.session_id)) {
    return malformed();
  }
  // A `sub` that is missing and one that is empty are both refused here.
  if (claims.user_id.empty()) return refused("token has no subject");
  if (const auto meta = payload->find("user_metadata"); meta != payload->end()) {
    if (!meta->is_object()) return malformed();
    std::string name;
    if (!read_string(*meta, "full_name", name)) return malformed();
    if (!name.empty()) claims.full_name = std::move(name);
  }
  return claims;
}

}  // namespace talvora::server::auth
