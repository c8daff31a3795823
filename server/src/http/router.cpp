/*
 * Stores routes in two maps: by exact path, then by method. find looks up the path first, so a
 * known path with an unrouted method gives method_not_allowed and not not_found. methods_at lists
 * that path's methods in map order, joined for an Allow header such as "GET, POST".
 */
#include "http/router.hpp"

namespace talvora::server::http {

void Router::add(std::string method, std::string path, Handler handler, RouteOptions options) {
  auto& by_method = routes_[path];
  // insert_or_assign replaces an earlier route for the same method and path.
  by_method.insert_or_assign(std::move(method), Route{path, std::move(handler), options});
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
  auto at_path = routes_.find(path);
  if (at_path == routes_.end()) return {Match::Kind::not_found};
  auto route = at_path->second.find(method);
  if (route == at_path->second.end()) return {Match::Kind::method_not_allowed};
  return {Match::Kind::found, &route->second};
}

std::string Router::methods_at(std::string_view path) const {
  std::string out;
  auto at_path = routes_.find(path);
  if (at_path == routes_.end()) return out;
  for (const auto& [method, route] : at_path->second)
    out.append(out.empty() ? "" : ", ").append(method);
  return out;
}

bool Router::has_path(std::string_view path) const { return routes_.contains(path); }

}  // namespace talvora::server::http
