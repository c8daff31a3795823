/*
 * Checks passwords and issues and rotates tokens for sign-in, and expresses every refusal as a
 * status, a code, a text and a retry delay. A password attempt goes through authenticate: the
 * input is validated, the per-address and per-email limiters are charged, and only then does
 * check_password run off the event loop through http::offload. issue and refresh also offload
 * their database work, and both end in issue_now, which mints an access token whose session id is
 * the refresh family. shared_accounts gives every route of one Services the same Accounts, so they
 * share its limiters and its password-check counter.
 */
#include "signin/accounts.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "auth/opaque_token.hpp"
#include "base/log.hpp"
#include "http/offload.hpp"
#include "store/refresh_tokens.hpp"

namespace talvora::server::signin {

namespace asio = boost::asio;

Refusal Refusal::invalid_credentials() {
  return {400, "invalid_credentials", "Invalid login credentials", 0};
}

Refusal Refusal::validation(std::string message) {
  return {400, "validation_failed", std::move(message), 0};
}

// Only too_many and unavailable get their own status. Every other kind becomes a generic 500,
// including not_found. rate_limited overwrites the retry delay of 1 set here.
Refusal Refusal::from_error(const Error& error) {
  switch (error.kind) {
    case Error::Kind::too_many:
      return {429, "over_request_rate_limit", "Request rate limit reached", 1};
    case Error::Kind::unavailable:
      return {503, "service_unavailable", "Service temporarily unavailable", 0};
    default:
      return {500, "unexpected_failure", "Unexpected failure, please try again", 0};
  }
}

namespace {

Refusal rate_limited(std::chrono::seconds retry_after) {
  Refusal r = Refusal::from_error(Error::too_many(""));
  // A delay that truncates to zero whole seconds is reported as 1, so a 429 never asks for an
  // immediate retry. For example, 0 s gives 1 and 37 s gives 37.
  r.retry_after = std::max<std::int64_t>(1, retry_after.count());
  return r;
}

}  // namespace

std::string client_address(std::string_view peer) {
  // Brackets mark an IPv6 literal. The text between them is returned, or everything after '[' when
  // ']' is missing: "[::1]:5000" gives substr(1, 4 - 1) = "::1".
  if (peer.starts_with('[')) {
    auto close = peer.find(']');
    return std::string(peer.substr(1, close == std::string_view::npos ? peer.size() : close - 1));
  }
  auto colon = peer.rfind(':');
  if (colon != std::string_view::npos && peer.find(':') == colon) peer = peer.substr(0, colon);
  return std::string(peer);
}

// options_ is declared before the limiters, so it is initialized before they read it. All three
// limiters use the same clock.
Accounts::Accounts(Services& services, Options options)
    : services_(services),
      options_(std::move(options)),
      per_address_(options_.per_address, options_.clock),
      per_email_(options_.per_email, options_.clock),
      refresh_per_address_(options_.refresh_per_address, options_.clock) {
  // The hash an unknown account's attempt is checked against, so that it costs what a real
  // account's does. Its password is random and thrown away.
  auto random = auth::new_opaque_token();
  // If no random token can be made, the hashing step is skipped. Either failure is only logged,
  // and construction still succeeds.
  auto hashed = random ? auth::hash_password(*random, options_.cost) : fail(random.error());
  if (hashed) {
    dummy_hash_ = std::move(*hashed);
  } else {
    logs::err({"[signin] cannot make the stand-in password hash: ", hashed.error().message});
  }
}

// Exactly one verification runs after a successful or not_found lookup. It checks against the
// stored hash, or against dummy_hash_ for an unknown or password-less account, so both cases cost
// the same hashing. Any other lookup failure returns before hashing. A disabled account is
// reported only after its password matched, so a wrong guess cannot tell it apart.
Outcome<store::User> Accounts::check_password(const std::string& email, std::string_view password) {
  auto user = store::users::find_by_email(services_.db, email);
  if (!user && user.error().kind != Error::Kind::not_found)
    return std::unexpected(Refusal::from_error(user.error()));
  const bool has_hash = user && user->password_hash.has_value();
  const std::string& stored = has_hash ? *user->password_hash : dummy_hash_;
  const bool matches = auth::verify_password(password, stored);
  // The counter is incremented whether or not the password matched; password_checks() reads it.
  checks_.fetch_add(1);
  if (!has_hash || !matches) return std::unexpected(Refusal::invalid_credentials());
  if (user->disabled) return std::unexpected(Refusal{400, "user_banned", "User is banned", 0});
  // The rehash needs the plaintext password, so it can only happen here, right after a successful
  // match.
  if (auth::password_needs_rehash(stored, options_.cost)) {
    // A hash of an older cost is replaced now that the password is known; a failure keeps the old.
    auto fresh = auth::hash_password(password, options_.cost);
    auto saved = fresh ? store::users::set_password_hash(services_.db, user->id, *fresh)
                       : Result<void>(fail(fresh.error()));
    if (!saved) logs::err({"[signin] password rehash failed: ", saved.error().message});
  }
  return std::move(*user);
}

// Without a family, a new refresh token is generated, only its digest is stored as a new family,
// and the plain token is returned. With a family, refresh_token is left empty for the caller to
// fill. Times are in whole seconds: now_ms 5,500 with a 3600 s TTL gives issued_at 5 and
// expires_at 3605.
Outcome<Issued> Accounts::issue_now(const store::User& user, std::optional<std::string> family) {
  const std::int64_t now_ms = services_.now_ms();
  const config::Config& config = services_.config;
  std::string refresh;
  if (!family) {
    auto token = auth::new_opaque_token();
    if (!token) return std::unexpected(Refusal::from_error(token.error()));
    // This converts days to milliseconds: 30 days is 30 × 86,400,000 = 2,592,000,000 ms after now.
    const std::int64_t expires = now_ms + config.refresh_token_ttl_days * 86'400'000;
    auto issued = store::refresh_tokens::issue(services_.db, user.id,
                                               auth::opaque_token_digest(*token), expires, now_ms);
    if (!issued) return std::unexpected(Refusal::from_error(issued.error()));
    family = issued->family_id;
    refresh = std::move(*token);
  }
  Issued out;
  out.refresh_token = std::move(refresh);
  out.expires_in = config.access_token_ttl_seconds;
  auth::AccessClaims claims;
  claims.user_id = user.id;
  claims.email = user.email;
  claims.full_name = user.full_name;
  claims.session_id = *family;  // one sign-in's tokens share it, as its refresh tokens do
  claims.issued_at = now_ms / 1000;
  claims.expires_at = claims.issued_at + out.expires_in;
  out.expires_at = claims.expires_at;
  out.access_token = services_.tokens.mint(claims);
  out.user = user;
  return out;
}

asio::awaitable<Outcome<store::User>> Accounts::authenticate(std::string_view client,
                                                             std::string_view email,
                                                             std::string_view password) {
  // Both the per-email limit and the lookup use the normalized form. An address that normalizes to
  // nothing is refused here, before any limit is charged.
  const std::string address = store::normalize_email(email);
  if (address.empty() || password.empty())
    co_return std::unexpected(Refusal::validation("An email and a password are required"));
  // Both limits are taken before any work, so that a refused attempt costs no hashing.
  if (auto by_client = per_address_.take(client); !by_client)
    co_return std::unexpected(rate_limited(by_client.retry_after));
  if (auto by_email = per_email_.take(address); !by_email)
    co_return std::unexpected(rate_limited(by_email.retry_after));
  // The password is copied into a string owned by this coroutine's frame. The lambda borrows it
  // and address by reference; that stays valid because the coroutine is suspended until the
  // offloaded work returns.
  std::string secret(password);
  auto work = [this, &address, &secret] { return check_password(address, secret); };
  auto checked = co_await http::offload(std::move(work));
  if (!checked) co_return std::unexpected(Refusal::from_error(checked.error()));
  co_return std::move(*checked);
}

asio::awaitable<Outcome<Issued>> Accounts::issue(const store::User& user) {
  // The user is borrowed by reference, so the caller's User must stay alive across this co_await.
  auto work = [this, &user] { return issue_now(user, std::nullopt); };
  auto issued = co_await http::offload(std::move(work));
  if (!issued) co_return std::unexpected(Refusal::from_error(issued.error()));
  co_return std::move(*issued);
}

asio::awaitable<Outcome<Issued>> Accounts::sign_in(std::string_view client, std::string_view email,
                                                   std::string_view password) {
  // If authentication is refused, nothing is issued, and the refusal, including its 429 retry
  // delay, is returned as is.
  auto user = co_await authenticate(client, email, password);
  if (!user) co_return std::unexpected(std::move(user.error()));
  co_return co_await issue(*user);
}

asio::awaitable<Outcome<Issued>> Accounts::refresh(std::string_view client,
                                                   std::string_view refresh_token) {
  // Malformed, unknown, expired and revoked tokens all get this same refusal.
  const Refusal not_found{400, "refresh_token_not_found",
                          "Invalid Refresh Token: Refresh Token Not Found", 0};
  if (auto allowed = refresh_per_address_.take(client); !allowed)
    co_return std::unexpected(rate_limited(allowed.retry_after));
  // Garbage is refused before any lookup.
  if (!auth::is_opaque_token(refresh_token)) co_return std::unexpected(not_found);
  std::string old_hash = auth::opaque_token_digest(refresh_token);
  // The successor token is generated before rotation, so that rotate can record the new digest in
  // the same store call that retires the old one.
  auto work = [this, &old_hash, &not_found]() -> Outcome<Issued> {
    auto token = auth::new_opaque_token();
    if (!token) return std::unexpected(Refusal::from_error(token.error()));
    const std::int64_t now_ms = services_.now_ms();
    const std::int64_t expires = now_ms + services_.config.refresh_token_ttl_days * 86'400'000;
    // On success, rotate reports the row's user and family. The family is passed on so the new
    // access token keeps the same session id.
    auto rotated = store::refresh_tokens::rotate(
        services_.db, old_hash, auth::opaque_token_digest(*token), expires, now_ms);
    if (!rotated) {
      switch (rotated.error().kind) {
        case Error::Kind::conflict:  // redeemed before: the store has revoked its family
          return std::unexpected(
              Refusal{400, "refresh_token_already_used", "Invalid Refresh Token: Already Used", 0});
        case Error::Kind::not_found:     // never issued
        case Error::Kind::unauthorized:  // expired, revoked, or its account disabled
          return std::unexpected(not_found);
        default:
          return std::unexpected(Refusal::from_error(rotated.error()));
      }
    }
    auto user = store::users::find_by_id(services_.db, rotated->user_id);
    if (!user) return std::unexpected(Refusal::from_error(user.error()));
    auto issued = issue_now(*user, rotated->family_id);
    // issue_now leaves refresh_token empty when it is given a family, so the plain successor is
    // put in here. If issuing failed, the successor is dropped.
    if (issued) issued->refresh_token = std::move(*token);
    return issued;
  };
  auto done = co_await http::offload(std::move(work));
  if (!done) co_return std::unexpected(Refusal::from_error(done.error()));
  co_return std::move(*done);
}

// Accounts are keyed by the Services address and built with default Options. Expired entries are
// pruned on every call, so once all holders release an Accounts, the next call makes a new one
// with fresh limiters. The mutex ensures that concurrent first calls get a single instance.
std::shared_ptr<Accounts> shared_accounts(Services& services) {
  static std::mutex mutex;
  static std::map<const Services*, std::weak_ptr<Accounts>> made;
  std::lock_guard lock(mutex);
  std::erase_if(made, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = made[&services];
  auto accounts = slot.lock();
  if (!accounts) {
    accounts = std::make_shared<Accounts>(services);
    slot = accounts;
  }
  return accounts;
}

}  // namespace talvora::server::signin
