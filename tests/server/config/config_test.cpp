// The configuration from a file and the environment: typed values, overrides, secrets from files,
// the errors that name their key (and never a secret), and the redacted start-up description.
#include "config/config.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvora::test {
namespace {

using server::config::Config;
using server::config::Environment;

const std::string secret = "0123456789abcdef0123456789abcdef-secret";

struct Case {
  std::string name;
  std::string file;  // the configuration file's text; "@" is replaced by the scratch folder
  Environment env;
  std::function<void(const Config&)> check;  // expected to load
  std::string error = {};                    // or to fail with this in the message
};

class ConfigLoad : public ::testing::Test {
 protected:
  std::string with_dir(std::string text) const {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
      text.replace(at, 1, dir.path().string());
    }
    return text;
  }
  TempDir dir;
};

TEST_F(ConfigLoad, FileEnvironmentAndSecretFiles) {
  write_file(dir.path() / "jwt", secret + "\n");
  write_file(dir.path() / "db", "postgresql://talvora:hunter2@db.internal/talvora\n");
  const std::string base = "jwt_secret = " + secret + "\n";
  const Case cases[] = {
      {"defaults",
       base,
       {},
       [](const Config& c) {
         EXPECT_EQ(c.listen.size(), 3u);
         EXPECT_EQ(c.access_token_ttl_seconds, 3600);
         EXPECT_EQ(c.refresh_token_ttl_days, 30);
         EXPECT_EQ(c.free_cooldown_seconds, 900);
         EXPECT_FALSE(c.allow_private_fetch);
         EXPECT_EQ(c.cors_origins.front(), "app://main");
       }},
      {"file values, comments and spacing",
       "# a comment\n\n  listen=127.0.0.1:0, [::1]:8788 \ninitial_credits = 25\n"
       "allow_private_fetch = yes\npublic_url = https://talvora.example/\ncors_origins =\n" +
           base,
       {},
       [](const Config& c) {
         ASSERT_EQ(c.listen.size(), 2u);
         EXPECT_EQ(c.listen[0].host, "127.0.0.1");
         EXPECT_EQ(c.listen[0].port, 0);
         EXPECT_EQ(c.listen[1].host, "::1");
         EXPECT_EQ(c.listen[1].port, 8788);
         EXPECT_EQ(c.initial_credits, 25);
         EXPECT_TRUE(c.allow_private_fetch);
         EXPECT_EQ(c.public_url, "https://talvora.example");
         EXPECT_TRUE(c.cors_origins.empty());
       }},
      {"the environment wins over the file",
       base + "initial_credits = 25\n",
       {{"TALVORA_SERVER_INITIAL_CREDITS", "7"}, {"OTHER_VARIABLE", "x"}},
       [](const Config& c) { EXPECT_EQ(c.initial_credits, 7); }},
      {"secrets from files",
       "jwt_secret_file = @/jwt\ndatabase_file = @/db\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.jwt_secret, secret);
         EXPECT_EQ(c.database, "postgresql://talvora:hunter2@db.internal/talvora");
       }},
      {"a secret file from the environment over the file's value",
       base,
       {{"TALVORA_SERVER_JWT_SECRET_FILE", with_dir("@/jwt")}},
       [](const Config& c) { EXPECT_EQ(c.jwt_secret, secret); }},
      {"unknown key in the file", base + "lisen = 127.0.0.1:1\n", {}, {}, "lisen: unknown key"},
      {"unknown key in the environment",
       base,
       {{"TALVORA_SERVER_LISTNE", "x:1"}},
       {},
       "listne: unknown key"},
      {"_file for a key that is no secret",
       base + "listen_file = @/jwt\n",
       {},
       {},
       "listen_file: unknown key"},
      {"bad number",
       base + "free_session_seconds = 10m\n",
       {},
       {},
       "free_session_seconds: `10m` is not a whole number"},
      {"negative number", base + "initial_credits = -1\n", {}, {}, "initial_credits: must be"},
      {"bad boolean",
       base + "allow_private_fetch = maybe\n",
       {},
       {},
       "allow_private_fetch: `maybe` is not true or false"},
      {"short jwt_secret",
       "jwt_secret = short-secret\n",
       {},
       {},
       "jwt_secret: must be at least 32 bytes"},
      {"no jwt_secret", "", {}, {}, "jwt_secret: is not set"},
      {"unreadable secret file",
       "jwt_secret_file = @/missing\n",
       {},
       {},
       "jwt_secret_file: cannot read"},
      {"listen without a port", base + "listen = 127.0.0.1\n", {}, {}, "listen: `127.0.0.1`"},
      {"listen with a bad port", base + "listen = 127.0.0.1:99999\n", {}, {}, "listen:"},
      {"public_url without http",
       base + "public_url = ftp://x\n",
       {},
       {},
       "public_url: must start with http:// or https://"},
      {"a key twice", base + base, {}, {}, "jwt_secret: given twice"},
      {"a line without =", base + "listen\n", {}, {}, "expected key = value"},
      {"half of TLS",
       base + "tls_certificate = /etc/cert.pem\n",
       {},
       {},
       "tls_certificate: and tls_private_key"},
      {"bad database", base + "database = mysql://x\n", {}, {}, "database: must be"},
      {"unknown provider", base + "provider = magic\n", {}, {}, "provider: must be"},
      {"a model provider without its URL",
       base + "provider = openai\nanswer_model = m\n",
       {},
       {},
       "model_base_url: must be"},
      {"a model provider without a model",
       base + "provider = openai\nmodel_base_url = http://127.0.0.1:1/v1\n",
       {},
       {},
       "answer_model: is not set"},
      {"a model provider, its URL's trailing slash dropped",
       base + "provider = openai\nmodel_base_url = https://models.example/v1/\nanswer_model = m\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.model_base_url, "https://models.example/v1"); }},
      {"half of the recognition-key service",
       base + "deepgram_project_id = p\n",
       {},
       {},
       "deepgram_api_key: and deepgram_project_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.path() / "server.conf", with_dir(c.file));
    auto loaded = server::config::load(dir.path() / "server.conf", c.env);
    if (c.check) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      c.check(*loaded);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_NE(loaded.error().message.find(c.error), std::string::npos) << loaded.error().message;
      EXPECT_EQ(loaded.error().message.find("short-secret"), std::string::npos);
    }
  }
}

TEST_F(ConfigLoad, AMissingFileIsAnError) {
  auto loaded = server::config::load(dir.path() / "absent.conf", {});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().message.find("absent.conf"), std::string::npos);
}

TEST_F(ConfigLoad, ProcessEnvironmentKeepsOnlyOurVariables) {
  ScopedEnv env{{"TALVORA_SERVER_IO_THREADS", "3"}, {"TALVORA_OTHER", "x"}};
  Environment found = server::config::process_environment();
  EXPECT_EQ(found.at("TALVORA_SERVER_IO_THREADS"), "3");
  EXPECT_FALSE(found.contains("TALVORA_OTHER"));
}

TEST(ConfigDescribe, ShowsEveryKeyButNoSecret) {
  struct Case {
    std::string database;
    std::string shown;
  };
  const Case cases[] = {
      {"sqlite:/var/lib/talvora/db", "database=sqlite:/var/lib/talvora/db "},
      {"postgresql://talvora:hunter2@db/talvora", "database=postgresql://talvora:***@db/talvora "},
      {"postgresql://db/talvora?user=t&password=hunter2&sslmode=require",
       "database=postgresql://db/talvora?user=t&password=***&sslmode=require "},
  };
  for (const Case& c : cases) {
    Config config;
    config.database = c.database;
    EXPECT_NE(server::config::describe(config).find("jwt_secret=(not set)"), std::string::npos);
    config.jwt_secret = secret;
    std::string text = server::config::describe(config);
    EXPECT_NE(text.find("jwt_secret=(set)"), std::string::npos) << text;
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("listen=127.0.0.1:8787,127.0.0.1:8788,127.0.0.1:8789 "), std::string::npos);
    EXPECT_NE(text.find("io_threads=2"), std::string::npos);
  }
}

}  // namespace
}  // namespace talvora::test
