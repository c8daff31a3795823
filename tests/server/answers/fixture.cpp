#include "fixture.hpp"

#include <gtest/gtest.h>

#include "server/support/python_standin.hpp"
#include "services.hpp"
#include "test_server.hpp"

namespace talvora::test {

namespace {

constexpr std::string_view kBearer = "caller-access-token";
constexpr std::string_view kSessionToken = "caller-session-token";

// Stands in for the backend's caller identification: one bearer token and one session token.
Result<void> identify(const Request& request) {
  // Either token alone is enough. The exact header values are required, so "Bearer someone-else"
  // is refused.
  if (request.header("x-session-token") == kSessionToken) return {};
  if (request.header("Authorization") == "Bearer " + std::string(kBearer)) return {};
  return server::fail(server::Error::unauthorized("Missing credentials"));
}

}  // namespace

HeaderList caller_headers() {
  return {{"Authorization", "Bearer " + std::string(kBearer)},
          {"Content-Type", "application/json"}};
}

// Services refers to config, db and tokens, so they live together here. Members are destroyed in
// reverse order, so the running server goes first. The optionals let each part be built after the
// ones it needs.
struct AnswersServer::Parts {
  server::config::Config config;
  std::unique_ptr<server::store::Database> db;
  std::optional<server::auth::AccessTokens> tokens;
  std::optional<server::Services> services;
  std::optional<RunningServer> running;
};

AnswersServer::AnswersServer(server::answers::Provider& provider, Callers callers,
                             server::answers::Limits limits)
    : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  p.config.jwt_secret = std::string(32, 'k');
  auto db = server::store::open_database("sqlite::memory:");
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  p.db = std::move(*db);
  auto tokens = server::auth::AccessTokens::create(p.config.jwt_secret, p.config.public_url);
  EXPECT_TRUE(tokens.has_value());
  p.tokens.emplace(std::move(*tokens));
  // The last argument is a function that always returns 0.
  p.services.emplace(server::Services{p.config, *p.db, *p.tokens, server::session_rules(p.config),
                                      [] { return 0; }});
  server::http::Router router;
  if (callers == Callers::standin) {
    server::answers::add_routes(router, *p.services, provider, identify, limits);
  } else {
    server::answers::add_routes(router, *p.services, provider, limits);
  }
  p.running.emplace(std::move(router));
  // The router is moved into the running server. port_ is the port start() reports, which each
  // TestClient connects to.
  port_ = p.running->start();
}

AnswersServer::~AnswersServer() = default;

server::Services& AnswersServer::services() { return *parts_->services; }

nlohmann::json standin_outcomes(const nlohmann::json& detect_bodies,
                                const nlohmann::json& answer_bodies) {
  return run_python(TALVORA_ANSWERS_TEST_DIR "/standin_answers.py", {TALVORA_BACKEND_STANDIN_DIR},
                    {{"detect", detect_bodies}, {"answer", answer_bodies}});
}

}  // namespace talvora::test
