// Two `talvora-server serve` processes on one PostgreSQL database, as behind a load balancer: an
// account signed in at one is served by the other. Refresh-token rotation, session tokens and
// credits live only in the database, so a request may land on either instance at any step.
#include <algorithm>
#include <barrier>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "postgres_cluster.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"
#include "test_client.hpp"

namespace talvora::test {
namespace {

using nlohmann::json;

// Sign-in credentials for the one account; `user add` reads the password from stdin.
const std::string email = "pat@talvora.test";
const std::string password = "correct horse battery";

// One `serve` process on a free loopback port; stopped with SIGTERM when the object goes.
struct Instance {
  ScopedProcess process;
  std::filesystem::path log;
  std::uint16_t port = 0;

  // A fresh TestClient per call, so no two requests share a connection. `headers` is taken by
  // value to add Content-Type.
  Reply post(const std::string& target, HeaderList headers, const json& body) const {
    headers.emplace_back("Content-Type", "application/json");
    return TestClient(port).request("POST", target, headers, body.dump());
  }
  Reply get(const std::string& target, const HeaderList& headers = {}) const {
    return TestClient(port).request("GET", target, headers);
  }
};

// The process output goes to the log file, which start() scans for the port and failures print.
SpawnOptions output_to(const std::filesystem::path& log,
                       std::optional<std::string> input = std::nullopt) {
  SpawnOptions options;
  options.output_file = log.string();
  options.stdin_text = std::move(input);
  return options;
}

// Parsing without exceptions yields a discarded value on a bad body, so the checks fail instead of
// throwing.
json parsed(const Reply& reply) { return json::parse(reply.body, nullptr, false); }

HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
HeaderList session(const std::string& token) { return {{"x-session-token", token}}; }

// The body for a full session start; callers vary client_instance_id so each start has its own id.
json full_start(const std::string& client) {
  return {{"mode", "full"},
          {"company", "Northwind"},
          {"job_description", "Platform engineer"},
          {"resume_content", "Zoë"},
          {"extra_instructions", ""},
          {"language", "en"},
          {"client_instance_id", client},
          {"app_version", "1.0.0"}};
}

class TwoInstances : public ::testing::Test {
 protected:
  // Each test gets a new database on the shared cluster. The config listens on port 0, so both
  // instances read one config yet each binds its own free port.
  void SetUp() override {
    auto cluster = server::test::PostgresCluster::shared();
    ASSERT_TRUE(cluster) << cluster.error();
    auto uri = (*cluster)->create_database();
    ASSERT_TRUE(uri) << uri.error();
    write_file(config_,
               "listen = 127.0.0.1:0\npublic_url = http://127.0.0.1:8789\ndatabase = " + *uri +
                   "\njwt_secret = s3cret-s3cret-s3cret-s3cret-s3cret\n"
                   "recognition_secret = r3cognition-r3cognition-r3cognition\n");
  }

  // Starts one `serve` process per name at the same moment, then waits for each to listen.
  std::vector<Instance> start(const std::vector<std::string>& names) {
    std::vector<Instance> instances;
    // All processes are spawned before any is waited on, so they start at the same time on the
    // same database.
    for (const std::string& name : names) {
      Instance& instance = instances.emplace_back();
      instance.log = dir_.path() / (name + ".log");
      instance.process = ScopedProcess::spawn({TALVORA_SERVER_EXE, "serve", "--config", config_},
                                              output_to(instance.log));
    }
    // Captures the bound port from the startup line in the log.
    static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+) )");
    for (Instance& instance : instances) {
      std::smatch found;
      std::string text;
      const bool up = eventually(
          [&] {
            text = read_file(instance.log);
            // Stopping as well when the process exits keeps a crash from costing the full 60 s.
            return std::regex_search(text, found, listening) || !instance.process.running();
          },
          std::chrono::seconds(60));
      // If the process exited without listening, `found` is empty and the port stays 0, which the
      // checks report.
      if (up && !found.empty()) instance.port = static_cast<std::uint16_t>(std::stoi(found[1]));
      EXPECT_NE(instance.port, 0) << instance.log << " did not start:\n" << text;
    }
    return instances;
  }

  // Adds the account through the `user add` command with the given credits. A non-zero exit fails
  // the test and shows the command's log.
  void add_user(int credits) {
    auto log = dir_.path() / "user.log";
    ScopedProcess add = ScopedProcess::spawn({TALVORA_SERVER_EXE, "user", "add", email, "--credits",
                                              std::to_string(credits), "--config", config_},
                                             output_to(log, password + "\n"));
    ASSERT_EQ(add.wait(std::chrono::seconds(60)), 0) << read_file(log);
  }

  TempDir dir_;
  std::string config_ = (dir_.path() / "server.conf").string();
};

TEST_F(TwoInstances, ServeOneAccountTogether) {
  // Both start at once on an empty database: the migrations are applied once, safely.
  std::vector<Instance> both = start({"a", "b"});
  const Instance& a = both[0];
  const Instance& b = both[1];
  ASSERT_NE(a.port, 0);
  ASSERT_NE(b.port, 0);
  for (const Instance* instance : {&a, &b}) {
    Reply health = instance->get("/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
  }
  ASSERT_NO_FATAL_FAILURE(add_user(2));

  // Signed in at A, refreshed at B; the refresh token A issued is then spent for A too, and its
  // reuse there revokes the token B issued (one family, held in the database).
  auto refresh = [](const Instance& at, const std::string& token) {
    return at.post("/auth/v1/token?grant_type=refresh_token", {{"apikey", "dev-anon-key"}},
                   {{"refresh_token", token}});
  };
  Reply signed_in = a.post("/auth/v1/token?grant_type=password", {{"apikey", "dev-anon-key"}},
                           {{"email", email}, {"password", password}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  // value(..., "") gives "" when the field is missing, so later requests fail visibly rather than
  // throw.
  const std::string access = parsed(signed_in).value("access_token", "");
  const std::string first_refresh = parsed(signed_in).value("refresh_token", "");
  Reply refreshed = refresh(b, first_refresh);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(parsed(refreshed)["user"]["email"], email);
  const std::string second_refresh = parsed(refreshed).value("refresh_token", "");
  EXPECT_NE(second_refresh, first_refresh);
  // The first token was spent by B's rotation, so reusing it at A is refused.
  Reply reused = refresh(a, first_refresh);
  EXPECT_EQ(reused.status, 400) << reused.body;
  EXPECT_EQ(parsed(reused)["error_code"], "refresh_token_already_used") << reused.body;
  // That reuse revoked the whole family, so the token B issued is gone too.
  Reply revoked = refresh(b, second_refresh);
  EXPECT_EQ(revoked.status, 400) << revoked.body;
  EXPECT_EQ(parsed(revoked)["error_code"], "refresh_token_not_found") << revoked.body;

  // A full session started at B with A's access token, then driven alternately at each.
  Reply started = b.post("/api/session-start", bearer(access), full_start("desk-1"));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = parsed(started).value("session_id", "");
  const std::string token = parsed(started).value("session_token", "");
  Reply beat = a.post("/api/session-heartbeat", session(token), json::object());
  EXPECT_EQ(beat.status, 200) << beat.body;
  EXPECT_EQ(parsed(beat)["status"], "active") << beat.body;
  Reply stored =
      b.post("/api/store-messages", session(token),
             {{"session_id", id},
              {"messages",
               {{{"role", "interviewer"}, {"content", "Why us?"}, {"question_detected", true}},
                {{"role", "ai_response"}, {"content", "Robots."}}}}});
  // The whole response body must be exactly {"stored":2}, one count per message sent.
  EXPECT_EQ(parsed(stored), json::parse(R"({"stored":2})")) << stored.body;
  Reply ended = a.post("/api/session-end", session(token),
                       {{"session_id", id}, {"end_reason", "user_ended"}});
  EXPECT_EQ(parsed(ended), json::parse(R"({"ok":true})")) << ended.body;
  Reply listed = b.get("/api/sessions", bearer(access));
  ASSERT_EQ(parsed(listed)["sessions"].size(), 1u) << listed.body;
  EXPECT_EQ(parsed(listed)["sessions"][0]["id"], id);
  EXPECT_FALSE(parsed(listed)["sessions"][0]["ended_at"].is_null()) << listed.body;
  EXPECT_EQ(parsed(a.get("/api/credits", bearer(access)))["balance"], 1);

  // The last credit asked for at both instances at once: exactly one session starts.
  std::barrier together(2);
  Reply replies[2];
  auto race = [&](int i, const Instance& instance) {
    together.arrive_and_wait();
    replies[i] = instance.post("/api/session-start", bearer(access),
                               full_start("desk-" + std::to_string(i + 2)));
  };
  // std::cref passes the instance by reference, since std::thread copies its arguments.
  std::thread at_a(race, 0, std::cref(a));
  std::thread at_b(race, 1, std::cref(b));
  at_a.join();
  at_b.join();
  std::vector<int> statuses{replies[0].status, replies[1].status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 402})) << replies[0].body << "\n" << replies[1].body;
  // Both instances report 0, since the balance lives in the shared database.
  for (const Instance* instance : {&a, &b})
    EXPECT_EQ(parsed(instance->get("/api/credits", bearer(access)))["balance"], 0);

  // Each instance must still answer, then exit with status 0 on SIGTERM; a failure shows its log.
  for (Instance& instance : both) {
    EXPECT_EQ(instance.get("/healthz").status, 200);
    instance.process.signal(SIGTERM);
    EXPECT_EQ(instance.process.wait(), 0) << read_file(instance.log);
  }
}

}  // namespace
}  // namespace talvora::test
