#include "main/routes.hpp"

#include <chrono>

namespace talvora::server::cli {

http::Router service_routes(Services&) {
  http::Router router;
  return router;
}

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace talvora::server::cli
