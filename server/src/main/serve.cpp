// `talvora-server serve`: reads the configuration, starts the HTTP server and runs until SIGINT
// or SIGTERM, then stops gracefully.
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "answers/offline.hpp"
#include "answers/openai_provider.hpp"
#include "auth/access_token.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "http/server.hpp"
#include "main/commands.hpp"
#include "main/routes.hpp"
#include "services.hpp"
#include "store/database.hpp"

namespace talvora::server::cli {

namespace {

// Copies the listeners, thread counts, CORS, TLS, proxy and metrics settings. The timeouts, header
// limit and shutdown grace keep ServerOptions' defaults.
http::ServerOptions server_options(const config::Config& config) {
  http::ServerOptions options;
  for (const auto& address : config.listen) options.listen.push_back({address.host, address.port});
  options.io_threads = static_cast<unsigned>(config.io_threads);
  options.blocking_threads = static_cast<unsigned>(config.blocking_threads);
  options.cors_origins = config.cors_origins;
  options.tls_certificate = config.tls_certificate;
  options.tls_private_key = config.tls_private_key;
  options.trusted_proxies = config.trusted_proxies;
  options.metrics_token = config.metrics_token;
  return options;
}

// The answers' provider the configuration names: a model server, or the offline rules.
std::unique_ptr<answers::Provider> answer_provider(const config::Config& config) {
  // Any provider name other than "openai" falls back to the offline rules rather than failing.
  if (config.provider != "openai") {
    answers::OfflineOptions offline;
    offline.ocr_language = config.ocr_language;
    return std::make_unique<answers::OfflineProvider>(std::move(offline));
  }
  answers::OpenAiOptions options;
  options.client.base_url = config.model_base_url;
  options.client.api_key = config.model_api_key;
  options.client.first_byte = std::chrono::seconds(config.model_first_byte_seconds);
  options.client.idle = std::chrono::seconds(config.model_idle_seconds);
  options.answer_model = config.answer_model;
  options.detect_model = config.detect_model;
  options.vision_model = config.vision_model;
  options.detect_timeout = std::chrono::milliseconds(config.detect_timeout_ms);
  options.ocr_language = config.ocr_language;
  return std::make_unique<answers::OpenAiProvider>(std::move(options));
}

}  // namespace

// Accepts only `--config FILE`, and a later one wins. A trailing `--config` with no value is
// rejected. Bad arguments, configuration or jwt_secret return exit_usage, while database or bind
// failures return exit_failed.
int serve(std::span<const std::string_view> args) {
  std::optional<std::string> file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size()) {
      file = std::string(args[++i]);
    } else {
      logs::err({"talvora-server serve: unexpected argument `", args[i],
                 "` (usage: talvora-server serve [--config FILE])"});
      return exit_usage;
    }
  }
  auto loaded = config::load(file, config::process_environment());
  if (!loaded) {
    logs::err({"talvora-server: configuration: ", loaded.error().message});
    return exit_usage;
  }
  const config::Config& config = *loaded;
  // Listening for the signals before the server starts, so that none is missed.
  boost::asio::io_context signals_io;
  // The signals get their own io_context, apart from the server's threads. The main thread blocks
  // in signals_io.run() below until SIGINT or SIGTERM arrives.
  boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  int received = 0;
  signals.async_wait([&](const boost::system::error_code&, int number) { received = number; });

  // The database (migrated on opening) and the token keys come before any address is bound.
  auto db = store::open_database(config.database,
                                 {.pool_size = static_cast<std::size_t>(config.database_pool_size),
                                  .sqlite_busy_timeout_ms = config.sqlite_busy_timeout_ms});
  // A database failure counts as a runtime failure (1), whereas a bad jwt_secret below is a
  // configuration error (2).
  if (!db) {
    logs::err({"talvora-server: database: ", db.error().message});
    return exit_failed;
  }
  auto tokens = auth::AccessTokens::create(config.jwt_secret, config.public_url);
  if (!tokens) {
    logs::err({"talvora-server: jwt_secret: ", tokens.error().message});
    return exit_usage;
  }
  // config, *db and *tokens are locals that stay alive until after server.stop() below, so
  // anything built from them here outlives the server's threads.
  Services services{config, **db, *tokens, session_rules(config), wall_clock_ms};

  // Declared before the server so that it is destroyed after it, keeping *provider alive longer
  // than the router, as service_routes requires.
  const std::unique_ptr<answers::Provider> provider = answer_provider(config);
  http::Server server(server_options(config), service_routes(services, *provider));
  // The probe runs SELECT 1 in a read transaction, and any error from it makes /healthz answer
  // 503.
  server.add_health_check({"database", [&database = **db] {
                             return database.read([](store::Tx& tx) -> Result<void> {
                               auto r = tx.exec("SELECT 1");
                               if (!r) return fail(r.error());
                               return {};
                             });
                           }});
  // Sessions whose app went silent end at their hard end all the same (no token is logged).
  server.add_periodic_task(
      {"session sweep", std::chrono::seconds(config.session_sweep_seconds), [&services] {
         // now_ms is wall_clock_ms here. A failed sweep is only logged, and the task runs again
         // after the next interval.
         auto swept = store::sessions::sweep(services.db, services.rules, services.now_ms());
         if (!swept) return logs::err({"[sessions] sweep failed: ", swept.error().message});
         if (swept->ended > 0)
           logs::out(
               {"[sessions] swept ", std::to_string(swept->ended), " sessions past their end"});
         if (swept->failed > 0)
           logs::err(
               {"[sessions] ", std::to_string(swept->failed), " sessions could not be swept"});
       }});
  // Started only after the health check and the periodic task are added, since both must be
  // registered before start().
  if (auto started = server.start(); !started) {
    logs::err({"talvora-server: ", started.error().message});
    return exit_failed;
  }
  std::string bound;
  for (const auto& address : server.addresses()) {
    bound += (bound.empty() ? "" : ",") + address.to_string();
  }
  logs::out({"[server] listening on ", bound, " with ", config::describe(config)});

  // The only work on signals_io is the single async_wait, so run() returns once one signal has
  // been handled.
  signals_io.run();
  logs::out({"[server] signal ", std::to_string(received), ": stopping"});
  // Called from the main thread, which is not one of the server's threads, as stop() requires.
  server.stop();
  logs::out("[server] stopped");
  return exit_ok;
}

}  // namespace talvora::server::cli
