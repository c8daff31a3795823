// The real executable: `serve` with a configuration file on a free port answers /healthz and
// ends with 0 on SIGTERM; usage and configuration errors end with 2 and say why.
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"
#include "test_client.hpp"

namespace talvora::test {
namespace {

const std::string secret = "s3cret-s3cret-s3cret-s3cret-s3cret";

TEST(ServerExecutable, ServesUntilSigterm) {
  TempDir dir;
  write_file(dir.path() / "jwt", secret + "\n");
  write_file(dir.path() / "server.conf",
             "# test\nlisten = 127.0.0.1:0\njwt_secret_file = " + (dir.path() / "jwt").string() +
                 "\ndatabase = sqlite:" + (dir.path() / "server.db").string() + "\n");
  auto log = dir.path() / "log";
  ScopedProcess server = ScopedProcess::spawn(
      {TALVORA_SERVER_EXE, "serve", "--config", (dir.path() / "server.conf").string()},
      {.output_file = log.string()});

  std::smatch found;
  std::string text;
  static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+) )");
  ASSERT_TRUE(eventually([&] {
    text = read_file(log);
    return std::regex_search(text, found, listening);
  })) << text;
  EXPECT_NE(text.find("jwt_secret=(set)"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;

  auto port = static_cast<std::uint16_t>(std::stoi(found[1]));
  Reply reply = TestClient(port).request("GET", "/healthz");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status":"ok"})");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "server.db"));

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
    SCOPED_TRACE(argv.size() > 1 ? argv[1] + (argv.size() > 2 ? " " + argv.back() : "") : "");
    auto log = dir.path() / "log";
    ScopedProcess run = ScopedProcess::spawn(argv, {.output_file = log.string()});
    EXPECT_EQ(run.wait(), c.exit_code);
    std::string text = read_file(log);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find(secret.substr(0, 31)), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace talvora::test
