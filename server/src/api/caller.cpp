/*
 * Turns a request's credentials into a Caller along one of two paths: a session token, looked up
 * by its digest and then its user, or a Bearer access token, verified and then its user.
 * identify_blocking takes the session token whenever one is present, so a request carrying both is
 * judged by the session token alone. identify copies the credentials out of the request before
 * offloading, so the blocking job holds only them and a reference to Services. A lookup that finds
 * nothing becomes 401, while any other store error passes through unchanged.
 */
#include "api/caller.hpp"

#include <cctype>
#include <string_view>
#include <utility>

#include "auth/opaque_token.hpp"
#include "http/offload.hpp"

namespace talvora::server::api {
namespace {

constexpr std::string_view bad_session_token = "Invalid or expired session token";

// Strips only spaces and tabs, so "  abc\t" gives "abc". An all-blank input gives an empty view,
// which by_access_token treats as a missing token.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// Compares byte by byte through std::tolower after checking the lengths, so "BEARER" matches
// "bearer" but "bearer " does not.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A lookup that found nothing is the caller's fault (401); a failing database is not.
Error refused_unless_broken(const Error& error, std::string_view message) {
  if (error.kind == Error::Kind::not_found) return Error::unauthorized(std::string(message));
  return error;
}

// Tokens that are not shaped like opaque tokens are refused before any database read. For an ended
// session, any accepts it, refused rejects it, and within_grace accepts it while now - ended_at <=
// store_after_end_ms. For example, with ended_at 1000 and a 60000 ms grace, a call at 61000 passes
// and one at 61001 is refused.
Result<Caller> by_session_token(const Services& s, std::string_view token, EndedSessions ended,
                                std::int64_t now) {
  const Error bad = Error::unauthorized(std::string(bad_session_token));
  if (!auth::is_opaque_token(token)) return fail(bad);
  auto session = store::sessions::find_by_token_hash(s.db, auth::opaque_token_digest(token));
  if (!session) return fail(refused_unless_broken(session.error(), bad_session_token));
  if (session->ended_at && ended != EndedSessions::any &&
      (ended == EndedSessions::refused || now - *session->ended_at > s.rules.store_after_end_ms))
    return fail(bad);
  auto user = store::users::find_by_id(s.db, session->user_id);
  if (!user) return fail(refused_unless_broken(user.error(), bad_session_token));
  if (user->disabled) return fail(bad);
  return Caller{std::move(*user), std::move(*session)};
}

// Splits the header at its first space, so "Bearer  abc " gives scheme "Bearer" and token "abc". A
// header with no space, or an empty header, yields an empty token and "Missing credentials".
Result<Caller> by_access_token(const Services& s, std::string_view authorization,
                               std::int64_t now) {
  const auto space = authorization.find(' ');
  const std::string_view scheme = authorization.substr(0, space);
  const std::string_view token =
      space == std::string_view::npos ? std::string_view() : trim(authorization.substr(space + 1));
  if (!equal_ignoring_case(scheme, "bearer") || token.empty())
    return fail(Error::unauthorized("Missing credentials"));
  // The verifier is given whole seconds. Expiry is told apart only by the word "expired" in its
  // error message.
  auto claims = s.tokens.verify(token, now / 1000);
  if (!claims) {
    const bool expired = claims.error().message.find("expired") != std::string::npos;
    return fail(Error::unauthorized(expired ? "Token expired" : "Invalid token"));
  }
  auto user = store::users::find_by_id(s.db, claims->user_id);
  if (!user) return fail(refused_unless_broken(user.error(), "Invalid token"));
  if (user->disabled) return fail(Error::unauthorized("Account disabled"));
  // An access-token caller has no session, so may_name in the routes lets them name any session
  // id.
  return Caller{std::move(*user), std::nullopt};
}

}  // namespace

Credentials credentials_of(const http::Request& request) {
  Credentials c;
  if (auto token = request.header("x-session-token")) c.session_token = std::string(*token);
  if (auto authorization = request.header("authorization"))
    c.authorization = std::string(*authorization);
  return c;
}

Result<Caller> identify_blocking(const Services& services, const Credentials& credentials,
                                 EndedSessions ended) {
  // The clock is read once and used for both the grace check and token verification.
  const std::int64_t now = services.now_ms();
  if (!credentials.session_token.empty())
    return by_session_token(services, credentials.session_token, ended, now);
  return by_access_token(services, credentials.authorization, now);
}

std::function<Result<void>(const http::Request&)> caller_check(const Services& services) {
  return [&services](const http::Request& request) -> Result<void> {
    auto caller = identify_blocking(services, credentials_of(request), EndedSessions::refused);
    if (!caller) return fail(caller.error());
    return {};
  };
}

boost::asio::awaitable<Result<Caller>> identify(const Services& services,
                                                const http::Request& request, EndedSessions ended) {
  // The credentials are copied into the job, but services is captured by reference and must
  // outlive the await.
  auto job = [&services, credentials = credentials_of(request), ended] {
    return identify_blocking(services, credentials, ended);
  };
  co_return co_await http::offload(std::move(job));
}

}  // namespace talvora::server::api
