// The routes for operators: "/healthz" (200 {"status":"ok"}, or 503 when a health check fails)
// and "/metrics" (the Prometheus text format).
#pragma once

#include <functional>
#include <string>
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

// `metrics` must outlive the router.
void add_operational_routes(Router& router, const Metrics& metrics,
                            std::vector<HealthCheck> checks);

}  // namespace talvora::server::http
