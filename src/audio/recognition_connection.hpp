// One WebSocket-over-TLS connection to the recognition service (Boost.Beast over OpenSSL): the
// host and its checks, the handshake with its time limit, frames written within a time limit, and
// the connection's end. The recognition stream (deepgram_client.cpp) makes one after another.
// Kept apart from everything else because it is slow to compile.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "audio/deepgram_client.hpp"

namespace talvora::audio::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kTarget =
    "/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=1&punctuate=true"
    "&interim_results=true&endpointing=300&smart_format=true";
inline constexpr std::string_view kKeepAlive = R"({"type":"KeepAlive"})";
inline constexpr std::string_view kCloseStream = R"({"type":"CloseStream"})";

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;

struct Target {
  std::string host;         // name or address, for resolving, SNI and certificate checks
  std::string port;         // service name or number
  std::string host_header;  // as configured, port included when given
};

// "host", "host:port", "[v6]" or "[v6]:port"; port 443 when absent.
Target parse_host(const std::string& configured);
// Header values may hold visible characters, spaces, tabs and bytes >= 0x80, nothing else.
bool valid_header_value(std::string_view value);
// The error's text, with the certificate check's reason for a TLS failure.
std::string describe(const error_code& ec, SSL* tls_session = nullptr);
// "2.5 s"
std::string seconds_text(Duration duration);

// A task that fails unexpectedly (out of memory) ends alone without taking the runtime down.
inline void ignore_task_exception(const std::exception_ptr&) {}

// One connection to the service. Every member is used on the stream's strand only.
struct Connection {
  Connection(std::shared_ptr<ssl::context> context, const asio::any_io_executor& strand)
      : tls(std::move(context)),
        ws(strand, *tls),
        resolver(strand),
        write_timer(strand),
        set_up_timer(strand) {}

  // Ends the connection at once: every pending operation on it fails. The first reason stays.
  void kill(std::string reason) {
    if (dead) return;
    dead = true;
    failure = std::move(reason);
    resolver.cancel();
    write_timer.cancel();
    beast::get_lowest_layer(ws).close();
  }

  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  WsStream ws;
  tcp::resolver resolver;
  asio::steady_timer write_timer;
  asio::steady_timer set_up_timer;  // the connect time limit
  bool set_up = false;              // the handshake and the first keep-alive are over
  bool cancelled = false;           // abandoned while being set up
  bool dead = false;                // failed or timed out: nothing more goes over it
  std::string failure;              // why it died
  bool stream_finished = false;     // the stream ended on it on purpose (CloseStream or no senders)
  Clock::time_point last_heard;     // the latest frame of any kind from the service
  std::uint64_t writes = 0;         // the number of the latest write
  bool writing = false;
};

struct ConnectFailure {
  std::string text;          // the whole error text
  bool key_refused = false;  // the credential is unusable: another try needs another key
  bool cancelled = false;    // abandoned because the source was stopped
};
using Connected = std::expected<std::shared_ptr<Connection>, ConnectFailure>;

// Where and how a connection is made.
struct ConnectionSettings {
  Target target;
  std::shared_ptr<ssl::context> tls;
  Duration connect_timeout;
  Duration write_timeout;
  std::string log_prefix;
};

// TCP, TLS with certificate and host-name verification, the WebSocket handshake and the first
// keep-alive, all within the connect time limit. `stopped` raised meanwhile cancels it at once.
asio::awaitable<Connected> open_connection(const ConnectionSettings& settings,
                                           const std::string& api_key, const OneShot& stopped);

enum class Frame { binary, text, ping };

// Sends one frame. A send still pending after the time limit kills the connection, and so does a
// failed one.
asio::awaitable<error_code> send_frame(std::shared_ptr<Connection> connection, Frame kind,
                                       asio::const_buffer data, Duration limit);
asio::awaitable<error_code> send_text(std::shared_ptr<Connection> connection, std::string_view text,
                                      Duration limit);

// The text of a close frame from the service.
std::string closed_by_service(const websocket::close_reason& reason);

}  // namespace talvora::audio::detail
