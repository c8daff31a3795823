// The backend's "/api/" routes other than the answer models': the account's credits and past
// sessions, job posts, résumés, and a session's start, heartbeat, recognition-key refresh,
// transcript and end. Fields, statuses and error bodies are those the page reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "auth/rate_limiter.hpp"
#include "deepgram/keys.hpp"
#include "http/router.hpp"
#include "services.hpp"

namespace talvora::server::api {

struct RouteOptions {
  // The secret recognition keys are signed with; empty: the configuration's recognition_secret,
  // else recognition_secret_for("") (the environment's or the development secret).
  std::string recognition_secret;
  // Unset: the configuration's recognition_key_ttl_seconds.
  std::optional<std::int64_t> recognition_key_ttl_seconds;
  // Where Deepgram's keys are made. Unset: the configuration's deepgram_api_key,
  // deepgram_project_id and deepgram_url when the first two are set, else keys signed with the
  // recognition secret.
  std::optional<deepgram::Account> deepgram;
  // Job-post fetches per account (this instance's count): each holds a blocking thread for up to
  // the fetch's time limit, so one account cannot take them all.
  auth::RateLimit scrape_limit{.per_second = 1.0 / 6, .burst = 10, .max_keys = 100'000};
};

// Registers the routes; `services` must outlive the router.
void add_routes(http::Router& router, Services& services, RouteOptions options = {});

}  // namespace talvora::server::api
