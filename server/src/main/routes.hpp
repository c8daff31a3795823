// Every route the service answers, composed from its areas.
#pragma once

#include <cstdint>

#include "answers/provider.hpp"
#include "http/router.hpp"
#include "services.hpp"

namespace talvora::server::cli {

// `services` and `provider` outlive the router.
http::Router service_routes(Services& services, answers::Provider& provider);

// Unix milliseconds of the system clock.
std::int64_t wall_clock_ms();

}  // namespace talvora::server::cli
