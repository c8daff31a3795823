// The real executable: `serve` with a configuration file on a free port answers /healthz and
// ends with 0 on SIGTERM; usage and configuration errors end with 2 and say why; a session whose
// app went silent is ended by the sweep.
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"
#include "test_client.hpp"

namespace talvora::test {
namespace {

// 34 bytes, above the 32-byte minimum; its first 31 bytes make the secret that is one byte too
// short.
const std::string secret = "s3cret-s3cret-s3cret-s3cret-s3cret";

// Starts `serve` with `config` and returns its port (0 when it did not start).
std::uint16_t serve(ScopedProcess& process, const std::filesystem::path& config,
                    const std::filesystem::path& log) {
  // The server is started with listen port 0, so the port it actually uses is read from its
  // "listening on" log line.
  process = ScopedProcess::spawn({TALVORA_SERVER_EXE, "serve", "--config", config.string()},
                                 {.output_file = log.string()});
  std::smatch found;
  std::string text;
  static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+) )");
  eventually([&] {
    text = read_file(log);
    // Stops polling as soon as the process has exited, so a server that fails to start does not
    // wait out the whole timeout.
    return std::regex_search(text, found, listening) || !process.running();
  });
  EXPECT_FALSE(found.empty()) << text;
  // Group 1 of the match is the port number. Returns 0 when no such line was logged.
  return found.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(found[1]));
}

TEST(ServerExecutable, ServesUntilSigterm) {
  TempDir dir;
  write_file(dir.path() / "jwt", secret + "\n");
  // The secret is read from a file whose trailing newline is part of the file's text, and the
  // database is a SQLite file in the temporary directory.
  write_file(dir.path() / "server.conf",
             "# test\nlisten = 127.0.0.1:0\njwt_secret_file = " + (dir.path() / "jwt").string() +
                 "\ndatabase = sqlite:" + (dir.path() / "server.db").string() + "\n");
  auto log = dir.path() / "log";
  ScopedProcess server;
  std::uint16_t port = serve(server, dir.path() / "server.conf", log);
  ASSERT_NE(port, 0);
  std::string text = read_file(log);
  // The log says only that the secret is set, never its value.
  EXPECT_NE(text.find("jwt_secret=(set)"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;

  Reply reply = TestClient(port).request("GET", "/healthz");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status":"ok"})");
  // By the time /healthz answers, the SQLite database file has been created.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "server.db"));

  // A SIGTERM must end the server with exit status 0.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << read_file(log);
}

TEST(ServerExecutable, UsageAndConfigurationErrors) {
  TempDir dir;
  write_file(dir.path() / "typo.conf", "lisen = 127.0.0.1:0\n");
  write_file(dir.path() / "short.conf",
             "listen = 127.0.0.1:0\njwt_secret = " + secret.substr(0, 31) + "\n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  };
  // Only --help exits with 0; every usage or configuration error exits with 2 and names the
  // problem.
  const Case cases[] = {
      {{"--help"}, 0, "serve [--config FILE]"},
      {{}, 2, "usage: talvora-server"},
      {{"frobnicate"}, 2, "unknown command `frobnicate`"},
      {{"serve", "--verbose"}, 2, "unexpected argument `--verbose`"},
      {{"serve", "--config", (dir.path() / "typo.conf").string()}, 2, "lisen: unknown key"},
      {{"serve", "--config", (dir.path() / "short.conf").string()},
       2,
       "jwt_secret: must be at least 32 bytes"},
      {{"serve", "--config", (dir.path() / "missing.conf").string()},
       2,
       "cannot read the configuration file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{TALVORA_SERVER_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Labels each case with its command and last argument, for example "serve /tmp/.../typo.conf",
    // or with nothing when there are no arguments.
    SCOPED_TRACE(argv.size() > 1 ? argv[1] + (argv.size() > 2 ? " " + argv.back() : "") : "");
    auto log = dir.path() / "log";
    ScopedProcess run = ScopedProcess::spawn(argv, {.output_file = log.string()});
    EXPECT_EQ(run.wait(), c.exit_code);
    std::string text = read_file(log);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    // The 31-byte secret from short.conf must never be printed, not even in the error that refuses
    // it.
    EXPECT_EQ(text.find(secret.substr(0, 31)), std::string::npos) << text;
  }
}

// A full session nobody sends a heartbeat for ends at its cap (two seconds here) by the sweep,
// which runs every second; the log says so and shows no token.
TEST(ServerExecutable, SweepsASilentSessionPastItsEnd) {
  using nlohmann::json;
  TempDir dir;
  const auto config = dir.path() / "server.conf";
  // With a 2-second cap and a sweep every second, the silent session is past its end within a few
  // seconds of starting.
  write_file(config, "listen = 127.0.0.1:0\njwt_secret = " + secret +
                         "\ndatabase = sqlite:" + (dir.path() / "server.db").string() +
                         "\nfull_cap_seconds = 2\nsession_sweep_seconds = 1\n");
  const std::string email = "sam@talvora.test", password = "correct horse battery";
  // The password is read from standard input, not from the command line; adding the user is given
  // up to 60 seconds.
  ScopedProcess add = ScopedProcess::spawn(
      {TALVORA_SERVER_EXE, "user", "add", email, "--credits", "1", "--config", config.string()},
      {.output_file = (dir.path() / "user.log").string(), .stdin_text = password + "\n"});
  ASSERT_EQ(add.wait(std::chrono::seconds(60)), 0) << read_file(dir.path() / "user.log");

  const auto log = dir.path() / "log";
  ScopedProcess server;
  std::uint16_t port = serve(server, config, log);
  ASSERT_NE(port, 0);
  auto post = [port](const std::string& target, HeaderList headers, const json& body) {
    headers.emplace_back("Content-Type", "application/json");
    Reply reply = TestClient(port).request("POST", target, headers, body.dump());
    // Parsing with exceptions off keeps a non-JSON reply from throwing, so the assertions below
    // can print it.
    return std::pair(reply.status, json::parse(reply.body, nullptr, false));
  };
  auto [signed_in, tokens] =
      post("/auth/v1/token?grant_type=password", {{"apikey", "dev-anon-key"}},
           {{"email", email}, {"password", password}});
  ASSERT_EQ(signed_in, 200) << tokens;
  const std::string access = tokens.value("access_token", "");
  const HeaderList bearer{{"Authorization", "Bearer " + access}};
  auto [start_status, started] = post("/api/session-start", bearer,
                                      {{"mode", "full"},
                                       {"company", "Northwind"},
                                       {"job_description", "Engineer"},
                                       {"resume_content", "Sam"},
                                       {"extra_instructions", ""},
                                       {"language", "en"},
                                       {"client_instance_id", "desk"},
                                       {"app_version", "1.0.0"}});
  ASSERT_EQ(start_status, 200) << started;

  json listed;
  // Polls for up to 60 seconds until the only session shows an ended_at. No heartbeat is ever
  // sent, so the sweep is what ends it.
  EXPECT_TRUE(eventually(
      [&] {
        listed = json::parse(TestClient(port).request("GET", "/api/sessions", bearer).body, nullptr,
                             false);
        return listed.contains("sessions") && listed["sessions"].size() == 1 &&
               !listed["sessions"][0]["ended_at"].is_null();
      },
      std::chrono::seconds(60)))
      << listed;
  std::string text;
  EXPECT_TRUE(eventually([&] {
    text = read_file(log);
    return text.find("[sessions] swept 1 sessions past their end") != std::string::npos;
  })) << text;
  // A missing session token falls back to "-" rather than an empty string, which find would always
  // locate at position 0.
  for (const std::string& token : {access, started.value("session_token", std::string("-"))})
    EXPECT_EQ(text.find(token), std::string::npos);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << read_file(log);
}

}  // namespace
}  // namespace talvora::test
