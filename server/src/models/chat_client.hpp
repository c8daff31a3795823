// A streamed Chat Completions call: POST <base_url>/chat/completions with "stream": true, the
// model's text handed to a callback piece by piece as it arrives.
//
// The transfer is libcurl's, on the server's blocking pool (one thread for the length of the
// stream); bytes reach the calling coroutine as they come. Time limits: the first byte of the body
// within `first_byte`, then no gap longer than `idle` between bytes, and, when set, the whole call
// within `deadline`. A triggered stop token, or a callback that returns false, ends the upstream
// request at once; the call returns only once the request is gone.
//
// The key goes into the Authorization header and nowhere else: no failure's text carries it, nor
// the upstream body of an error answer.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "models/events.hpp"

namespace talvora::server::models {

struct ClientOptions {
  std::string base_url;  // e.g. https://api.openai.com/v1 (a trailing '/' is ignored)
  std::string api_key;   // empty: no Authorization header
  std::chrono::milliseconds first_byte{std::chrono::seconds(30)};
  std::chrono::milliseconds idle{std::chrono::seconds(20)};
  std::optional<std::chrono::milliseconds> deadline;
  // Where the transfer runs; null: the blocking pool of the server whose I/O thread this is.
  boost::asio::thread_pool* pool = nullptr;
};

struct Completion {
  std::string finish_reason;  // "stop", "length", …; empty when the stream did not say
  TokenCounts usage;          // zero when the server sent no usage chunk
  bool stopped = false;       // the stop token or the callback ended it early
};

struct Failure {
  enum class Cause {
    status,              // the server answered with an HTTP error status
    first_byte_timeout,  // nothing within the first-byte limit
    idle_timeout,        // a gap between bytes longer than the idle limit
    deadline,            // the whole call took longer than its deadline
    connection,          // no connection, TLS failure, the connection dropped
    stream_error,        // an error object in the stream
    malformed,           // a payload that is not a chunk, or a stream cut off mid-event
  };
  Cause cause = Cause::connection;
  int status = 0;      // the HTTP status for Cause::status
  std::string detail;  // for the log: never the key, never an upstream error body
  TokenCounts usage;   // what the server reported before it failed

  // One line for the log.
  std::string describe() const;
  // A short sentence for the person waiting for the answer.
  std::string user_text() const;
};

using ChatResult = std::expected<Completion, Failure>;

// Receives each piece of the model's text (whole UTF-8 characters); false stops the stream.
using TextCallback = std::function<boost::asio::awaitable<bool>(std::string_view)>;

// The request body for `model` and `messages`, streamed with usage; `extra` members are added.
nlohmann::json chat_body(std::string_view model, nlohmann::json messages,
                         nlohmann::json extra = nlohmann::json::object());

boost::asio::awaitable<ChatResult> stream_chat(const ClientOptions& options, nlohmann::json body,
                                               TextCallback on_text, std::stop_token stop);

}  // namespace talvora::server::models
