#include "http/operational.hpp"

#include <memory>

#include "http/offload.hpp"

namespace talvora::server::http {

void add_operational_routes(Router& router, const Metrics& metrics,
                            std::vector<HealthCheck> checks) {
  auto shared_checks = std::make_shared<const std::vector<HealthCheck>>(std::move(checks));
  router.get("/healthz",
             [shared_checks](const Request&) -> boost::asio::awaitable<Result<Response>> {
               for (const HealthCheck& health : *shared_checks) {
                 Result<void> outcome = co_await offload(health.check);
                 if (!outcome) {
                   co_return json_response(
                       {{"status", "unavailable"},
                        {"error", {{"message", health.name + ": " + outcome.error().message}}}},
                       503);
                 }
               }
               co_return json_response({{"status", "ok"}});
             });
  router.get("/metrics", [&metrics](const Request&) -> boost::asio::awaitable<Result<Response>> {
    co_return text_response(metrics.render(), 200, "text/plain; version=0.0.4; charset=utf-8");
  });
}

}  // namespace talvora::server::http
