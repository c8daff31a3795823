/*
 * Answers CORS preflights and adds the allow-origin headers for origins in a fixed list, matched
 * as exact strings.
 */
#include "http/cors.hpp"

#include <algorithm>

namespace talvora::server::http {

Cors::Cors(std::vector<std::string> allowed_origins) : origins_(std::move(allowed_origins)) {}

bool Cors::allowed(std::string_view origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

bool Cors::is_preflight(const Request& request) {
  return request.method == "OPTIONS" && request.header("Origin") &&
         request.header("Access-Control-Request-Method");
}

Response Cors::preflight(const Request& request) const {
  Response response;
  // The Origin header is present here, since preflight is used only after is_preflight has passed.
  if (!allowed(*request.header("Origin"))) {
    response.status = 403;
    return response;
  }
  response.status = 204;
  decorate(request, response);
  response.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  response.set_header("Access-Control-Allow-Headers",
                      "Content-Type, Authorization, x-session-token, apikey");
  // Browsers may cache this preflight answer for 600 seconds.
  response.set_header("Access-Control-Max-Age", "600");
  return response;
}

void Cors::decorate(const Request& request, Response& response) const {
  auto origin = request.header("Origin");
  if (!origin || !allowed(*origin)) return;
  response.set_header("Access-Control-Allow-Origin", std::string(*origin));
  // Vary: Origin keeps caches from reusing one origin's answer for another.
  response.set_header("Vary", "Origin");
}

}  // namespace talvora::server::http
