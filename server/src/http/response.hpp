// What a handler answers: a status, headers and either a whole body or a streamed one. A streamed
// body is a coroutine that writes pieces through a StreamWriter as they come; each piece goes out
// at once as one chunk, and a failed write tells the coroutine that the client has gone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"

namespace talvora::server::http {

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends `piece` now (an empty piece sends nothing). False once the client has gone or the write
  // failed or timed out: stop the work behind the stream then; later writes stay false.
  virtual boost::asio::awaitable<bool> write(std::string_view piece) = 0;
};

using StreamBody = std::function<boost::asio::awaitable<void>(StreamWriter&)>;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  StreamBody stream;  // set: the body is streamed (chunked) and `body` is ignored

  // Sets a header, replacing one of the same name (compared without regard to case).
  Response& set_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

// JSON body; text that is not valid UTF-8 is replaced, never thrown on.
Response json_response(const nlohmann::json& value, int status = 200);
Response text_response(std::string text, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
// 303 See Other to `location`.
Response redirect_response(std::string location);
Response streamed_response(StreamBody body, std::string content_type = "text/plain; charset=utf-8");
// The default answer to an error: its status and {"error":{"message":...}}.
Response error_response(const Error& error);

}  // namespace talvora::server::http
