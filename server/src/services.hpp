// What the routes of every area share: the configuration, the database, the access-token keys,
// the session rules and the clock. Made once by the serve command (or a test) and outliving the
// server; every member is safe to use from several threads.
#pragma once

#include <cstdint>
#include <functional>

#include "auth/access_token.hpp"
#include "config/config.hpp"
#include "store/database.hpp"
#include "store/sessions.hpp"

namespace talvora::server {

struct Services {
  const config::Config& config;
  store::Database& db;
  const auth::AccessTokens& tokens;
  store::SessionRules rules;
  // Wall-clock time in Unix milliseconds; tests give their own.
  std::function<std::int64_t()> now_ms;
};

// The session rules the configuration sets.
inline store::SessionRules session_rules(const config::Config& c) {
  store::SessionRules rules;
  rules.free_session_ms = c.free_session_seconds * 1000;
  rules.free_cooldown_ms = c.free_cooldown_seconds * 1000;
  rules.full_block_ms = c.full_block_seconds * 1000;
  rules.full_cap_ms = c.full_cap_seconds * 1000;
  rules.out_of_credit_grace_ms = c.out_of_credit_grace_seconds * 1000;
  rules.store_after_end_ms = c.store_after_end_seconds * 1000;
  return rules;
}

}  // namespace talvora::server
