// Signing in, shared by the token endpoint and the web site: a password checked under rate limits
// per client address and per e-mail address (counted before any hashing), token pairs issued, and
// refresh tokens rotated through the store. Refusals carry the status, code and text the app's
// sign-in client knows (GoTrue's shape).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/passwords.hpp"
#include "auth/rate_limiter.hpp"
#include "services.hpp"
#include "store/users.hpp"

namespace talvora::server::signin {

struct Options {
  // Password attempts from one address: 20 at once, then one every 5 seconds.
  auth::RateLimit per_address{.per_second = 0.2, .burst = 20};
  // Password attempts for one e-mail address: 5 at once, then one a minute.
  auth::RateLimit per_email{.per_second = 1.0 / 60, .burst = 5};
  // Refresh-token redemptions from one address.
  auth::RateLimit refresh_per_address{.per_second = 2, .burst = 60};
  // The cost of new hashes and of the stand-in hash an unknown account is checked against.
  auth::PasswordCost cost = auth::PasswordCost::interactive();
  auth::RateLimiter::Clock clock = std::chrono::steady_clock::now;
};

// Why a sign-in or a refresh was refused: the status and GoTrue's error_code and msg.
struct Refusal {
  int status = 400;
  std::string code;
  std::string message;
  std::int64_t retry_after = 0;  // seconds, for 429

  static Refusal invalid_credentials();
  static Refusal validation(std::string message);
  // A store or service failure (its cause already logged) in the same shape.
  static Refusal from_error(const Error& error);
};

template <class T>
using Outcome = std::expected<T, Refusal>;

// A signed-in account's tokens.
struct Issued {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;  // seconds
  std::int64_t expires_at = 0;  // Unix seconds
  store::User user;
};

class Accounts {
 public:
  Accounts(Services& services, Options options = {});
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  Services& services() const { return services_; }

  // The account whose password this is. `client` is the peer's address. Refused with 429 when
  // either limit is reached (nothing hashed then); an unknown address and a wrong password are
  // refused alike, after the same hashing work; a disabled account is refused.
  boost::asio::awaitable<Outcome<store::User>> authenticate(std::string_view client,
                                                            std::string_view email,
                                                            std::string_view password);
  // A new token pair of a new family (a new sign-in) for `user`.
  boost::asio::awaitable<Outcome<Issued>> issue(const store::User& user);
  // authenticate, then issue.
  boost::asio::awaitable<Outcome<Issued>> sign_in(std::string_view client, std::string_view email,
                                                  std::string_view password);
  // Redeems a refresh token for its successor and a new access token. A token redeemed before
  // revokes its whole family.
  boost::asio::awaitable<Outcome<Issued>> refresh(std::string_view client,
                                                  std::string_view refresh_token);

  // Password verifications done (real or against the stand-in hash): lets tests see that a
  // refused attempt cost no hashing.
  std::uint64_t password_checks() const { return checks_.load(); }

 private:
  Outcome<store::User> check_password(const std::string& email, std::string_view password);
  Outcome<Issued> issue_now(const store::User& user, std::optional<std::string> family);

  Services& services_;
  Options options_;
  auth::RateLimiter per_address_;
  auth::RateLimiter per_email_;
  auth::RateLimiter refresh_per_address_;
  std::string dummy_hash_;
  std::atomic<std::uint64_t> checks_{0};
};

// The address part of a peer ("192.0.2.1:5000" → "192.0.2.1", "[::1]:5000" → "::1").
std::string client_address(std::string_view peer);

// The Accounts every route of `services` shares (one set of rate limits whether a password comes
// through the token endpoint or the web site): made on first use, kept while routes hold it.
std::shared_ptr<Accounts> shared_accounts(Services& services);

}  // namespace talvora::server::signin
