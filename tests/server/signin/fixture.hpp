// A real server with the sign-in and site routes on a free loopback port, over a fresh SQLite
// database in a temporary folder, and a real client. Passwords are hashed at the smallest cost
// so that the tests stay quick; the per-e-mail limit is small so that tests can reach it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../http/test_client.hpp"
#include "../http/test_server.hpp"
#include "auth/access_token.hpp"
#include "services.hpp"
#include "signin/accounts.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace talvora::test {

inline constexpr std::int64_t test_access_ttl = 900;

server::signin::Options quick_options();

class SignInServer {
 public:
  explicit SignInServer(server::signin::Options options = quick_options());
  ~SignInServer();

  // A user with a password hashed at the smallest cost.
  server::store::User add_user(const std::string& email, const std::string& password,
                               std::optional<std::string> name = std::nullopt,
                               std::int64_t credits = 0);

  Reply call(std::string_view method, std::string_view target, const HeaderList& headers = {},
             std::string body = {});
  // POST /auth/v1/token?grant_type=<grant> with the right apikey and a JSON body.
  Reply token(std::string_view grant, const nlohmann::json& body);
  // The JSON of a reply's body (null when it is none).
  static nlohmann::json json(const Reply& reply);

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  TempDir dir;
  std::string db_uri;
  server::config::Config config;
  std::unique_ptr<server::store::Database> db;
  std::optional<server::auth::AccessTokens> tokens;
  std::unique_ptr<server::Services> services;
  std::shared_ptr<server::signin::Accounts> accounts;
  std::unique_ptr<RunningServer> running;
  std::uint16_t port = 0;
};

}  // namespace talvora::test
