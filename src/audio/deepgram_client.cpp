// The WebSocket-over-TLS part of the recognition client (Boost.Beast over OpenSSL). Kept apart
// from everything else because it is slow to compile.
#include "audio/deepgram_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "audio/deepgram_response.hpp"
#include "audio/log_line.hpp"

namespace talvora::audio {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kTarget =
    "/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=1&punctuate=true"
    "&interim_results=true&endpointing=300&smart_format=true";
constexpr std::string_view kKeepAlive = R"({"type":"KeepAlive"})";
constexpr std::string_view kCloseStream = R"({"type":"CloseStream"})";

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;

// Both halves of one socket: the writer sends, the reader receives, and the connection goes away
// when both tasks have dropped it. Every operation runs on the connection's strand.
struct Connection {
  Connection(std::shared_ptr<ssl::context> context, const asio::any_io_executor& strand)
      : tls(std::move(context)), ws(strand, *tls) {}
  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  WsStream ws;
};

struct Target {
  std::string host;         // name or address, for resolving, SNI and certificate checks
  std::string port;         // service name or number
  std::string host_header;  // as configured, port included when given
};

Target parse_host(const std::string& configured) {
  Target target{configured, "443", configured};
  if (!configured.empty() && configured.front() == '[') {
    auto close = configured.find(']');
    if (close != std::string::npos) {
      target.host = configured.substr(1, close - 1);
      if (close + 1 < configured.size() && configured[close + 1] == ':') {
        target.port = configured.substr(close + 2);
      }
    }
    return target;
  }
  auto colon = configured.rfind(':');
  if (colon != std::string::npos && configured.find(':') == colon) {
    target.host = configured.substr(0, colon);
    target.port = configured.substr(colon + 1);
  }
  return target;
}

// Header values may hold visible characters, spaces, tabs and bytes >= 0x80, nothing else.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string describe(const error_code& ec, SSL* tls_session = nullptr) {
  std::string text = ec.message();
  if (tls_session != nullptr && ec.category() == asio::error::get_ssl_category()) {
    long verify = SSL_get_verify_result(tls_session);
    if (verify != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(verify);
    }
  }
  return text;
}

// Sends exactly the six request headers, in this order.
struct UpgradeHeaders {
  std::string authorization;
  std::string host;

  void operator()(websocket::request_type& request) const {
    std::string key(request[http::field::sec_websocket_key]);
    while (request.begin() != request.end()) request.erase(request.begin());
    request.set(http::field::authorization, authorization);
    request.set(http::field::host, host);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, key);
  }
};

struct Ticker {
  explicit Ticker(const asio::any_io_executor& strand) : timer(strand) {}
  asio::steady_timer timer;
  bool stopped = false;
};

// The writer's timer runs in its own coroutine and feeds ticks into the writer's channel, so
// the writer only ever awaits the channel. A tick missed while a write took longer than the
// period is skipped, not caught up.
asio::awaitable<void> run_ticker(std::shared_ptr<Ticker> ticker, TickSource ticks,
                                 std::chrono::steady_clock::duration period) {
  auto next = std::chrono::steady_clock::now() + period;
  while (!ticker->stopped) {
    ticker->timer.expires_at(next);
    auto [ec] = co_await ticker->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || ticker->stopped) break;
    ticks.tick();
    next += period;
    auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + period;
  }
}

asio::awaitable<void> run_writer(std::string label, std::shared_ptr<Connection> connection,
                                 AudioReceiver audio, std::shared_ptr<Ticker> ticker) {
  const std::string prefix = "[deepgram:" + label + "] ";
  bool first_chunk_sent = false;
  auto& ws = connection->ws;
  for (bool running = true; running;) {
    Received item = co_await audio.receive();
    if (auto* chunk = std::get_if<AudioChunk>(&item)) {
      if (!first_chunk_sent) {
        first_chunk_sent = true;
        log_line(prefix + "First audio chunk sent (" + std::to_string(chunk->bytes.size()) +
                 " bytes)");
      }
      ws.binary(true);
      auto [ec, n] =
          co_await ws.async_write(asio::buffer(chunk->bytes), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        log_line(prefix + "WebSocket send failed");
        running = false;
      }
    } else if (std::holds_alternative<Close>(item)) {
      ws.text(true);
      co_await ws.async_write(asio::buffer(kCloseStream.data(), kCloseStream.size()),
                              asio::as_tuple(asio::use_awaitable));
      running = false;
    } else if (std::holds_alternative<Tick>(item)) {
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(kKeepAlive.data(), kKeepAlive.size()),
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) running = false;
    } else {
      running = false;  // every sender is gone and the queue is drained: no CloseStream
    }
  }
  log_line(prefix + "Writer task exiting");
  ticker->stopped = true;
  ticker->timer.cancel();
  audio.close();
}

asio::awaitable<void> run_reader(AppHandle app, std::string label,
                                 std::shared_ptr<Connection> connection) {
  const std::string prefix = "[deepgram:" + label + "] ";
  const std::string_view event_name = transcript_event_name(label);
  bool first_transcript_logged = false;
  auto& ws = connection->ws;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed) break;  // the service ended the stream
    if (ec) {
      log_line(prefix + "WebSocket read error: " + describe(ec));
      break;
    }
    if (!ws.got_text()) continue;
    std::string_view text(static_cast<const char*>(buffer.cdata().data()), buffer.size());
    auto response = parse_deepgram_response(text);
    if (!response) {
      log_line(prefix + "Failed to parse response: " + response.error());
      continue;
    }
    auto event = transcript_event(*response);
    if (!event) continue;
    if (!first_transcript_logged) {
      first_transcript_logged = true;
      log_line(prefix + "First transcript: \"" + std::string(utf8_prefix(event->text, 80)) + "\"");
    }
    std::string emit_error;
    try {
      auto emitted = app.emit(event_name, transcript_payload(*event));
      if (!emitted) emit_error = emitted.error();
    } catch (const std::exception& error) {
      emit_error = error.what();
    }
    if (!emit_error.empty()) log_line(prefix + "Failed to emit event: " + emit_error);
  }
  log_line(prefix + "Reader task exiting");
}

// A task that fails unexpectedly (out of memory) ends alone without taking the runtime down.
void ignore_task_exception(const std::exception_ptr&) {}

asio::awaitable<Result<AudioSender>> connect_on_strand(AppHandle app, std::string api_key,
                                                       std::string label, DeepgramOptions options,
                                                       asio::any_io_executor strand) {
  const std::string prefix = "[deepgram:" + label + "] ";
  const Target target = parse_host(options.host);

  // 1. The request. Nothing goes on the wire unless every header value is valid header text.
  std::string authorization = "Token " + api_key;
  if (!valid_header_value(authorization)) {
    co_return fail(
        AppError::audio("Failed to build WS request: invalid value for header \"Authorization\""));
  }
  if (target.host.empty() || !valid_header_value(target.host_header)) {
    co_return fail(
        AppError::audio("Failed to build WS request: invalid host \"" + target.host_header + "\""));
  }
  auto connect_failed = [](const std::string& description) {
    return fail(AppError::audio("Deepgram WS connect failed: " + description));
  };

  // 2. TCP, TLS with certificate and host-name verification, WebSocket handshake.
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) co_return connect_failed(describe(ec));
  if (options.extra_ca_file) {
    context->load_verify_file(*options.extra_ca_file, ec);
    if (ec) co_return connect_failed(describe(ec));
  }
  context->set_verify_mode(ssl::verify_peer);

  auto connection = std::make_shared<Connection>(context, strand);
  auto& ws = connection->ws;
  tcp::resolver resolver(strand);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
      target.host, target.port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return connect_failed(describe(resolve_ec));
  auto [tcp_ec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(
      endpoints, asio::as_tuple(asio::use_awaitable));
  if (tcp_ec) co_return connect_failed(describe(tcp_ec));

  SSL* session = ws.next_layer().native_handle();
  error_code address_ec;
  asio::ip::make_address(target.host, address_ec);
  const bool is_address = !address_ec;
  if (is_address) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(session, target.host.c_str());
    SSL_set1_host(session, target.host.c_str());
  }
  auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
  if (tls_ec) co_return connect_failed(describe(tls_ec, session));

  ws.auto_fragment(false);  // one chunk, one frame
  ws.set_option(websocket::stream_base::decorator(
      UpgradeHeaders{std::move(authorization), target.host_header}));
  websocket::response_type answer;
  auto [ws_ec] = co_await ws.async_handshake(answer, target.host_header, kTarget,
                                             asio::as_tuple(asio::use_awaitable));
  if (ws_ec) {
    std::string description = describe(ws_ec);
    if (ws_ec == websocket::error::upgrade_declined) {
      description += " (HTTP " + std::to_string(answer.result_int()) + " " +
                     std::string(answer.reason()) + ")";
    }
    co_return connect_failed(description);
  }
  log_line(prefix + "Connected");

  // 3. The first keep-alive.
  ws.text(true);
  auto [keepalive_ec, written] = co_await ws.async_write(
      asio::buffer(kKeepAlive.data(), kKeepAlive.size()), asio::as_tuple(asio::use_awaitable));
  if (keepalive_ec) {
    co_return fail(AppError::audio("Initial KeepAlive failed: " + describe(keepalive_ec)));
  }
  log_line(prefix + "Initial KeepAlive sent");

  // 4. The channel and the two detached tasks.
  auto [sender, receiver] = make_audio_channel(strand);
  auto ticker = std::make_shared<Ticker>(strand);
  asio::co_spawn(strand, run_ticker(ticker, receiver.tick_source(), options.keepalive_period),
                 ignore_task_exception);
  asio::co_spawn(strand, run_writer(label, connection, std::move(receiver), ticker),
                 ignore_task_exception);
  asio::co_spawn(strand, run_reader(std::move(app), label, std::move(connection)),
                 ignore_task_exception);
  co_return std::move(sender);
}

}  // namespace

asio::awaitable<Result<AudioSender>> connect_deepgram(AppHandle app, std::string api_key,
                                                      std::string label, DeepgramOptions options) {
  asio::any_io_executor strand = asio::make_strand(app.executor);
  co_return co_await asio::co_spawn(strand,
                                    connect_on_strand(std::move(app), std::move(api_key),
                                                      std::move(label), std::move(options), strand),
                                    asio::use_awaitable);
}

}  // namespace talvora::audio
