// Cross-origin access for the page's origins: preflight answers and the headers every answer to an
// allowed origin carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace talvora::server::http {

class Cors {
 public:
  explicit Cors(std::vector<std::string> allowed_origins);

  bool allowed(std::string_view origin) const;
  // OPTIONS with Origin and Access-Control-Request-Method.
  static bool is_preflight(const Request& request);
  // 204 with the allowed methods and headers for an allowed origin, 403 for any other.
  Response preflight(const Request& request) const;
  // Adds Access-Control-Allow-Origin (the origin itself) and "Vary: Origin" when the request
  // comes from an allowed origin.
  void decorate(const Request& request, Response& response) const;

 private:
  std::vector<std::string> origins_;
};

}  // namespace talvora::server::http
