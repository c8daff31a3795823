/*
 * Builds the service's router from the API, answers, sign-in and site areas, and supplies the
 * wall-clock function that serve hands to Services.
 */
#include "main/routes.hpp"

#include <chrono>

#include "answers/routes.hpp"
#include "api/recognition_keys.hpp"
#include "api/routes.hpp"
#include "base/log.hpp"
#include "signin/accounts.hpp"
#include "signin/routes.hpp"
#include "site/routes.hpp"

namespace talvora::server::cli {

http::Router service_routes(Services& services, answers::Provider& provider) {
  http::Router router;
  api::RouteOptions api_options;
  // An empty secret is allowed. recognition_secret_for still yields a key, and per the log the
  // development service's secret is then used for signing.
  if (services.config.recognition_secret.empty()) {
    logs::err(
        "[server] recognition_secret is not set: recognition keys are signed with the "
        "development recognition service's secret");
  }
  api_options.recognition_secret = api::recognition_secret_for(services.config.recognition_secret);
  api::add_routes(router, services, api_options);
  answers::add_routes(router, services, provider);
  // The sign-in service and the web site share one account service (and its rate limits).
  auto accounts = signin::shared_accounts(services);
  signin::add_routes(router, accounts);
  site::add_routes(router, accounts);
  return router;
}

// Milliseconds since the system clock's epoch, so unlike steady_clock it can jump when the clock
// is changed.
std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace talvora::server::cli
