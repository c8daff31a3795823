// The credential commands against a real GNOME Keyring on a private session bus.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.hpp"
#include "keyring_fixture.hpp"
#include "platform/secret_store.hpp"
#include "support/recording_shell.hpp"
#include "support/run_command.hpp"

namespace talvora {
namespace {

using commands::Json;

// Every token in these tests contains "SECRET", so the substring check in run() catches any of
// them leaking into output or error text.
constexpr const char* kAccess = "eyJhbGciOiJIUzI1NiJ9.SECRET-ACCESS.sig";
// Includes a non-ASCII character and the characters '=', '/' and '+', so the round trip must keep
// the bytes exactly as given.
constexpr const char* kRefresh = "SECRET-REFRESH-ü=/+";

class KeyringTest : public ::testing::Test {
 protected:
  // One bus for the whole process: GLib keeps its session-bus connection once made, so a second
  // bus (a repeated run) would find the first one's closed connection.
  static test::PrivateSessionBus& bus() {
    // A function-local static, built on first use and destroyed at program exit, so it outlives
    // every test's keyring.
    static test::PrivateSessionBus shared;
    return shared;
  }

  void SetUp() override {
    // gtest makes a new fixture for each test, so each test gets a fresh keyring and a freshly
    // filled command table.
    keyring = std::make_unique<test::PrivateKeyring>(bus());
    commands::register_auth_commands(table);
  }
  // Stops the keyring daemon here, so the next test's keyring starts empty.
  void TearDown() override { keyring.reset(); }

  // Runs a command with standard output captured; no token may ever appear in it.
  commands::CommandResult run(std::string_view name, Json args = Json::object()) {
    ::testing::internal::CaptureStdout();
    auto result = test::run_command(table, name, AppHandle{&shell, &state, {}}, std::move(args));
    last_output = ::testing::internal::GetCapturedStdout();
    // Checks the output and, when the command fails, the error text, so a test fails even if it
    // never inspects them itself.
    EXPECT_EQ(last_output.find("SECRET"), std::string::npos) << last_output;
    if (!result) EXPECT_EQ(result.error().display().find("SECRET"), std::string::npos);
    return result;
  }
  commands::CommandResult save(const std::string& access, const std::string& refresh) {
    return run("save_auth_tokens", {{"accessToken", access}, {"refreshToken", refresh}});
  }
  // A new store for each call, bound to this application's identifier, for setting up or checking
  // items without going through the commands.
  static platform::SecretStore store() { return platform::SecretStore(build::kAppIdentifier); }

  // How many keyring items exist for the account (an overwrite must not add a second one).
  static int items_for(const char* account) {
    // DONT_MATCH_NAME makes the search ignore the stored schema name, so items written by other
    // schemas with the same service and account are counted too.
    static const SecretSchema any_schema = {
        "any",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    // SECRET_SEARCH_ALL returns every matching item, not just the first, so a duplicate item left
    // by an overwrite would show up in the count.
    GList* found =
        secret_password_search_sync(&any_schema, SECRET_SEARCH_ALL, nullptr, nullptr, "service",
                                    build::kAppIdentifier, "account", account, nullptr);
    const int count = static_cast<int>(g_list_length(found));
    // The list holds one reference for each item, and g_object_unref releases each before the list
    // itself is freed.
    g_list_free_full(found, g_object_unref);
    return count;
  }

  std::unique_ptr<test::PrivateKeyring> keyring;
  commands::CommandTable table;
  test::RecordingShell shell;
  AppState state;
  std::string last_output;
};

TEST_F(KeyringTest, NothingStoredReadsAsNullAndClearsFine) {
  auto tokens = run("get_auth_tokens");
  ASSERT_TRUE(tokens.has_value()) << tokens.error().display();
  EXPECT_TRUE(tokens->is_null());
  // An empty keyring is not an event worth logging, so nothing at all is printed.
  EXPECT_EQ(last_output, "");

  auto cleared = run("clear_auth_tokens");
  ASSERT_TRUE(cleared.has_value()) << cleared.error().display();
  EXPECT_TRUE(cleared->is_null());
}

TEST_F(KeyringTest, SavedPairReadsBackAndASecondSaveOverwritesIt) {
  auto saved = save(kAccess, kRefresh);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  EXPECT_TRUE(saved->is_null());
  EXPECT_EQ(last_output, "[auth] tokens saved to keyring\n");

  auto tokens = run("get_auth_tokens");
  ASSERT_TRUE(tokens.has_value()) << tokens.error().display();
  EXPECT_EQ(*tokens, (Json{{"access_token", kAccess}, {"refresh_token", kRefresh}}));
  EXPECT_EQ(last_output, "[auth] tokens retrieved from keyring\n");

  // A second, different pair must replace the first one rather than sit beside it, which the item
  // counts below confirm.
  ASSERT_TRUE(save("SECRET-A2", "SECRET-R2").has_value());
  tokens = run("get_auth_tokens");
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(*tokens, (Json{{"access_token", "SECRET-A2"}, {"refresh_token", "SECRET-R2"}}));
  EXPECT_EQ(items_for("access_token"), 1);
  EXPECT_EQ(items_for("refresh_token"), 1);
}

TEST_F(KeyringTest, HalfAPairReadsAsSignedOut) {
  // Writes only the access token, straight through the store, to produce a state the save command
  // never leaves behind.
  ASSERT_TRUE(store().set_password("access_token", "SECRET-ONLY-ACCESS").has_value());
  auto tokens = run("get_auth_tokens");
  ASSERT_TRUE(tokens.has_value()) << tokens.error().display();
  EXPECT_TRUE(tokens->is_null());

  // Removes the access item first, so the second half of the test has only a refresh token.
  ASSERT_TRUE(store().delete_password("access_token").value());
  ASSERT_TRUE(store().set_password("refresh_token", "SECRET-ONLY-REFRESH").has_value());
  tokens = run("get_auth_tokens");
  ASSERT_TRUE(tokens.has_value());
  EXPECT_TRUE(tokens->is_null());
}

TEST_F(KeyringTest, ClearRemovesBothItemsAndTheOlderSingleItem) {
  ASSERT_TRUE(save(kAccess, kRefresh).has_value());
  // A single item under the account "auth_tokens", which clearing is also expected to remove.
  ASSERT_TRUE(store().set_password("auth_tokens", "SECRET-LEGACY").has_value());
  // Another application's item with the same account name stays untouched.
  ASSERT_TRUE(platform::SecretStore("other.app").set_password("access_token", "x").has_value());

  auto cleared = run("clear_auth_tokens");
  ASSERT_TRUE(cleared.has_value()) << cleared.error().display();
  EXPECT_TRUE(cleared->is_null());
  EXPECT_TRUE(run("get_auth_tokens")->is_null());
  // A missing item reads as an empty optional, not as an error.
  EXPECT_EQ(store().get_password("auth_tokens").value(), std::nullopt);
  EXPECT_EQ(platform::SecretStore("other.app").get_password("access_token").value(), "x");
}

TEST_F(KeyringTest, AnItemOfAnotherSchemaWithTheSameAttributesIsNeverRead) {
  // Another program's items: our service and account names, its own schema (or none at all).
  for (const char* schema_name : {"org.example.Other", static_cast<const char*>(nullptr)}) {
    // Two passes: first a named schema whose name is stored with the item, then an unnamed one
    // that matches on attributes alone. That gives four foreign items, one per account in each
    // pass.
    const SecretSchema foreign = {
        schema_name != nullptr ? schema_name : "unnamed",
        schema_name != nullptr ? SECRET_SCHEMA_NONE : SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    for (const char* account : {"access_token", "refresh_token"}) {
      ASSERT_TRUE(secret_password_store_sync(&foreign, SECRET_COLLECTION_DEFAULT, "foreign",
                                             "SECRET-FOREIGN", nullptr, nullptr, "service",
                                             build::kAppIdentifier, "account", account, nullptr));
    }
  }
  auto tokens = run("get_auth_tokens");
  ASSERT_TRUE(tokens.has_value()) << tokens.error().display();
  EXPECT_TRUE(tokens->is_null()) << "a foreign item was read";

  ASSERT_TRUE(save(kAccess, kRefresh).has_value());
  tokens = run("get_auth_tokens");
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(*tokens, (Json{{"access_token", kAccess}, {"refresh_token", kRefresh}}));
  // Clearing ours leaves the foreign items alone.
  ASSERT_TRUE(run("clear_auth_tokens").has_value());
  // Two items remain: the foreign access_token items from both passes, while ours was removed.
  EXPECT_EQ(items_for("access_token"), 2);
}

TEST_F(KeyringTest, ConcurrentSavesNeverMixTwoPairs) {
  // Eight saves of distinct pairs at once, on threads of their own, as the blocking executor
  // runs them; afterwards the stored access and refresh tokens belong to the same pair.
  std::vector<std::thread> savers;
  // Pre-sized so that each thread writes only its own slot, and no vector grows while threads are
  // running.
  std::vector<commands::CommandResult> results(8, Json());
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([this, i, &results] {
      const std::string n = std::to_string(i);
      results[i] =
          test::run_command(table, "save_auth_tokens", AppHandle{&shell, &state, {}},
                            {{"accessToken", "SECRET-A" + n}, {"refreshToken", "SECRET-R" + n}});
    });
  }
  for (auto& t : savers) t.join();
  for (const auto& r : results) ASSERT_TRUE(r.has_value()) << r.error().display();
  auto tokens = run("get_auth_tokens");
  ASSERT_TRUE(tokens.has_value());
  const std::string access = (*tokens)["access_token"];
  const std::string refresh = (*tokens)["refresh_token"];
  // The suffix after the eight-character prefix is the pair's number. For example, access
  // "SECRET-A5" must come with refresh "SECRET-R5", or the two halves came from different saves.
  EXPECT_EQ(access.substr(std::string("SECRET-A").size()),
            refresh.substr(std::string("SECRET-R").size()));
}

TEST_F(KeyringTest, LockedKeyringIsAnErrorNeverSignedOut) {
  ASSERT_TRUE(save(kAccess, kRefresh).has_value());
  // Items saved before the lock must still produce an error rather than null, because null would
  // read as signed out.
  keyring->lock_default_collection();

  for (const char* command : {"get_auth_tokens", "clear_auth_tokens"}) {
    auto result = run(command);
    ASSERT_FALSE(result.has_value()) << command << " answered " << result->dump();
    EXPECT_EQ(result.error().kind(), AppError::Kind::Auth) << command;
    EXPECT_TRUE(result.error().display().starts_with("Auth error: the keyring is locked"))
        << result.error().display();
  }
  // Writing to a locked collection fails with the same error kind.
  auto saved = save("SECRET-A3", "SECRET-R3");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), AppError::Kind::Auth);
}

TEST_F(KeyringTest, LockedEmptyKeyringIsAnErrorToo) {
  // Locked with nothing stored: the keyring's state is unknown, so this must still be an error and
  // not null.
  keyring->lock_default_collection();
  auto tokens = run("get_auth_tokens");
  ASSERT_FALSE(tokens.has_value()) << tokens->dump();
  EXPECT_TRUE(tokens.error().display().starts_with("Auth error: the keyring is locked"));
}

TEST_F(KeyringTest, KeyringThatNeverAnswersEndsWithAnErrorAtTheBound) {
  // A 1000 ms bound, which the expected message shows as "1 s".
  const platform::SecretStore quick(build::kAppIdentifier, std::chrono::milliseconds(1000));
  ASSERT_TRUE(quick.set_password("access_token", "SECRET-X").has_value());
  // SIGSTOP freezes the daemon, so the D-Bus call gets no reply. SIGCONT follows before the
  // assertions, so teardown can still stop the daemon even if an assertion fails.
  keyring->process().signal(SIGSTOP);
  auto value = quick.get_password("access_token");
  keyring->process().signal(SIGCONT);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().display(), "Auth error: the keyring did not answer within 1 s");
}

}  // namespace
}  // namespace talvora
