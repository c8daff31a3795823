// What the answer routes cost, recorded per session and account, and the account's token budget:
// over it, answers are refused (402) and question detection says "no question" without asking
// the model.
#include <gtest/gtest.h>

#include "backend.hpp"
#include "store/usage.hpp"
#include "support/eventually.hpp"

namespace talvora::server::test {
namespace {

using nlohmann::json;
using store::TokenUse;
using talvora::test::eventually;
using talvora::test::HeaderList;
using talvora::test::Reply;

const json detect_body = {{"transcript", "Why robots?"}};
const json answer_body = {{"transcription", "Why robots?"},
                          {"conversation_history", json::array()}};
// A whole (tiny) JPEG: FF D8 ... FF D9, base64.
const json screen_body = {{"screenshot", "/9j/2Q=="}};

TokenUse cost(answers::Usage u) { return {u.input_tokens, u.output_tokens}; }
TokenUse operator+(TokenUse a, TokenUse b) {
  return {a.input_tokens + b.input_tokens, a.output_tokens + b.output_tokens};
}

class UsageAccounting : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (HasFatalFailure()) return;
    serve();
  }
  store::AccountUsage account(const store::User& user) {
    return store::usage::account(db(), user.id, now_).value_or(store::AccountUsage{});
  }
  // The account's tokens once they reach `expected` (streamed answers are recorded after their
  // last piece has gone out).
  TokenUse tokens_once(const store::User& user, TokenUse expected) {
    eventually([&] { return account(user).tokens == expected; });
    return account(user).tokens;
  }
};

TEST_P(UsageAccounting, EachAnswerRouteIsChargedToItsSessionAndAccount) {
  store::User user = make_user(3), other = make_user(3);
  json s = start(user);
  const HeaderList token = as_session(s["session_token"]);

  Reply detected = post("/api/detect-question", token, detect_body);
  EXPECT_EQ(parsed(detected), json::parse(R"({"isQuestion":true,"question":"Why robots?"})"));
  Reply answered = post("/api/generate-response", token, answer_body);
  EXPECT_EQ(answered.body, "Because robots.");
  Reply screen = post("/api/analyze-screen", token, screen_body);
  EXPECT_EQ(screen.body, "A login form.");
  const TokenUse in_session = cost(CostingProvider::detect_cost) +
                              cost(CostingProvider::answer_cost) +
                              cost(CostingProvider::screen_cost);
  EXPECT_EQ(tokens_once(user, in_session), in_session);

  // With the account's own token: the account pays, no session does.
  ASSERT_EQ(post("/api/generate-response", as_user(user), answer_body).status, 200);
  const TokenUse all = in_session + cost(CostingProvider::answer_cost);
  EXPECT_EQ(tokens_once(user, all), all);
  auto rows = store::usage::sessions(db(), user.id, now_);
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ(rows->front().tokens, in_session);
  EXPECT_EQ(account(other).tokens, TokenUse{});
}

TEST_P(UsageAccounting, OverBudgetAnswersAreRefusedAndDetectionAsksNoModel) {
  store::User user = make_user(3);
  json s = start(user);
  const HeaderList token = as_session(s["session_token"]);
  ASSERT_TRUE(store::usage::set_budget(db(), user.id, 100, now_));

  // Under the budget a request is admitted, whatever it will cost.
  ASSERT_EQ(post("/api/generate-response", token, answer_body).status, 200);
  tokens_once(user, cost(CostingProvider::answer_cost));
  const int calls = provider_.calls;

  const struct {
    const char* path;
    json body;
  } refused[] = {{"/api/generate-response", answer_body}, {"/api/analyze-screen", screen_body}};
  for (const auto& r : refused) {
    for (const HeaderList& who : {token, as_user(user)}) {
      Reply reply = post(r.path, who, r.body);
      EXPECT_EQ(reply.status, 402) << r.path << ": " << reply.body;
      EXPECT_NE(parsed(reply)["error"]["message"].get<std::string>().find("budget"),
                std::string::npos)
          << reply.body;
    }
  }
  Reply detected = post("/api/detect-question", token, detect_body);
  EXPECT_EQ(detected.status, 200);
  EXPECT_EQ(parsed(detected), json::parse(R"({"isQuestion":false,"question":""})"));
  EXPECT_EQ(provider_.calls, calls) << "a model was asked over the budget";
  EXPECT_EQ(account(user).tokens, cost(CostingProvider::answer_cost)) << "refusals cost nothing";

  // Refusals still come after the caller check and the body's.
  EXPECT_EQ(post("/api/generate-response", {}, answer_body).status, 401);
  EXPECT_EQ(post("/api/generate-response", token, json::object()).status, 400);

  // A raised budget, then none, lets answers through again.
  for (std::optional<std::int64_t> budget :
       {std::optional<std::int64_t>(10'000), std::optional<std::int64_t>()}) {
    ASSERT_TRUE(store::usage::set_budget(db(), user.id, budget, now_));
    EXPECT_EQ(post("/api/analyze-screen", token, screen_body).status, 200);
    EXPECT_TRUE(parsed(post("/api/detect-question", token, detect_body))["isQuestion"]);
  }
}

TALVORA_AREA_ON_BOTH_BACKENDS(Usage, UsageAccounting);

}  // namespace
}  // namespace talvora::server::test
