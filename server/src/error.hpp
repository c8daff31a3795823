// The service's error value: what went wrong, in the words a client may see, and its kind, which
// decides the HTTP status. Every fallible function of the service returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace talvora::server {

struct Error {
  enum class Kind {
    bad_request,       // 400: malformed or missing input
    unauthorized,      // 401: no credential, or a wrong, expired or revoked one
    payment_required,  // 402: not enough credits
    forbidden,         // 403: a credential that may not do this
    not_found,         // 404: nothing of this caller's by that name
    conflict,          // 409: the state does not allow it (already ended, cooldown)
    too_large,         // 413: over a size limit
    too_many,          // 429: rate-limited
    unavailable,       // 503: a dependency is down or timed out
    internal,          // 500: our fault; the message is generic, the cause is logged
  };

  Kind kind;
  std::string message;

  static Error bad_request(std::string m) { return {Kind::bad_request, std::move(m)}; }
  static Error unauthorized(std::string m) { return {Kind::unauthorized, std::move(m)}; }
  static Error payment_required(std::string m) { return {Kind::payment_required, std::move(m)}; }
  static Error forbidden(std::string m) { return {Kind::forbidden, std::move(m)}; }
  static Error not_found(std::string m) { return {Kind::not_found, std::move(m)}; }
  static Error conflict(std::string m) { return {Kind::conflict, std::move(m)}; }
  static Error too_large(std::string m) { return {Kind::too_large, std::move(m)}; }
  static Error too_many(std::string m) { return {Kind::too_many, std::move(m)}; }
  static Error unavailable(std::string m) { return {Kind::unavailable, std::move(m)}; }
  static Error internal(std::string m) { return {Kind::internal, std::move(m)}; }

  int http_status() const {
    switch (kind) {
      case Kind::bad_request:
        return 400;
      case Kind::unauthorized:
        return 401;
      case Kind::payment_required:
        return 402;
      case Kind::forbidden:
        return 403;
      case Kind::not_found:
        return 404;
      case Kind::conflict:
        return 409;
      case Kind::too_large:
        return 413;
      case Kind::too_many:
        return 429;
      case Kind::unavailable:
        return 503;
      case Kind::internal:
        return 500;
    }
    return 500;
  }

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace talvora::server
