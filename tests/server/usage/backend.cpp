/*
 * Implements the test provider, which answers with fixed text at a fixed cost per call, and the
 * BackendTest fixture, which builds access tokens and services over the store's database, starts a
 * real server with the "/api/" and answer routes, and sends each JSON request over a new client
 * connection. SetUp must run before serve(), and a test may change config_ in between. TearDown
 * drops the server before the store's own teardown. Services reads the time through a lambda over
 * now_, so advance() moves the server's clock as well.
 */
#include "backend.hpp"

#include "answers/routes.hpp"

namespace talvora::server::test {

using nlohmann::json;
using talvora::test::HeaderList;
using talvora::test::Reply;

// A transcript ending in "?" counts as a question and is echoed back as it stands; any other gets
// an empty question. Each call costs detect_cost and bumps calls, which the budget test compares
// to prove no model was asked.
boost::asio::awaitable<Result<answers::Verdict>> CostingProvider::detect(
    answers::DetectRequest request) {
  ++calls;
  const bool asked = request.transcript.ends_with("?");
  co_return answers::Verdict{asked, asked ? request.transcript : "", detect_cost};
}

// (Parameters named and pieces in a static array: g++ 12 mishandles unnamed coroutine parameters
// and temporaries that live across a co_await.)
boost::asio::awaitable<Result<answers::Ended>> CostingProvider::answer(
    answers::AnswerRequest request, answers::Sink& sink, answers::Usage& usage,
    std::stop_token stop) {
  static constexpr std::string_view pieces[] = {"Because ", "robots."};
  ++calls;
  // The cost is set before any piece is written, so a stream that stops early is still charged in
  // full.
  usage = answer_cost;
  for (std::string_view piece : pieces) {
    const bool sent = co_await sink.write(piece);
    // A refused write or a stop request ends the stream after the current piece; an empty
    // transcription also stops after the first piece, "Because ".
    if (!sent || stop.stop_requested() || request.transcription.empty())
      co_return answers::Ended::stopped;
  }
  co_return answers::Ended::complete;
}

boost::asio::awaitable<Result<answers::Ended>> CostingProvider::analyze_screen(
    answers::ScreenRequest request, answers::Sink& sink, answers::Usage& usage,
    std::stop_token stop) {
  static constexpr std::string_view text = "A login form.";
  ++calls;
  usage = screen_cost;
  const bool sent = co_await sink.write(text);
  // Unlike answer(), the whole text goes out in one write, and the stop checks come only after it.
  if (!sent || stop.stop_requested() || request.screenshot_jpeg.empty())
    co_return answers::Ended::stopped;
  co_return answers::Ended::complete;
}

void BackendTest::SetUp() {
  StoreTest::SetUp();
  if (HasFatalFailure()) return;
  config_.jwt_secret = std::string(40, 'k');
  config_.recognition_secret = "backend-test-recognition-secret";
  // tokens_ and services_ are optionals because they need config_ and db(), which exist only once
  // StoreTest::SetUp has run.
  tokens_.emplace(*auth::AccessTokens::create(config_.jwt_secret, config_.public_url));
  services_.emplace(
      Services{config_, db(), *tokens_, session_rules(config_), [this] { return now_.load(); }});
}

void BackendTest::serve(api::RouteOptions options) {
  http::Router router;
  api::add_routes(router, *services_, std::move(options));
  answers::add_routes(router, *services_, provider_);
  server_.emplace(std::move(router));
  port_ = server_->start();
}

void BackendTest::TearDown() {
  // The server goes first, so no request handler is left holding the database that
  // StoreTest::TearDown closes.
  server_.reset();
  StoreTest::TearDown();
}

std::string BackendTest::bearer(const store::User& user) {
  auth::AccessClaims claims;
  claims.user_id = user.id;
  claims.email = user.email;
  claims.session_id = "sign-in";
  // now_ is in milliseconds and the claims in seconds: 1'800'000'000'000 ms gives issued_at
  // 1'800'000'000 and expires_at 1'800'003'600.
  claims.issued_at = now_ / 1000;
  claims.expires_at = now_ / 1000 + 3600;
  return "Bearer " + tokens_->mint(claims);
}

Reply BackendTest::post(std::string_view path, HeaderList headers, const json& body) {
  // headers is taken by value, so adding Content-Type leaves the caller's list as it was.
  headers.emplace_back("Content-Type", "application/json");
  talvora::test::TestClient client(port_);
  return client.request("POST", path, headers, body.dump());
}

json BackendTest::parsed(const Reply& reply) {
  // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
  // assertions made on it fail instead of throwing.
  return json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
}

json BackendTest::start(const store::User& user) {
  const json body = {{"mode", "full"},
                     {"company", "Northwind"},
                     {"job_description", "Platform engineer"},
                     {"resume_content", "Zoë"},
                     {"extra_instructions", ""},
                     {"language", "en"},
                     {"client_instance_id", "instance-1"},
                     {"app_version", "1.0.0"}};
  // A non-200 only adds a nonfatal failure; the parsed body is still returned to the caller.
  Reply r = post("/api/session-start", as_user(user), body);
  EXPECT_EQ(r.status, 200) << r.body;
  return parsed(r);
}

}  // namespace talvora::server::test
