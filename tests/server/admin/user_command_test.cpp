// `talvora-server user …` as a table of commands run in order on one database, then its effect on
// a running server's sign-in.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "admin/user_command.hpp"
#include "fixture.hpp"
#include "store/usage.hpp"

namespace talvora::test {
namespace {

namespace srv = talvora::server;

// Used as the typed password for each add. The loop also checks that it never appears in any
// output.
constexpr const char* password = "correct horse battery";

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the admin command in-process. Its environment names the test database and a 40-character
// JWT secret.
class UserCommand {
 public:
  explicit UserCommand(std::string database) {
    env_["TALVORA_SERVER_DATABASE"] = std::move(database);
    env_["TALVORA_SERVER_JWT_SECRET"] = std::string(40, 's');
  }
  // typed is what the console's password prompt returns. std::nullopt stands for no password
  // entered; the default is the fixture password.
  Outcome operator()(std::vector<std::string_view> args,
                     std::optional<std::string> typed = std::string(password)) {
    std::ostringstream out, err;
    // The prompt lambda captures typed by reference, so it is valid only during this call.
    srv::admin::Console console{out, err, [&typed] { return typed; }};
    int code = srv::admin::run_user_command(args, env_, console);
    return {code, out.str(), err.str()};
  }

 private:
  srv::config::Environment env_;
};

// The steps share one database, so each depends on the ones before it. "add again" fails because
// "add" succeeded, and "list" shows the 12 credits that "credits" set.
TEST(AdminUserCommand, AddListCreditDisable) {
  SignInServer s;
  UserCommand user(s.db_uri);
  struct Step {
    const char* name;
    std::vector<std::string_view> args;
    std::optional<std::string> typed;
    int code;
    const char* out;  // text the output holds ("" for none)
    const char* err;
  } steps[] = {
      {"add",
       {"add", "Ann@Example.test", "--name", "Ann A", "--credits", "5"},
       password,
       0,
       "added ann@example.test",
       ""},
      {"add again", {"add", "ann@example.test"}, password, 1, "", "already exists"},
      {"add without a password", {"add", "bo@example.test"}, std::nullopt, 1, "", "no password"},
      {"add a short password", {"add", "bo@example.test"}, "short", 1, "", ""},
      {"add an implausible address", {"add", "not-an-address"}, password, 2, "", "invalid e-mail"},
      {"add, default credits", {"add", "bo@example.test"}, password, 0, "with 0 credits", ""},
      {"credits", {"credits", "ann@example.test", "12"}, {}, 0, "ann@example.test: 12 credits", ""},
      {"credits below zero", {"credits", "ann@example.test", "-1"}, {}, 2, "", ""},
      {"credits of nobody", {"credits", "nobody@example.test", "1"}, {}, 1, "", "no user"},
      {"list", {"list"}, {}, 0, "ann@example.test\tAnn A\t12\tactive", ""},
      {"disable", {"disable", "bo@example.test"}, {}, 0, "disabled", ""},
      {"list after disable", {"list"}, {}, 0, "bo@example.test\t-\t0\tdisabled", ""},
      {"no verb", {}, {}, 2, "", "usage"},
      {"unknown verb", {"delete", "ann@example.test"}, {}, 2, "", "usage"},
      {"--name elsewhere", {"list", "--name", "x"}, {}, 2, "", "usage"},
      {"unknown option", {"list", "--all"}, {}, 2, "", "unknown option"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Outcome run = user(step.args, step.typed);
    EXPECT_EQ(run.code, step.code) << run.out << run.err;
    // find("") returns 0, so an empty expected text always passes and leaves that stream
    // unchecked.
    EXPECT_NE(run.out.find(step.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(step.err), std::string::npos) << run.err;
    // The password must never be echoed, whether a step succeeds or fails.
    EXPECT_EQ(run.out.find(password), std::string::npos);
    EXPECT_EQ(run.err.find(password), std::string::npos);
  }
  // The balance set went through the ledger.
  auto ann = srv::store::users::find_by_email(*s.db, "ann@example.test");
  ASSERT_TRUE(ann.has_value());
  EXPECT_EQ(ann->full_name, "Ann A");
  auto ledger = srv::store::credits::ledger(*s.db, ann->id);
  ASSERT_TRUE(ledger.has_value());
  ASSERT_FALSE(ledger->empty());
  EXPECT_EQ(ledger->front().balance_after, 12);
  EXPECT_EQ(ledger->front().delta, 7);
}

TEST(AdminUserCommand, DisabledUserCanNoLongerSignIn) {
  SignInServer s;
  UserCommand user(s.db_uri);
  // With the default typed argument, the account is created with the fixture password.
  ASSERT_EQ(user({"add", "cy@example.test"}).code, 0);
  // The stored hash is at the production cost; the server signs in with it all the same.
  Reply signed_in = s.token("password", {{"email", "cy@example.test"}, {"password", password}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  // The refresh token is kept so it can be shown to stop working after the account is disabled.
  const std::string refresh = SignInServer::json(signed_in)["refresh_token"];

  ASSERT_EQ(user({"disable", "cy@example.test"}).code, 0);
  Reply again = s.token("password", {{"email", "cy@example.test"}, {"password", password}});
  EXPECT_EQ(again.status, 400);
  // Disabling refuses both a fresh password sign-in and the refresh token issued before it.
  EXPECT_EQ(SignInServer::json(again)["error_code"], "user_banned");
  EXPECT_EQ(s.token("refresh_token", {{"refresh_token", refresh}}).status, 400)
      << "a refresh token outlived the account's disabling";
}

// The budget an administrator sets is the one the store holds, and "none" removes it.
TEST(AdminUserCommand, BudgetSetsAndRemovesTheAccountsTokenBudget) {
  SignInServer s;
  UserCommand user(s.db_uri);
  // The 300 and 45 tokens recorded below make up the "345 used" that the budget steps report.
  auto dee = s.add_user("dee@example.test", password);
  ASSERT_TRUE(srv::store::usage::record_tokens(*s.db, dee.id, std::nullopt, "/api/analyze-screen",
                                               {300, 45}, 0));
  // Reads the account's budget straight from the store. std::nullopt means no budget is set.
  auto budget = [&] { return srv::store::usage::account(*s.db, dee.id, 0)->budget; };
  struct Step {
    const char* name;
    std::vector<std::string_view> args;
    int code;
    const char* out;
    const char* err;
    std::optional<std::int64_t> budget;  // afterwards
  } steps[] = {
      {"set",
       {"budget", "Dee@example.test", "5000"},
       0,
       "a budget of 5000 tokens, 345 used",
       "",
       5000},
      {"replace", {"budget", "dee@example.test", "200"}, 0, "a budget of 200 tokens", "", 200},
      {"negative", {"budget", "dee@example.test", "-5"}, 2, "", "whole number", 200},
      {"not a number", {"budget", "dee@example.test", "lots"}, 2, "", "or none", 200},
      {"nobody's", {"budget", "nobody@example.test", "10"}, 1, "", "no user", 200},
      {"missing value", {"budget", "dee@example.test"}, 2, "", "usage", 200},
      {"none", {"budget", "dee@example.test", "none"}, 0, "no budget, 345 used", "", std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The budget verb asks for no password, so the prompt returns nothing.
    Outcome run = user(step.args, std::nullopt);
    EXPECT_EQ(run.code, step.code) << run.out << run.err;
    EXPECT_NE(run.out.find(step.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(step.err), std::string::npos) << run.err;
    // Each failing step must leave the previous budget of 200 in place. Only "none" clears it.
    EXPECT_EQ(budget(), step.budget);
  }
}

// An empty environment lacks the JWT secret. That gives exit code 2, the usage code, and the error
// names jwt_secret.
TEST(AdminUserCommand, ConfigurationErrorsAreUsageErrors) {
  std::ostringstream out, err;
  srv::admin::Console console{out, err, [] { return std::optional<std::string>(password); }};
  const std::vector<std::string_view> args{"list"};
  EXPECT_EQ(srv::admin::run_user_command(args, {}, console), 2) << "no jwt_secret";
  EXPECT_NE(err.str().find("jwt_secret"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace talvora::test
