// A real server with the backend's "/api/" routes and the answer routes (a provider that reports
// what each call cost), over a fresh database of each backend, driven by a real client; the
// clock is the test's. Shared by the usage and the Deepgram tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "answers/provider.hpp"
#include "api/routes.hpp"
#include "auth/access_token.hpp"
#include "backends.hpp"
#include "config/config.hpp"
#include "services.hpp"
#include "test_client.hpp"
#include "test_server.hpp"

namespace talvora::server::test {

// Answers as a model would, with a fixed cost per call; counts its calls.
class CostingProvider final : public answers::Provider {
 public:
  static constexpr answers::Usage detect_cost{7, 1};
  static constexpr answers::Usage answer_cost{120, 30};
  static constexpr answers::Usage screen_cost{900, 40};

  boost::asio::awaitable<Result<answers::Verdict>> detect(answers::DetectRequest request) override;
  boost::asio::awaitable<Result<answers::Ended>> answer(answers::AnswerRequest request,
                                                        answers::Sink& sink, answers::Usage& usage,
                                                        std::stop_token stop) override;
  boost::asio::awaitable<Result<answers::Ended>> analyze_screen(answers::ScreenRequest request,
                                                                answers::Sink& sink,
                                                                answers::Usage& usage,
                                                                std::stop_token stop) override;
  std::atomic<int> calls{0};
};

class BackendTest : public store::test::StoreTest {
 protected:
  static constexpr std::int64_t start_ms = 1'800'000'000'000;  // 2027-01-15T08:00:00Z

  void SetUp() override;
  void TearDown() override;
  // Starts the server (once the test has set config_ as it needs).
  void serve(api::RouteOptions options = {});

  void advance(std::int64_t ms) { now_ += ms; }
  std::string bearer(const store::User& user);
  talvora::test::HeaderList as_user(const store::User& user) {
    return {{"Authorization", bearer(user)}};
  }
  static talvora::test::HeaderList as_session(const std::string& token) {
    return {{"x-session-token", token}};
  }
  talvora::test::Reply post(std::string_view path, talvora::test::HeaderList headers,
                            const nlohmann::json& body);
  static nlohmann::json parsed(const talvora::test::Reply& reply);
  // Starts a full session; the answer (a failed start fails the test).
  nlohmann::json start(const store::User& user);

  config::Config config_;
  std::optional<auth::AccessTokens> tokens_;
  std::optional<Services> services_;
  std::atomic<std::int64_t> now_{start_ms};
  CostingProvider provider_;
  std::optional<talvora::test::RunningServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace talvora::server::test

// Every TEST_P of `suite` on SQLite and on PostgreSQL, the tests' names starting with `area`
// ("server.<area>/<suite>.<test>/sqlite").
#define TALVORA_AREA_ON_BOTH_BACKENDS(area, suite)                                                 \
  INSTANTIATE_TEST_SUITE_P(area, suite,                                                            \
                           ::testing::Values(::talvora::server::store::test::Backend::sqlite,      \
                                             ::talvora::server::store::test::Backend::postgresql), \
                           ::talvora::server::store::test::backend_name)
