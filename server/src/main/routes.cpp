#include "main/routes.hpp"

#include <chrono>

#include "answers/routes.hpp"
#include "api/recognition_keys.hpp"
#include "api/routes.hpp"
#include "base/log.hpp"

namespace talvora::server::cli {

http::Router service_routes(Services& services, answers::Provider& provider) {
  http::Router router;
  api::RouteOptions api_options;
  if (services.config.recognition_secret.empty()) {
    logs::err(
        "[server] recognition_secret is not set: recognition keys are signed with the "
        "development recognition service's secret");
  }
  api_options.recognition_secret = api::recognition_secret_for(services.config.recognition_secret);
  api::add_routes(router, services, api_options);
  answers::add_routes(router, services, provider);
  return router;
}

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace talvora::server::cli
