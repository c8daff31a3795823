/*
 * Keeps the site's cookie sign-in in the refresh-token table. Each cookie token is stored under
 * the digest of "site:" plus the token, so it forms its own family and is looked up and revoked
 * through the same store calls. csrf_token derives a per-cookie form token with a different
 * prefix. same_origin compares the Origin or Referer with the public URL or the Host. The
 * remaining helpers parse the Cookie header and build Set-Cookie.
 */
#include "site/browser.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "auth/opaque_token.hpp"
#include "store/refresh_tokens.hpp"

namespace talvora::server::site {

namespace {

std::string stored_digest(std::string_view token) {
  // The prefix keeps this digest apart from the unprefixed digest that refresh computes, so a
  // cookie token and an app refresh token never find each other's row.
  return auth::opaque_token_digest(std::string("site:").append(token));
}

// "https://Host:1/x" → "https://host:1"; "" when it is no absolute http(s) URL.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin(url.substr(0, end));
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!origin.starts_with("http://") && !origin.starts_with("https://")) return {};
  return origin;
}

}  // namespace

Result<std::string> open_browser_session(Services& services, const store::User& user) {
  auto token = auth::new_opaque_token();
  if (!token) return fail(token.error());
  const std::int64_t now = services.now_ms();
  // The cookie session lives as long as an app refresh token. post_sign_in sets the cookie's
  // Max-Age from the same number of days.
  const std::int64_t expires = now + services.config.refresh_token_ttl_days * 86'400'000;
  auto issued =
      store::refresh_tokens::issue(services.db, user.id, stored_digest(*token), expires, now);
  if (!issued) return fail(issued.error());
  // Only the digest is stored. The plain token is returned once, to go into the cookie.
  return std::move(*token);
}

Result<Browser> find_browser_session(Services& services, std::string_view token) {
  const Error signed_out = Error::unauthorized("not signed in");
  // Every way of not being signed in maps to one unauthorized error. Other store failures pass
  // through so the caller can report them as failures.
  if (!auth::is_opaque_token(token)) return fail(signed_out);
  auto row = store::refresh_tokens::find(services.db, stored_digest(token));
  if (!row) return fail(row.error().kind == Error::Kind::not_found ? signed_out : row.error());
  // A row that has been used counts as signed out. Expiry falls at exactly expires_at.
  if (row->used_at || row->revoked_at || row->expires_at <= services.now_ms())
    return fail(signed_out);
  auto user = store::users::find_by_id(services.db, row->user_id);
  if (!user) return fail(user.error().kind == Error::Kind::not_found ? signed_out : user.error());
  if (user->disabled) return fail(signed_out);
  return Browser{std::move(*user), std::string(token)};
}

Result<void> close_browser_session(Services& services, std::string_view token) {
  // A malformed or unknown token counts as already signed out, so the caller goes on to clear the
  // cookie.
  if (!auth::is_opaque_token(token)) return {};
  auto revoked =
      store::refresh_tokens::revoke_family_of(services.db, stored_digest(token), services.now_ms());
  if (!revoked && revoked.error().kind != Error::Kind::not_found) return fail(revoked.error());
  return {};
}

std::string csrf_token(std::string_view cookie_token) {
  // The "csrf:" prefix makes this value differ from the stored "site:" digest, so printing it into
  // a page does not show the row's key.
  return auth::opaque_token_digest(std::string("csrf:").append(cookie_token));
}

std::optional<std::string> cookie_value(const http::Request& request, std::string_view name) {
  auto header = request.header("Cookie");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  // Pairs are split on ';' and leading spaces are trimmed. The name must match exactly and the
  // first match wins, so "a=1; b=x " with name b gives "x".
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string_view value = pair.substr(eq + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string set_cookie(const config::Config& config, std::string_view value,
                       std::int64_t max_age_seconds) {
  std::string out(cookie_name);
  out.append("=")
      .append(value)
      .append("; Path=/; Max-Age=")
      .append(std::to_string(max_age_seconds));
  out.append("; HttpOnly; SameSite=Lax");
  // Secure is added only when the public URL's origin is https, so a plain-http setup still gets
  // its cookie back.
  if (origin_of(config.public_url).starts_with("https://")) out.append("; Secure");
  return out;
}

bool same_origin(const http::Request& request, std::string_view public_url) {
  std::string origin;
  if (auto o = request.header("Origin")) {
    if (*o == "null") return false;
    origin = origin_of(*o);
    if (origin.empty()) return false;
  } else if (auto referer = request.header("Referer")) {
    origin = origin_of(*referer);
    if (origin.empty()) return false;
  } else {
    return true;
  }
  if (origin == origin_of(public_url)) return true;
  if (auto host = request.header("Host")) {
    std::string h(*host);
    std::transform(h.begin(), h.end(), h.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin == "http://" + h || origin == "https://" + h;
  }
  return false;
}

}  // namespace talvora::server::site
