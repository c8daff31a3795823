// One request to its answer: CORS preflight, 404 and 405, the route's handler (an error value or
// an exception becomes its error answer), then the CORS headers for an allowed origin.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/cors.hpp"
#include "http/router.hpp"

namespace talvora::server::http {

// The route label for metrics: the registered path, or `unmatched_route` for an unknown one.
std::string_view route_label(const Router& router, const Request& request);

boost::asio::awaitable<Response> dispatch(const Router& router, const Cors& cors,
                                          const Request& request, Router::Match match);

}  // namespace talvora::server::http
