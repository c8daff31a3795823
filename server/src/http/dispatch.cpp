/*
 * Turns a matched request into a response and adds CORS headers to whatever comes back, error
 * answers included. answer tries the preflight first, then the match result, then the route's
 * handler. route_label gives metrics one shared label for every unknown path.
 */
#include "http/dispatch.hpp"

#include <exception>

#include "base/log.hpp"
#include "http/metrics.hpp"

namespace talvora::server::http {

namespace {

boost::asio::awaitable<Response> answer(const Router& router, const Cors& cors,
                                        const Request& request, Router::Match match) {
  // The preflight is answered before the match is looked at, so it succeeds even for paths that
  // would otherwise get 404 or 405.
  if (Cors::is_preflight(request)) co_return cors.preflight(request);
  switch (match.kind) {
    case Router::Match::Kind::not_found:
      co_return error_response(Error::not_found("Not found"));
    case Router::Match::Kind::method_not_allowed:
      co_return json_response({{"error", {{"message", "Method not allowed"}}}}, 405)
          .set_header("Allow", router.methods_at(request.path));
    case Router::Match::Kind::found:
      break;
  }
  // This default stands when the handler throws: the client gets a generic 500, and the
  // exception's text goes only to the log.
  Result<Response> result = fail(Error::internal("internal error"));
  try {
    result = co_await match.route->handler(request);
  } catch (const std::exception& error) {
    logs::err({"[server] ", request.method, " ", request.path, " failed: ", error.what()});
  } catch (...) {
    logs::err({"[server] ", request.method, " ", request.path, " failed"});
  }
  if (!result) co_return error_response(result.error());
  co_return std::move(*result);
}

}  // namespace

std::string_view route_label(const Router& router, const Request& request) {
  return router.has_path(request.path) ? std::string_view(request.path) : unmatched_route;
}

boost::asio::awaitable<Response> dispatch(const Router& router, const Cors& cors,
                                          const Request& request, Router::Match match) {
  Response response = co_await answer(router, cors, request, match);
  cors.decorate(request, response);
  co_return response;
}

}  // namespace talvora::server::http
