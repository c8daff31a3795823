// Recognition keys from Deepgram's key-management API, against its stand-in: the client's two
// calls and their failures (never a secret or the peer's body in a log line), and on a real
// server a session's keys minted at its start and refresh and deleted at its end; a failing
// Deepgram answers 503 and charges nothing. Without a Deepgram account the signed keys last the
// configured lifetime.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend.hpp"
#include "deepgram/keys.hpp"
#include "store/usage.hpp"
#include "support/eventually.hpp"
#include "support/scoped_process.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace talvora::server::test {
namespace {

using nlohmann::json;
using talvora::test::HeaderList;
using talvora::test::Reply;

const std::string management_key = "test-management-key-5f1c";
const std::string project = "project-7";

class DeepgramStandin {
 public:
  DeepgramStandin() {
    const auto port_file = dir_.path() / "port";
    talvora::test::SpawnOptions options;
    options.output_file = (dir_.path() / "log").string();
    options.end_with_parent = true;
    process_ = talvora::test::ScopedProcess::spawn(
        {"/usr/bin/python3", TALVORA_DEEPGRAM_STANDIN, "--port", "0", "--port-file",
         port_file.string(), "--api-key", management_key, "--project", project, "--max-ttl",
         "3600"},
        options);
    EXPECT_TRUE(talvora::test::eventually([&] { return std::filesystem::exists(port_file); }));
    std::ifstream in(port_file);
    in >> port_;
  }

  // Both timeouts are 3 seconds, which lets the "slow" fault end a call without holding the test
  // long.
  deepgram::Account account() const {
    return {.url = "http://127.0.0.1:" + std::to_string(port_),
            .api_key = management_key,
            .project_id = project,
            .connect_timeout = std::chrono::milliseconds(3000),
            .total_timeout = std::chrono::milliseconds(3000)};
  }
  json state() {
    talvora::test::TestClient client(port_);
    // Parsing with exceptions off turns a bad body into a discarded value instead of throwing in
    // the middle of a test.
    return json::parse(client.request("GET", "/dev/state").body, nullptr, false);
  }
  // The keys it holds, by id.
  json key(const std::string& id) {
    const json all = state();
    for (const json& k : all["keys"])
      if (k["api_key_id"] == id) return k;
    return nullptr;
  }
  // A null mode is sent as JSON null, which is how the tests clear a fault for a call.
  void fault(const std::string& call, const char* mode, double seconds = 30) {
    talvora::test::TestClient client(port_);
    json body = {{"call", call}, {"mode", mode ? json(mode) : json()}, {"seconds", seconds}};
    client.request("POST", "/dev/faults", {{"Content-Type", "application/json"}}, body.dump());
  }

 private:
  talvora::test::TempDir dir_;
  talvora::test::ScopedProcess process_;
  std::uint16_t port_ = 0;
};

TEST(DeepgramKeys, CreatedWithTheFieldsDeepgramChecksAndDeleted) {
  DeepgramStandin standin;
  auto key = deepgram::create_key(standin.account(), "talvora session s-1", 300);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  json held = standin.key(key->id);
  EXPECT_EQ(held["key"], key->key);
  EXPECT_EQ(held["comment"], "talvora session s-1");
  EXPECT_EQ(held["scopes"], json::parse(R"(["usage:write"])"));
  EXPECT_EQ(held["ttl"], 300);
  ASSERT_TRUE(deepgram::delete_key(standin.account(), key->id));
  EXPECT_FALSE(standin.key(key->id)["deleted"].is_null());
  // A second delete of the same id is refused and reported as unavailable, not as success.
  EXPECT_EQ(deepgram::delete_key(standin.account(), key->id).error().kind, Error::Kind::unavailable)
      << "a key deleted twice";
}

TEST(DeepgramKeys, FailuresAreUnavailableAndLogNoSecret) {
  DeepgramStandin standin;
  talvora::test::StderrCapture logs;
  // Three copies of a working account, each broken in one way: wrong key, wrong project, and an
  // address on port 1 where the test expects nobody to listen.
  deepgram::Account wrong_key = standin.account(), wrong_project = standin.account(),
                    closed = standin.account();
  wrong_key.api_key = "not-the-management-key";
  wrong_project.project_id = "elsewhere";
  closed.url = "http://127.0.0.1:1";
  const struct {
    const char* name;
    deepgram::Account account;
    std::int64_t ttl;
    const char* fault;
  } cases[] = {
      {"wrong management key", wrong_key, 300, nullptr},
      {"wrong project", wrong_project, 300, nullptr},
      {"lifetime beyond the limit", standin.account(), 3601, nullptr},
      {"nobody listening", closed, 300, nullptr},
      {"server error", standin.account(), 300, "500"},
      {"no answer in time", standin.account(), 300, "slow"},
  };
  for (const auto& c : cases) {
    standin.fault("create", c.fault, 10);
    auto key = deepgram::create_key(c.account, "talvora session s-2", c.ttl);
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error().kind, Error::Kind::unavailable) << c.name;
    standin.fault("create", nullptr);
  }
  standin.fault("delete", "500");
  EXPECT_FALSE(deepgram::delete_key(standin.account(), "some-id"));
  // Each of the six create failures logs exactly one line; the delete failure above must not add
  // to this count.
  EXPECT_EQ(logs.count("[deepgram] creating a key failed"), std::size(cases));
  for (const char* secret : {"test-management-key", "not-the-management-key", "err_msg",
                             "Invalid credentials", "Something went wrong"})
    EXPECT_FALSE(logs.contains(secret)) << secret << " in:\n" << logs.text();
}

class DeepgramSessions : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // Stops before serve() when the base SetUp already failed.
    if (HasFatalFailure()) return;
    // The 300-second lifetime is what the expiry and ttl checks in these tests assume.
    config_.recognition_key_ttl_seconds = 300;
    api::RouteOptions options;
    options.deepgram = standin_.account();
    serve(options);
  }
  DeepgramStandin standin_;
};

TEST_P(DeepgramSessions, KeysAreMintedAtStartAndRefreshAndDeletedAtTheEnd) {
  store::User user = make_user(2);
  json s = start(user);
  const std::string id = s["session_id"];
  // The expiry is the start time plus the 300-second lifetime set in SetUp.
  EXPECT_EQ(s["deepgram_key_expires_at"], "2027-01-15T08:05:00.000Z");
  advance(60'000);
  Reply refreshed =
      post("/api/refresh-deepgram-key", as_session(s["session_token"]), json::object());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  // The refresh happens one minute later, so the new key expires one minute after the first.
  EXPECT_EQ(parsed(refreshed)["deepgram_key_expires_at"], "2027-01-15T08:06:00.000Z");

  json keys = standin_.state()["keys"];
  // One key minted at start and one at the refresh, in that order.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["key"], s["deepgram_temp_key"]);
  EXPECT_EQ(keys[1]["key"], parsed(refreshed)["deepgram_temp_key"]);
  for (const json& k : keys) {
    EXPECT_EQ(k["comment"], "talvora session " + id);
    EXPECT_EQ(k["ttl"], 300);
    EXPECT_TRUE(k["deleted"].is_null());
  }

  advance(60'000);
  const json end = {{"session_id", id}, {"end_reason", "user_ended"}};
  EXPECT_EQ(post("/api/session-end", as_session(s["session_token"]), end).status, 200);
  const json after = standin_.state();
  for (const json& k : after["keys"]) EXPECT_FALSE(k["deleted"].is_null()) << k;
  const std::size_t requests = standin_.state()["requests"].size();
  EXPECT_EQ(post("/api/session-end", as_session(s["session_token"]), end).status, 200);
  EXPECT_EQ(standin_.state()["requests"].size(), requests) << "a deleted key was deleted again";
  // Both keys' lifetimes bound the recognition time: the session lasted two minutes.
  EXPECT_EQ(store::usage::sessions(db(), user.id, now_)->front().recognition_seconds, 120);
}

// Sessions the server ends lose their keys too: one ended by the next start, one whose paid time
// ran out (seen at its heartbeat).
TEST_P(DeepgramSessions, KeysOfSessionsTheServerEndsAreDeleted) {
  store::User user = make_user(2);
  json first = start(user);
  // Starting a second session for the same user ends the first, and the first session's key is
  // deleted with it.
  json second = start(user);
  const json after_start = standin_.state()["keys"];
  ASSERT_EQ(after_start.size(), 2u);
  EXPECT_FALSE(after_start[0]["deleted"].is_null()) << "the ended session's key";
  EXPECT_TRUE(after_start[1]["deleted"].is_null()) << "the new session's key";

  // Out of credits: the session ends when its grace after the paid block has passed.
  advance(config_.full_block_seconds * 1000 + 60'000);
  Reply refreshed =
      post("/api/refresh-deepgram-key", as_session(second["session_token"]), json::object());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  advance(config_.out_of_credit_grace_seconds * 1000);
  Reply beat = post("/api/session-heartbeat", as_session(second["session_token"]), json::object());
  ASSERT_EQ(parsed(beat)["status"], "ended") << beat.body;
  const json after_end = standin_.state()["keys"];
  // The third key is the one minted by the refresh after the paid block ended.
  ASSERT_EQ(after_end.size(), 3u);
  EXPECT_FALSE(after_end[2]["deleted"].is_null()) << "the key still valid at the end";
}

TEST_P(DeepgramSessions, AFailingDeepgramAnswers503AndChargesNothing) {
  store::User user = make_user(2);
  // Only the lack of a Deepgram key can make these starts fail.
  const json start_body = {{"mode", "full"},
                           {"company", "Northwind"},
                           {"job_description", ""},
                           {"resume_content", ""},
                           {"extra_instructions", ""},
                           {"language", "en"},
                           {"client_instance_id", "i"},
                           {"app_version", "1.0.0"}};
  // Each fault is set for 10 seconds, long enough to cover the start request that follows.
  for (const char* fault : {"500", "slow"}) {
    standin_.fault("create", fault, 10);
    Reply refused = post("/api/session-start", as_user(user), start_body);
    EXPECT_EQ(refused.status, 503) << fault << ": " << refused.body;
    EXPECT_TRUE(parsed(refused)["error"]["message"].is_string()) << refused.body;
    // The user was made with 2 credits. value_or(-1) makes a failed balance read fail the check
    // instead of passing.
    EXPECT_EQ(store::credits::balance(db(), user.id).value_or(-1), 2) << fault;
    EXPECT_TRUE(store::sessions::list(db(), user.id)->empty()) << fault;
  }
  // With the fault cleared, a normal start succeeds. Only the refresh then meets the 500 fault.
  standin_.fault("create", nullptr);
  json s = start(user);
  standin_.fault("create", "500");
  Reply refresh = post("/api/refresh-deepgram-key", as_session(s["session_token"]), json::object());
  EXPECT_EQ(refresh.status, 503) << refresh.body;
  EXPECT_EQ(refresh.body.find("Something went wrong"), std::string::npos) << refresh.body;
}

TEST_P(DeepgramSessions, AKeyThatFailsToBeDeletedIsLoggedByIdAndTheEndStands) {
  talvora::test::StderrCapture logs;
  store::User user = make_user(1);
  json s = start(user);
  const std::string key = s["deepgram_temp_key"];
  const std::string key_id = standin_.state()["keys"][0]["api_key_id"];
  standin_.fault("delete", "500");
  Reply end = post("/api/session-end", as_session(s["session_token"]),
                   {{"session_id", s["session_id"]}, {"end_reason", "user_ended"}});
  EXPECT_EQ(end.status, 200) << end.body;
  EXPECT_TRUE(standin_.key(key_id)["deleted"].is_null());
  // The failure is logged by key id; neither the key itself nor the management key appears.
  EXPECT_TRUE(logs.contains("Deepgram key " + key_id)) << logs.text();
  EXPECT_FALSE(logs.contains(key)) << "a key in a log line";
  EXPECT_FALSE(logs.contains(management_key));
}

TALVORA_AREA_ON_BOTH_BACKENDS(Deepgram, DeepgramSessions);

// Without a Deepgram account: keys signed here, for the configured lifetime.
class SignedKeys : public BackendTest {};

TEST_P(SignedKeys, LastTheConfiguredLifetime) {
  // Set before serve(), so the server starts with a 90-second lifetime.
  config_.recognition_key_ttl_seconds = 90;
  serve();
  store::User user = make_user(1);
  json s = start(user);
  // Only the prefix of the signed key is checked.
  EXPECT_TRUE(s["deepgram_temp_key"].get<std::string>().starts_with("tvk1.")) << s;
  // The start time plus 90 seconds.
  EXPECT_EQ(s["deepgram_key_expires_at"], "2027-01-15T08:01:30.000Z");
  advance(1000);
  Reply r = post("/api/refresh-deepgram-key", as_session(s["session_token"]), json::object());
  // The refresh comes 1 second later, so the key expires 91 seconds after the start.
  EXPECT_EQ(parsed(r)["deepgram_key_expires_at"], "2027-01-15T08:01:31.000Z");
  advance(10 * 60'000);  // the app stopped refreshing: recognition time ends with the last key
  // 91 seconds: the usage stops at the last key's expiry, not at the ten minutes that passed.
  EXPECT_EQ(store::usage::sessions(db(), user.id, now_)->front().recognition_seconds, 91);
}

TALVORA_AREA_ON_BOTH_BACKENDS(Deepgram, SignedKeys);

}  // namespace
}  // namespace talvora::server::test
