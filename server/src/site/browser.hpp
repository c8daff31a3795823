// The browser's own sign-in on the site: an HttpOnly, SameSite=Lax cookie holding an opaque token.
// The token is kept as a refresh-token row of a family of its own, under the digest of
// "site:" + token, so the cookie's value is never a refresh token the token endpoint would
// redeem, and an app's refresh token never opens the site. Signing out revokes the family;
// disabling the account revokes it with the rest. Form posts are checked twice: the Origin (or
// Referer) must be this site, and forms that act on the signed-in account carry a token derived
// from the cookie's value, which a page elsewhere cannot know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "http/request.hpp"
#include "services.hpp"
#include "store/users.hpp"

namespace talvora::server::site {

inline constexpr std::string_view cookie_name = "talvora_site";

struct Browser {
  store::User user;
  std::string token;  // the cookie's value
};

// Blocking (database): run them through http::offload.
// A new cookie token for `user`.
Result<std::string> open_browser_session(Services& services, const store::User& user);
// The signed-in account of a cookie token: unauthorized when unknown, revoked, expired or the
// account is disabled.
Result<Browser> find_browser_session(Services& services, std::string_view token);
Result<void> close_browser_session(Services& services, std::string_view token);

// The form token that goes with a cookie token.
std::string csrf_token(std::string_view cookie_token);
// The value of the cookie `name` in the request's Cookie header.
std::optional<std::string> cookie_value(const http::Request& request, std::string_view name);
// The Set-Cookie value: HttpOnly, SameSite=Lax, Path=/, Secure when public_url is https. An
// empty value with max_age 0 removes the cookie.
std::string set_cookie(const config::Config& config, std::string_view value,
                       std::int64_t max_age_seconds);
// Whether a form post comes from a page of this site: its Origin (else its Referer) is the
// public URL's origin or the origin of the Host it was sent to. A request with neither header
// (not a browser's form) passes; "null" does not.
bool same_origin(const http::Request& request, std::string_view public_url);

}  // namespace talvora::server::site
