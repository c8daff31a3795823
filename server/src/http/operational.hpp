// The routes for operators: "/healthz" (200 {"status":"ok"}, or 503 when a health check fails)
// and "/metrics" (the Prometheus text format; with a token, only for "Authorization: Bearer
// <token>", else 401 without a word of why).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http/metrics.hpp"
#include "http/router.hpp"

namespace talvora::server::http {

// A blocking probe of a dependency (a database ping); run on the blocking pool.
struct HealthCheck {
  std::string name;
  std::function<Result<void>()> check;
};

// `metrics` must outlive the router. An empty `metrics_token` leaves "/metrics" open.
void add_operational_routes(Router& router, const Metrics& metrics, std::vector<HealthCheck> checks,
                            std::string metrics_token = {});

// Whether an Authorization header's value is "Bearer <token>" (the scheme in any case), compared
// in a time that does not depend on where they differ.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token);

}  // namespace talvora::server::http
