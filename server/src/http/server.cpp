// Connections and their limits on Boost.Beast. Each connection is one coroutine on its own strand;
// stop() reaches a connection only through that strand.
#include "http/server.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/log.hpp"
#include "http/dispatch.hpp"
#include "http/forwarded.hpp"
#include "http/offload.hpp"

namespace talvora::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations return an (error, value) tuple instead of throwing, so each failure is
// checked where it happens.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ListenAddress::to_string puts brackets around an IPv6 host, giving for example "[::1]:8080".
std::string endpoint_text(const tcp::endpoint& endpoint) {
  ListenAddress address{endpoint.address().to_string(), endpoint.port()};
  return address.to_string();
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A connection's streams: the TCP stream, and the TLS stream over it when TLS is on.
struct Connection {
  // The initialiser runs before the body. With TLS, plain gets a fresh, unused socket on the same
  // executor, and the accepted socket is then moved into the TLS stream.
  Connection(tcp::socket socket, asio::ssl::context* tls)
      : plain(tls ? tcp::socket(socket.get_executor()) : std::move(socket)) {
    if (tls) secure = std::make_unique<TlsStream>(std::move(socket), *tls);
  }
  // The TCP stream that owns the socket and the timeouts, whichever layer holds it.
  beast::tcp_stream& lowest() { return secure ? secure->next_layer() : plain; }

  beast::tcp_stream plain;
  std::unique_ptr<TlsStream> secure;
  bool idle = true;  // waiting for a request's first byte; read and written on the strand only
};

// A streamed answer's chunks. One write at a time: the handler awaits each.
template <class Stream>
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(Stream& stream, std::chrono::milliseconds timeout)
      : stream_(stream), timeout_(timeout) {}

  // The peer is checked before every write. Even an empty piece returns false once the client has
  // closed.
  asio::awaitable<bool> write(std::string_view piece) override {
    if (gone_ || peer_closed()) {
      gone_ = true;
      co_return false;
    }
    if (piece.empty()) co_return true;
    // Each chunk gets its own write_timeout.
    beast::get_lowest_layer(stream_).expires_after(timeout_);
    auto [error, written] =
        co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(piece)), use_tuple);
    (void)written;
    // Once gone_ is set it is never cleared, so every later write returns false.
    if (error) gone_ = true;
    co_return !gone_;
  }

  // Writes the final zero-length chunk. If the stream is already gone, nothing is written and
  // false makes serve close the connection.
  asio::awaitable<bool> finish() {
    if (gone_) co_return false;
    beast::get_lowest_layer(stream_).expires_after(timeout_);
    auto [error, written] =
        co_await asio::async_write(stream_, bhttp::make_chunk_last(), use_tuple);
    (void)written;
    co_return !error;
  }

  // Used when the response head could not be written.
  void abandon() { gone_ = true; }

 private:
  // The client closed its side (an orderly end or a reset) while we were still answering: a
  // write would often still succeed into the socket's buffer, so look before writing.
  bool peer_closed() {
    char byte;
    // A non-blocking peek that consumes nothing. Under TLS the peeked byte is raw record data,
    // which is enough to tell whether the peer is still there.
    ssize_t n = ::recv(beast::get_lowest_layer(stream_).socket().native_handle(), &byte, 1,
                       MSG_PEEK | MSG_DONTWAIT);
    // recv returning 0 means the peer shut down its side in an orderly way.
    if (n == 0) return true;
    // EAGAIN, EWOULDBLOCK and EINTR only mean nothing is waiting, so the connection counts as
    // open. Any other error, such as a reset, counts as closed, and a byte waiting (n > 0) counts
    // as open.
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  Stream& stream_;
  std::chrono::milliseconds timeout_;
  bool gone_ = false;
};

Request to_request(bhttp::request<bhttp::string_body>& message, std::string peer) {
  Request request;
  request.method = std::string(message.method_string());
  split_target(message.target(), request.path, request.query);
  for (const auto& field : message) {
    std::string name(field.name_string());
    auto [it, inserted] = request.headers.emplace(name, std::string(field.value()));
    // A repeated field is appended after ", " in arrival order. The key keeps the spelling of the
    // field's first occurrence.
    if (!inserted) it->second.append(", ").append(field.value());
  }
  // When the header is parsed before the body, this body is empty and serve replaces it after
  // reading.
  request.body = std::move(message.body());
  request.peer = std::move(peer);
  return request;
}

}  // namespace

std::string ListenAddress::to_string() const {
  // Any ':' in the host is taken as an IPv6 address and bracketed.
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Holds all of the server's state. The thread that calls stop and the I/O threads share only the
// connections map, next_id and the drained signal, guarded by mutex, and the atomic stopping flag.
struct Server::Impl {
  Impl(ServerOptions o, Router r)
      : options(std::move(o)), router(std::move(r)), cors(options.cors_origins) {}

  ServerOptions options;
  Router router;
  Cors cors;
  Metrics metrics;
  std::vector<HealthCheck> checks;
  TrustedProxies trusted_proxies;
  std::vector<PeriodicTask> tasks;
  // The timers are held by pointer, so their addresses stay fixed as the vector grows; each repeat
  // coroutine keeps a reference to its own timer.
  std::vector<std::unique_ptr<asio::steady_timer>> task_timers;

  asio::io_context io;
  // Created in start, with at least one thread.
  std::optional<asio::thread_pool> blocking;
  std::optional<asio::ssl::context> tls;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<ListenAddress> bound;
  std::vector<std::thread> threads;

  std::mutex mutex;
  // Signalled when the last connection is erased; stop waits on it.
  std::condition_variable drained;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_id = 0;
  std::atomic<bool> stopping{false};
  bool started = false;
  bool stopped = false;

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor);
  asio::awaitable<void> session(std::shared_ptr<Connection> connection, std::uint64_t id);
  template <class Stream>
  asio::awaitable<void> serve(Connection& connection, Stream& stream);
  asio::awaitable<void> drain(Connection& connection);
  asio::awaitable<void> repeat(const PeriodicTask& task, asio::steady_timer& timer);
  template <class Stream>
  asio::awaitable<bool> send(Stream& stream, Response& response, bool keep_alive);
  template <class Stream>
  asio::awaitable<bool> send_stream(Stream& stream, Response& response, bool keep_alive);
  Result<void> load_tls();
  void close_connections(bool only_idle);
};

asio::awaitable<void> Server::Impl::accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    // Each accepted socket gets a strand of its own, so each connection's work runs one step at a
    // time.
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_tuple);
    // A socket accepted after stop began is dropped here, which closes it as it is destroyed.
    if (stopping || error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors, typically: pause rather than spin on the same error.
      logs::err({"[server] accept failed: ", error.message()});
      // Waits 100 ms before the next accept.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), tls ? &*tls : nullptr);
    std::uint64_t id;
    {
      // The connection is registered before its session starts, so close_connections from stop
      // always reaches it.
      std::lock_guard lock(mutex);
      id = next_id++;
      connections.emplace(id, connection);
    }
    auto executor = connection->lowest().get_executor();
    asio::co_spawn(executor, session(std::move(connection), id), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Connection> connection,
                                            std::uint64_t id) {
  try {
    if (connection->secure) {
      // header_timeout also bounds the TLS handshake; a failed handshake skips serve and goes to
      // cleanup.
      connection->lowest().expires_after(options.header_timeout);
      auto [error] =
          co_await connection->secure->async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (!error) co_await serve(*connection, *connection->secure);
    } else {
      co_await serve(*connection, connection->plain);
    }
  } catch (const std::exception& error) {
    logs::err({"[server] connection failed: ", error.what()});
  }
  beast::error_code ignored;
  // Shuts down the sending side before closing, so the peer sees an orderly end.
  connection->lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
  connection->lowest().close();
  std::lock_guard lock(mutex);
  connections.erase(id);
  // The last connection to leave wakes stop() if it is waiting.
  if (connections.empty()) drained.notify_all();
}

template <class Stream>
asio::awaitable<void> Server::Impl::serve(Connection& connection, Stream& stream) {
  beast::tcp_stream& lowest = connection.lowest();
  beast::flat_buffer buffer;
  beast::error_code peer_error;
  std::string peer = endpoint_text(lowest.socket().remote_endpoint(peer_error));
  bool first = true;
  for (;;) {
    // idle is true only while waiting for the first byte of the next request.
    // close_connections(true) closes only connections in that state.
    connection.idle = true;
    if (stopping) co_return;
    // Bytes already buffered from a pipelined request skip the wait and go straight to parsing.
    if (buffer.size() == 0) {
      // The first request must arrive within header_timeout; after that, idle_timeout bounds the
      // wait between requests.
      lowest.expires_after(first ? options.header_timeout : options.idle_timeout);
      auto [error, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
      if (error) co_return;
      buffer.commit(n);
    }
    first = false;
    connection.idle = false;

    // A new parser for each request, since a Beast parser reads only one message.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(boost::none);  // decided by the route, once the header is known
    // The rest of the header, after the first bytes, must also arrive within header_timeout.
    lowest.expires_after(options.header_timeout);
    auto [header_error, header_bytes] =
        co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    (void)header_bytes;
    // Timing starts once the header is complete, so the handshake and the header read are not
    // included.
    auto started = std::chrono::steady_clock::now();
    // A header over the limit gets 431. Any other Beast HTTP parse error gets 400, except
    // end_of_stream and partial_message. Timeouts, resets and other non-HTTP errors close the
    // connection without an answer.
    if (header_error) {
      std::optional<Response> refusal;
      if (header_error == bhttp::error::header_limit) {
        refusal = error_response(Error::too_large("Request header too large"));
        refusal->status = 431;
      } else if (header_error.category() ==
                     bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 header_error != bhttp::error::end_of_stream &&
                 header_error != bhttp::error::partial_message) {
        refusal = error_response(Error::bad_request("Malformed request"));
      }
      if (refusal) {
        co_await send(stream, *refusal, false);
        // Refusals are counted under the unmatched label with a duration of 0.
        metrics.record(unmatched_route, refusal->status, 0);
      }
      co_return;
    }

    auto& message = parser.get();
    Request request = to_request(message, peer);
    if (!trusted_proxies.empty())
      request.peer = trusted_proxies.client(peer, request.header("X-Forwarded-For"));
    Router::Match match = router.find(request.method, request.path);
    // Requests that match no route get the default limit of 64 KiB.
    std::size_t limit = match.route ? match.route->options.body_limit : default_body_limit;
    bool keep_alive = message.keep_alive();
    std::optional<Response> response;
    bool body_refused = false;

    auto length = parser.content_length();
    // A declared length over the limit is refused before any body is read. For example, 100000
    // against 65536 gives 413.
    if (length && *length > limit) {
      response = error_response(Error::too_large("Request body too large"));
    } else if (!parser.is_done()) {
      parser.body_limit(limit);
      // 100 Continue is sent only once the body is going to be read. A refused body is never
      // invited.
      if (beast::iequals(message[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
        lowest.expires_after(options.write_timeout);
        auto [error, n] = co_await bhttp::async_write(stream, go_on, use_tuple);
        (void)n;
        if (error) co_return;
      }
      lowest.expires_after(options.body_timeout);
      // The parser's body_limit also stops a chunked body, which declares no length, as soon as it
      // passes the limit.
      auto [error, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      (void)n;
      if (error == bhttp::error::body_limit) {
        response = error_response(Error::too_large("Request body too large"));
      } else if (error) {
        co_return;  // timed out, or the client went away
      } else {
        // to_request copied an empty body, because only the header had been parsed then.
        request.body = std::move(parser.get().body());
      }
    }
    if (response) {
      body_refused = true;
      keep_alive = false;  // the rest of the body is never read
      // dispatch is skipped for refusals, so CORS headers are added here.
      cors.decorate(request, *response);
    } else {
      response = co_await dispatch(router, cors, request, match);
    }
    // During shutdown, each connection closes after its current answer.
    if (stopping) keep_alive = false;

    bool sent = response->stream ? co_await send_stream(stream, *response, keep_alive)
                                 : co_await send(stream, *response, keep_alive);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // Recorded after sending, so the duration includes writing the response.
    metrics.record(route_label(router, request), response->status, took.count());
    // Draining runs only if the refusal was actually sent.
    if (sent && body_refused) co_await drain(connection);
    if (!sent || !keep_alive) co_return;
  }
}

// After refusing a body: closing a socket with unread bytes resets the connection, and the client
// may then lose the answer. Say that nothing more comes, and discard what the client is still
// sending for a short while, up to a bound, before the session closes.
asio::awaitable<void> Server::Impl::drain(Connection& connection) {
  // Stops after one second in all, since the expiry is set once, or after about 1 MiB, read 16 KiB
  // at a time. The check runs before each read, so the total can pass 1 MiB by less than one read.
  beast::error_code ignored;
  beast::tcp_stream& lowest = connection.lowest();
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  lowest.expires_after(std::chrono::seconds(1));
  std::array<char, 16 * 1024> scratch;
  for (std::size_t discarded = 0; discarded < 1024 * 1024;) {
    auto [error, n] = co_await lowest.async_read_some(asio::buffer(scratch), use_tuple);
    if (error) break;
    discarded += n;
  }
}

asio::awaitable<void> Server::Impl::repeat(const PeriodicTask& task, asio::steady_timer& timer) {
  for (;;) {
    // The timer is re-armed only after the previous run ends, so interval is the gap between runs,
    // not a fixed rate.
    timer.expires_after(task.interval);
    auto [error] = co_await timer.async_wait(use_tuple);
    // stop cancels the timer, so the wait ends with an error and the loop exits.
    if (stopping || error) co_return;
    // The pool is named explicitly. A failed run is logged, and the task runs again at the next
    // interval.
    auto ran = co_await offload(*blocking, task.run);
    if (!ran) logs::err({"[server] ", task.name, " failed: ", ran.error().message});
  }
}

template <class Stream>
asio::awaitable<bool> Server::Impl::send(Stream& stream, Response& response, bool keep_alive) {
  // Every answer is sent as HTTP/1.1.
  bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), 11};
  // set replaces a field of the same name, so repeated handler headers keep the last value.
  for (auto& [name, value] : response.headers) message.set(name, value);
  message.body() = std::move(response.body);
  message.keep_alive(keep_alive);
  // Sets Content-Length from the body.
  message.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(options.write_timeout);
  auto [error, n] = co_await bhttp::async_write(stream, message, use_tuple);
  (void)n;
  co_return !error;
}

template <class Stream>
asio::awaitable<bool> Server::Impl::send_stream(Stream& stream, Response& response,
                                                bool keep_alive) {
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(response.status), 11};
  for (auto& [name, value] : response.headers) head.set(name, value);
  head.keep_alive(keep_alive);
  // The head carries chunked transfer encoding and no Content-Length; the chunks follow as the
  // producer writes them.
  head.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  beast::get_lowest_layer(stream).expires_after(options.write_timeout);
  auto [error, n] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
  (void)n;
  ChunkWriter<Stream> writer(stream, options.write_timeout);
  if (error) writer.abandon();  // the producer still runs and learns at its first write
  try {
    // The producer runs even after abandon and learns at its first write that the client is gone.
    co_await response.stream(writer);
  } catch (const std::exception& failure) {
    logs::err({"[server] streamed answer failed: ", failure.what()});
    co_return false;  // the body is cut short: close the connection so the client sees it
  }
  // When the final chunk cannot be written, false makes serve close the connection.
  co_return co_await writer.finish();
}

void Server::Impl::close_connections(bool only_idle) {
  std::lock_guard lock(mutex);
  for (auto& [id, connection] : connections) {
    // The work is posted to each connection's strand, where its socket and idle flag are used. The
    // lambda holds a shared_ptr, so the Connection stays alive even if its session has already
    // ended.
    asio::post(connection->lowest().get_executor(), [connection, only_idle] {
      if (only_idle && !connection->idle) return;
      beast::error_code ignored;
      connection->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      // Cancelling makes the pending read or write fail, so serve returns and the session cleans
      // up.
      connection->lowest().cancel();
    });
  }
}

Result<void> Server::Impl::load_tls() {
  // TLS is off only when both paths are empty. If only one is set, loading the empty other path
  // fails.
  if (options.tls_certificate.empty() && options.tls_private_key.empty()) return {};
  tls.emplace(asio::ssl::context::tls_server);
  // Only TLS 1.2 and later are accepted.
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  boost::system::error_code error;
  tls->use_certificate_chain_file(options.tls_certificate, error);
  if (error) {
    return fail(Error::unavailable("tls_certificate: cannot use " + options.tls_certificate + ": " +
                                   error.message()));
  }
  // The key's file name may be shown; its content never is.
  tls->use_private_key_file(options.tls_private_key, asio::ssl::context::pem, error);
  if (error) {
    return fail(Error::unavailable("tls_private_key: cannot use " + options.tls_private_key + ": " +
                                   error.message()));
  }
  return {};
}

Server::Server(ServerOptions options, Router router)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(router))) {}

Server::~Server() { stop(); }

void Server::add_health_check(HealthCheck check) { impl_->checks.push_back(std::move(check)); }

void Server::add_periodic_task(PeriodicTask task) { impl_->tasks.push_back(std::move(task)); }

const Metrics& Server::metrics() const { return impl_->metrics; }

std::vector<ListenAddress> Server::addresses() const { return impl_->bound; }

Result<void> Server::start() {
  Impl& s = *impl_;
  // A second start fails.
  if (s.started) return fail(Error::internal("server already started"));
  if (auto loaded = s.load_tls(); !loaded) return loaded;
  auto trusted = TrustedProxies::parse(s.options.trusted_proxies);
  if (!trusted) return fail(trusted.error());
  s.trusted_proxies = std::move(*trusted);
  // The health checks are copied now, so checks added after start are not run. Routes of the same
  // method and path that were added earlier are replaced.
  add_operational_routes(s.router, s.metrics, s.checks, s.options.metrics_token);
  for (const ListenAddress& address : s.options.listen) {
    boost::system::error_code error;
    tcp::endpoint endpoint;
    // A literal address is used as given; any other host is resolved, and its first result is
    // used.
    auto ip = asio::ip::make_address(address.host, error);
    if (!error) {
      endpoint = tcp::endpoint(ip, address.port);
    } else {
      tcp::resolver resolver(s.io);
      auto results = resolver.resolve(address.host, std::to_string(address.port), error);
      if (error || results.empty()) {
        return fail(
            Error::unavailable("cannot resolve " + address.to_string() + ": " + error.message()));
      }
      endpoint = results.begin()->endpoint();
    }
    auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(s.io));
    acceptor->open(endpoint.protocol(), error);
    if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      // The acceptors already opened are destroyed, which closes them, so a failed start leaves
      // nothing listening.
      s.acceptors.clear();
      s.bound.clear();
      return fail(
          Error::unavailable("cannot listen on " + address.to_string() + ": " + error.message()));
    }
    // Records the port actually bound, so listening on port 0 reports the port the system picked.
    auto local = acceptor->local_endpoint(error);
    s.bound.push_back({local.address().to_string(), local.port()});
    s.acceptors.push_back(std::move(acceptor));
  }
  s.started = true;
  // Both pools get at least one thread, even when the options ask for zero.
  s.blocking.emplace(std::max(1u, s.options.blocking_threads));
  for (auto& acceptor : s.acceptors) {
    asio::co_spawn(acceptor->get_executor(), s.accept_loop(*acceptor), asio::detached);
  }
  for (const PeriodicTask& task : s.tasks) {
    auto& timer =
        *s.task_timers.emplace_back(std::make_unique<asio::steady_timer>(asio::make_strand(s.io)));
    asio::co_spawn(timer.get_executor(), s.repeat(task, timer), asio::detached);
  }
  asio::thread_pool* pool = &*s.blocking;
  for (unsigned i = 0; i < std::max(1u, s.options.io_threads); ++i) {
    s.threads.emplace_back([&s, pool] {
      // Each I/O thread sets the blocking pool before running, so offload(fn) in a handler finds
      // it.
      detail::set_current_pool(pool);
      s.io.run();
    });
  }
  return {};
}

void Server::stop() {
  Impl& s = *impl_;
  // Repeated calls do nothing, and so does a call on a server that never started. The destructor
  // relies on this.
  if (!s.started || s.stopped) return;
  s.stopped = true;
  // Set before anything is closed. The accept, serve and repeat loops check it to stop at their
  // next step.
  s.stopping = true;
  for (auto& acceptor : s.acceptors) {
    asio::post(acceptor->get_executor(), [&acceptor = *acceptor] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
  }
  for (auto& timer : s.task_timers)
    asio::post(timer->get_executor(), [&timer = *timer] { timer.cancel(); });
  // At first only idle connections are closed. Busy ones finish their current answer with
  // keep-alive off.
  s.close_connections(true);
  {
    std::unique_lock lock(s.mutex);
    // If connections remain after shutdown_grace, all of them are closed, and stop waits at most 2
    // more seconds.
    if (!s.drained.wait_for(lock, s.options.shutdown_grace,
                            [&] { return s.connections.empty(); })) {
      // close_connections takes the same mutex, so it must be released first.
      lock.unlock();
      s.close_connections(false);
      lock.lock();
      s.drained.wait_for(lock, std::chrono::seconds(2), [&] { return s.connections.empty(); });
    }
  }
  // Stops the I/O loop even if connections remain, then joins its threads, and joins the blocking
  // pool last.
  s.io.stop();
  for (auto& thread : s.threads) thread.join();
  s.threads.clear();
  s.blocking->join();
}

}  // namespace talvora::server::http
