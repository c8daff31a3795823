// Routes by method and exact path. A route's handler is a coroutine that answers with a Response
// or an Error (sent with error_response). Each route has its own body size limit.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace talvora::server::http {

using Handler = std::function<boost::asio::awaitable<Result<Response>>(const Request&)>;

inline constexpr std::size_t default_body_limit = 64 * 1024;

struct RouteOptions {
  std::size_t body_limit = default_body_limit;  // bytes; a larger body is answered with 413
};

struct Route {
  std::string path;
  Handler handler;
  RouteOptions options;
};

class Router {
 public:
  // Adds (or replaces) the route for `method` (upper case, "GET") and the exact `path`.
  void add(std::string method, std::string path, Handler handler, RouteOptions options = {});
  void get(std::string path, Handler handler, RouteOptions options = {}) {
    add("GET", std::move(path), std::move(handler), options);
  }
  void post(std::string path, Handler handler, RouteOptions options = {}) {
    add("POST", std::move(path), std::move(handler), options);
  }

  struct Match {
    enum class Kind { found, not_found, method_not_allowed } kind;
    const Route* route = nullptr;  // set when found
  };
  Match find(std::string_view method, std::string_view path) const;
  bool has_path(std::string_view path) const;
  // The methods routed at `path`, for an Allow header: "GET, POST".
  std::string methods_at(std::string_view path) const;

 private:
  std::map<std::string, std::map<std::string, Route, std::less<>>, std::less<>> routes_;
};

}  // namespace talvora::server::http
