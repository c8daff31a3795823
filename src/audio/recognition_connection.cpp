/*
 * Opens and drives one TLS WebSocket connection to the recognition service. open_connection
 * resolves the host, connects over TCP, runs the TLS handshake with host or address verification,
 * performs the WebSocket upgrade with headers rebuilt by UpgradeHeaders, then sends a first
 * keep-alive. A SetUpWatch, alive for that whole span, kills the connection when the connect limit
 * passes or the stop signal is raised. Each step checks its error code and connection->dead, since
 * kill closes the socket and the recorded reason says more than the failed operation's error.
 * send_frame guards every write with a numbered timer.
 */
#include "audio/recognition_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace talvora::audio::detail {

namespace {

// Sends exactly the six request headers, in this order.
struct UpgradeHeaders {
  std::string authorization;
  std::string host;

  void operator()(websocket::request_type& request) const {
    // The key Beast generated is saved before the fields are cleared, because Beast checks the
    // service's accept value against it.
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

// Ends a connection that is still being set up when its time is up or its source is stopped,
// each the moment it happens. Its end marks the set-up as over.
class SetUpWatch {
 public:
  // Each handler holds the connection through a shared_ptr, which keeps it alive until the handler
  // has run.
  SetUpWatch(std::shared_ptr<Connection> connection, Duration limit, const OneShot& stopped)
      : connection_(std::move(connection)) {
    auto on_time_limit = [connection = connection_, limit](const error_code& ec) {
      // set_up is checked because the destructor's cancel cannot withdraw a completion that is
      // already queued.
      if (!ec && !connection->set_up) connection->kill("timed out after " + seconds_text(limit));
    };
    connection_->set_up_timer.expires_after(limit);
    connection_->set_up_timer.async_wait(std::move(on_time_limit));
    auto on_stop = [connection = connection_] {
      // A posted action still runs after its registration is withdrawn, so it does nothing once
      // set-up is over or the connection is already dead, and the first failure reason is kept.
      if (connection->set_up || connection->dead) return;
      connection->cancelled = true;
      connection->kill("cancelled");
    };
    // Posting to the resolver's executor runs kill on the connection's strand, the only place its
    // members are used.
    on_stop_ = stopped.on_raise(connection_->resolver.get_executor(), std::move(on_stop));
  }
  SetUpWatch(const SetUpWatch&) = delete;
  SetUpWatch& operator=(const SetUpWatch&) = delete;
  // Runs whenever open_connection returns, on success or failure. Marking set-up over makes late
  // timer or stop actions harmless, and on_stop_ is destroyed after this body, withdrawing the
  // stop action.
  ~SetUpWatch() {
    connection_->set_up = true;
    connection_->set_up_timer.cancel();
  }

 private:
  std::shared_ptr<Connection> connection_;
  OneShot::Registration on_stop_;
};

}  // namespace

std::string seconds_text(Duration duration) {
  char text[32];
  // The duration is converted to double seconds, so 2500 ms gives "2.5 s" and 10 s gives "10 s".
  std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(duration).count());
  return text;
}

// "svc:8443" gives host "svc" and port "8443", and "[::1]:9000" gives host "::1" and port "9000".
// host_header always keeps the configured text.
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
  // A host is split only at its single colon, so an unbracketed "::1" stays whole as the host,
  // with port 443.
  if (colon != std::string::npos && configured.find(':') == colon) {
    target.host = configured.substr(0, colon);
    target.port = configured.substr(colon + 1);
  }
  return target;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // A key containing a line break fails here.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string describe(const error_code& ec, SSL* tls_session) {
  std::string text = ec.message();
  // Only TLS-category errors look at the verification result. A handshake refused over the
  // certificate then gets the check's reason appended.
  if (tls_session != nullptr && ec.category() == asio::error::get_ssl_category()) {
    long verify = SSL_get_verify_result(tls_session);
    if (verify != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(verify);
    }
  }
  return text;
}

asio::awaitable<error_code> send_frame(std::shared_ptr<Connection> connection, Frame kind,
                                       asio::const_buffer data, Duration limit) {
  auto& ws = connection->ws;
  // The write is numbered, so a timer left from an earlier write can never kill this one.
  const std::uint64_t number = ++connection->writes;
  connection->writing = true;
  connection->write_timer.expires_after(limit);
  auto on_time_limit = [connection, number, limit](const error_code& ec) {
    if (!ec && connection->writing && connection->writes == number) {
      connection->kill("no write completed within " + seconds_text(limit));
    }
  };
  connection->write_timer.async_wait(std::move(on_time_limit));
  error_code ec;
  if (kind == Frame::ping) {
    auto [ping_ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
    ec = ping_ec;
  } else {
    // The same stream writes text or binary, depending on the mode set just before the write.
    ws.binary(kind == Frame::binary);
    auto [write_ec, written] = co_await ws.async_write(data, asio::as_tuple(asio::use_awaitable));
    ec = write_ec;
  }
  connection->writing = false;
  connection->write_timer.cancel();
  // On failure the connection is killed with the described error, so callers can read it from
  // connection->failure.
  if (ec) connection->kill(describe(ec));
  co_return ec;
}

asio::awaitable<error_code> send_text(std::shared_ptr<Connection> connection, std::string_view text,
                                      Duration limit) {
  // The buffer refers to the caller's text, which must stay valid until the write completes.
  co_return co_await send_frame(std::move(connection), Frame::text,
                                asio::buffer(text.data(), text.size()), limit);
}

asio::awaitable<Connected> open_connection(const ConnectionSettings& settings,
                                           const std::string& api_key, const OneShot& stopped) {
  // Nothing goes on the wire unless every header value is valid header text.
  std::string authorization = "Token " + api_key;
  if (!valid_header_value(authorization)) {
    // The second field marks the key as refused, since a retry with the same key would fail the
    // same way.
    co_return std::unexpected(ConnectFailure{
        "Failed to build WS request: invalid value for header \"Authorization\"", true});
  }
  // Built on the coroutine's own executor, so the stream, resolver and timers all share one
  // strand.
  auto connection = std::make_shared<Connection>(settings.tls, co_await asio::this_coro::executor);
  // Cancellation takes precedence over any error. Otherwise a reason recorded by kill, such as
  // "timed out after 10 s", replaces the aborted operation's own message.
  auto failed = [&connection](const std::string& description) {
    if (connection->cancelled) {
      return std::unexpected(ConnectFailure{kConnectCancelled, false, true});
    }
    return std::unexpected(ConnectFailure{"Deepgram WS connect failed: " +
                                          (connection->dead ? connection->failure : description)});
  };
  // Set up before the first wait, so the time limit covers everything through the keep-alive.
  const SetUpWatch watch(connection, settings.connect_timeout, stopped);

  auto& ws = connection->ws;
  const Target& target = settings.target;
  auto [resolve_ec, endpoints] = co_await connection->resolver.async_resolve(
      target.host, target.port, asio::as_tuple(asio::use_awaitable));
  // dead is checked even without an error, because a kill can land between completion and
  // resumption.
  if (resolve_ec || connection->dead) co_return failed(describe(resolve_ec));
  auto [tcp_ec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(
      endpoints, asio::as_tuple(asio::use_awaitable));
  if (tcp_ec || connection->dead) co_return failed(describe(tcp_ec));

  SSL* session = ws.next_layer().native_handle();
  error_code address_ec;
  // An address literal is verified against the certificate's IP entries. A name is sent as SNI and
  // checked as the host name.
  asio::ip::make_address(target.host, address_ec);
  if (!address_ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(session, target.host.c_str());
    SSL_set1_host(session, target.host.c_str());
  }
  auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
  if (tls_ec || connection->dead) co_return failed(describe(tls_ec, session));

  // Without fragmentation, each write goes out as exactly one frame.
  ws.auto_fragment(false);  // one chunk, one frame
  ws.set_option(websocket::stream_base::decorator(
      UpgradeHeaders{std::move(authorization), target.host_header}));
  websocket::response_type answer;
  auto [ws_ec] = co_await ws.async_handshake(answer, target.host_header, kTarget,
                                             asio::as_tuple(asio::use_awaitable));
  if (ws_ec || connection->dead) {
    std::string description = describe(ws_ec);
    bool refused_key = false;
    // The status is appended, as in "(HTTP 401 Unauthorized)". A 401 or 403 marks the key as
    // refused unless the set-up was cancelled.
    if (ws_ec == websocket::error::upgrade_declined) {
      description += " (HTTP " + std::to_string(answer.result_int()) + " " +
                     std::string(answer.reason()) + ")";
      refused_key = answer.result() == http::status::unauthorized ||
                    answer.result() == http::status::forbidden;
    }
    auto failure = failed(description);
    failure.error().key_refused = refused_key && !connection->cancelled;
    co_return failure;
  }
  logs::err(settings.log_prefix + "Connected");

  // From now on the service must say something at least every silence_timeout (the writer pings
  // it after half of it): results, pongs and any other frame count.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = settings.connect_timeout;  // the closing handshake
  // Beast's own idle checks are off; silence is judged from last_heard instead.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  connection->last_heard = Clock::now();
  // A raw pointer is used because the stream that owns this callback belongs to the connection, so
  // the callback cannot outlive it.
  ws.control_callback([heard = connection.get()](websocket::frame_type, beast::string_view) {
    heard->last_heard = Clock::now();
  });

  auto keepalive_ec = co_await send_text(connection, kKeepAlive, settings.write_timeout);
  // If the set-up was cancelled, the cancelled failure is returned whatever the keep-alive's
  // result.
  if (connection->cancelled) co_return failed({});
  if (keepalive_ec) {
    // failure holds the text send_frame recorded when it killed the connection.
    co_return std::unexpected(ConnectFailure{"Initial KeepAlive failed: " + connection->failure});
  }
  logs::err(settings.log_prefix + "Initial KeepAlive sent");
  co_return connection;
}

std::string closed_by_service(const websocket::close_reason& reason) {
  // Code 1011 with reason "x" gives "Deepgram closed the connection (code 1011: x)"; an empty
  // reason gives just "(code 1011)".
  std::string text = "Deepgram closed the connection (code " + std::to_string(reason.code);
  if (!reason.reason.empty())
    text += ": " + std::string(reason.reason.data(), reason.reason.size());
  return text + ")";
}

}  // namespace talvora::audio::detail
