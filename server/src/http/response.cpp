/*
 * Builds responses. Headers are a vector of pairs, so they keep the order in which they were set.
 * set_header and header search that vector one entry at a time, treating two names as equal when
 * CaseInsensitiveLess orders neither before the other. Each builder fills in the status, the body
 * and a Content-Type.
 */
#include "http/response.hpp"

#include "http/request.hpp"

namespace talvora::server::http {

Response& Response::set_header(std::string name, std::string value) {
  CaseInsensitiveLess less;
  for (auto& [key, old] : headers) {
    // Equal without regard to case: neither name sorts before the other.
    if (!less(key, name) && !less(name, key)) {
      old = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  CaseInsensitiveLess less;
  for (const auto& [key, value] : headers) {
    if (!less(key, name) && !less(name, key)) return std::string_view(value);
  }
  return std::nullopt;
}

Response json_response(const nlohmann::json& value, int status) {
  Response response;
  response.status = status;
  // Indent -1 gives compact output. ensure_ascii false keeps UTF-8 as it is, and replace puts
  // U+FFFD in place of invalid bytes instead of throwing.
  response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  response.set_header("Content-Type", "application/json");
  return response;
}

Response text_response(std::string text, int status, std::string content_type) {
  Response response;
  response.status = status;
  response.body = std::move(text);
  response.set_header("Content-Type", std::move(content_type));
  return response;
}

Response redirect_response(std::string location) {
  Response response;
  // The body stays empty; the client follows Location.
  response.status = 303;
  response.set_header("Location", std::move(location));
  return response;
}

// The status stays at its default of 200; callers may change it on the returned Response.
Response streamed_response(StreamBody body, std::string content_type) {
  Response response;
  response.stream = std::move(body);
  response.set_header("Content-Type", std::move(content_type));
  response.set_header("Cache-Control", "no-cache");
  return response;
}

Response error_response(const Error& error) {
  // The status comes from Error::http_status, and the message is the only field sent.
  return json_response({{"error", {{"message", error.message}}}}, error.http_status());
}

}  // namespace talvora::server::http
