/*
 * Builds a whole sign-in server for tests: a SQLite database in a temporary folder, a config with
 * a fixed secret and anon key, an access-token signer, a Services bundle over them with a wall
 * clock, and one Accounts object shared by the sign-in and site routes. The server starts last,
 * and its port then gives the public URL. Tests reach it through call, token and json.
 */
#include "fixture.hpp"

#include <chrono>
#include <stdexcept>

#include "auth/passwords.hpp"
#include "signin/routes.hpp"
#include "site/routes.hpp"

namespace talvora::test {

namespace srv = talvora::server;

// Smallest hashing cost. The per-e-mail bucket refills one attempt an hour with a burst of 3, so a
// fourth attempt inside a test is refused. The per-address burst of 50 stays out of the way.
srv::signin::Options quick_options() {
  srv::signin::Options options;
  options.cost = srv::auth::PasswordCost::min();
  options.per_email = {.per_second = 1.0 / 3600, .burst = 3};
  options.per_address = {.per_second = 1.0 / 3600, .burst = 50};
  return options;
}

// Any failure while building throws, so a broken setup fails the test at once instead of in later
// requests.
SignInServer::SignInServer(srv::signin::Options options) {
  db_uri = "sqlite:" + (dir.path() / "talvora.db").string();
  config.database = db_uri;
  config.jwt_secret = std::string(40, 'k');
  config.anon_key = "test-anon-key";
  config.access_token_ttl_seconds = test_access_ttl;
  auto opened = srv::store::open_database(db_uri);
  if (!opened) throw std::runtime_error("open_database: " + opened.error().message);
  db = std::move(*opened);
  // The issuer given here reappears, with /auth/v1 appended, as the iss claim the token tests
  // read.
  auto made = srv::auth::AccessTokens::create(config.jwt_secret, "http://127.0.0.1:8789");
  if (!made) throw std::runtime_error("AccessTokens: " + made.error().message);
  tokens.emplace(std::move(*made));
  services = std::make_unique<srv::Services>(
      srv::Services{config, *db, *tokens, srv::session_rules(config), [] {
                      return std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                          .count();
                    }});
  // One Accounts is shared by both route sets, so attempts through the site form and the token
  // endpoint draw on the same limits and the same password-check count.
  accounts = std::make_shared<srv::signin::Accounts>(*services, std::move(options));
  srv::http::Router router;
  srv::signin::add_routes(router, accounts);
  srv::site::add_routes(router, accounts);
  running = std::make_unique<RunningServer>(std::move(router));
  port = running->start();
  // The site checks form posts against its public URL, known once the port is.
  config.public_url = origin();
}

// Stops the server first, before the members it serves from are destroyed.
SignInServer::~SignInServer() { running.reset(); }

srv::store::User SignInServer::add_user(const std::string& email, const std::string& password,
                                        std::optional<std::string> name, std::int64_t credits) {
  auto hash = srv::auth::hash_password(password, srv::auth::PasswordCost::min());
  if (!hash) throw std::runtime_error("hash_password: " + hash.error().message);
  srv::store::NewUser user{email, std::move(name), *hash, credits, {}};
  auto created = srv::store::users::create(*db, user, services->now_ms());
  if (!created) throw std::runtime_error("users::create: " + created.error().message);
  return *created;
}

Reply SignInServer::call(std::string_view method, std::string_view target,
                         const HeaderList& headers, std::string body) {
  // A fresh client per call, connected to this server's port.
  TestClient client(port);
  return client.request(method, target, headers, std::move(body));
}

Reply SignInServer::token(std::string_view grant, const nlohmann::json& body) {
  return call("POST", "/auth/v1/token?grant_type=" + std::string(grant),
              {{"apikey", config.anon_key}, {"Content-Type", "application/json"}}, body.dump());
}

nlohmann::json SignInServer::json(const Reply& reply) {
  // Parses without throwing: a body that is empty or not JSON gives a discarded value, which is
  // not an object.
  return nlohmann::json::parse(reply.body, nullptr, false);
}

}  // namespace talvora::test
