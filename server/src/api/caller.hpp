// Who is calling an "/api/" route: the user behind "x-session-token" (a running session's opaque
// token, known to the database by its digest) or behind "Authorization: Bearer <access token>".
// A request without either, or with a wrong, expired or revoked one, or of a disabled account, is
// refused as unauthorized ({"error":{"message":...}} with 401 through http::error_response).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "http/request.hpp"
#include "services.hpp"
#include "store/sessions.hpp"
#include "store/users.hpp"

namespace talvora::server::api {

struct Caller {
  store::User user;
  // Set when the request came with a session token: the session it belongs to.
  std::optional<store::Session> session;
};

// Whether a route takes the token of a session that has ended: never, for the configured
// store_after_end time after its end (the session's last messages and its end still arrive), or
// always (the heartbeat, which tells the app that its session has ended).
enum class EndedSessions { refused, within_grace, any };

// The credentials a request carries, copied out of it.
struct Credentials {
  std::string session_token;  // "x-session-token"; empty when absent
  std::string authorization;  // "Authorization"; empty when absent
};
Credentials credentials_of(const http::Request& request);

// Blocking (database reads): call it on the blocking pool.
Result<Caller> identify_blocking(const Services& services, const Credentials& credentials,
                                 EndedSessions ended);

// For a route's handler: identifies the caller on the blocking pool.
boost::asio::awaitable<Result<Caller>> identify(const Services& services,
                                                const http::Request& request,
                                                EndedSessions ended = EndedSessions::refused);

// For routes that only need to know that the caller may use them (the answer routes): a blocking
// check that succeeds for the token of a live session or a valid access token of an enabled
// account, unauthorized otherwise. `services` must outlive the function.
std::function<Result<void>(const http::Request&)> caller_check(const Services& services);

}  // namespace talvora::server::api
