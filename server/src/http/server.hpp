// The HTTP/1.1 server: listeners on one or more addresses, N I/O threads running the connections'
// coroutines, a separate blocking pool for offload(), time and size limits, CORS, metrics and the
// operational routes. Beast stays inside server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "http/metrics.hpp"
#include "http/operational.hpp"
#include "http/router.hpp"

namespace talvora::server::http {

struct ListenAddress {
  std::string host;               // an IP address or a name resolved at start
  std::uint16_t port = 0;         // 0: any free port (see Server::addresses)
  std::string to_string() const;  // "127.0.0.1:8787", "[::1]:8787"
};

struct ServerOptions {
  std::vector<ListenAddress> listen;
  unsigned io_threads = 2;
  unsigned blocking_threads = 4;
  std::vector<std::string> cors_origins;
  std::size_t header_limit = 16 * 1024;
  // From a connection's opening (or the first byte of a later request) to the header's end.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // An open keep-alive connection with no request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Each write of an answer (a streamed answer's piece, for example).
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Both set: TLS with this certificate chain and private key (PEM files); both empty: plain HTTP.
  std::string tls_certificate;
  std::string tls_private_key;
  // On stop(): how long requests in flight may take to finish.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(5);
  // Reverse proxies (IP addresses) whose X-Forwarded-For names the client in Request::peer.
  std::vector<std::string> trusted_proxies;
  // Set: "/metrics" asks for "Authorization: Bearer <metrics_token>".
  std::string metrics_token;
};

// Blocking work the server repeats while it runs (a sweep of the database, say): on the blocking
// pool, first one interval after start(), then one interval after each run ends (never two runs
// of a task at once). stop() starts no new run and waits for one under way. An exception is
// logged and the task runs again at its next time.
struct PeriodicTask {
  std::string name;
  std::chrono::milliseconds interval;
  std::function<void()> run;
};

class Server {
 public:
  // Adds "/healthz" and "/metrics" to `router` (at start).
  Server(ServerOptions options, Router router);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before start(): a probe that "/healthz" runs (on the blocking pool); a failure answers 503.
  void add_health_check(HealthCheck check);
  // Before start().
  void add_periodic_task(PeriodicTask task);

  // Binds every listen address and starts the threads; an error names the address that failed
  // (or the trusted proxy that is not an address).
  Result<void> start();
  // The bound addresses, in the order of options.listen, with the real ports.
  std::vector<ListenAddress> addresses() const;
  const Metrics& metrics() const;

  // Stops accepting, closes idle connections, lets requests in flight finish for up to
  // shutdown_grace, then closes everything and joins the threads. Safe to call more than once,
  // from any thread other than the server's own.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora::server::http
