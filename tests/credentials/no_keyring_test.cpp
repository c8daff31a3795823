// The credential commands on a session bus where no Secret Service runs.
#include <gtest/gtest.h>

#include "keyring_fixture.hpp"
#include "support/recording_shell.hpp"
#include "support/run_command.hpp"

namespace talvora {
namespace {

// A session bus runs, but no keyring daemon is started on it, so the Secret Service name has no
// owner.
TEST(NoKeyring, EveryCredentialCommandFailsWithAnAuthError) {
  test::PrivateSessionBus bus;
  commands::CommandTable table;
  commands::register_auth_commands(table);
  test::RecordingShell shell;
  AppState state;
  const AppHandle app{&shell, &state, {}};

  // One entry for each credential command, with save given valid arguments, so a failure can only
  // come from the missing service.
  const std::vector<std::pair<std::string, commands::Json>> calls = {
      {"get_auth_tokens", commands::Json::object()},
      {"clear_auth_tokens", commands::Json::object()},
      {"save_auth_tokens", {{"accessToken", "a"}, {"refreshToken", "r"}}},
  };
  for (const auto& [name, args] : calls) {
    auto result = test::run_command(table, name, app, args);
    ASSERT_FALSE(result.has_value()) << name << " answered " << result->dump();
    EXPECT_EQ(result.error().kind(), AppError::Kind::Auth) << name;
    EXPECT_TRUE(result.error().display().starts_with("Auth error: Secret Service unavailable: "))
        << result.error().display();
  }
}

TEST(NoSessionBus, NoBusIsStartedToReachTheKeyring) {
  // A display is set (GLib would autolaunch a bus for it) but no session bus runs.
  test::TempDir runtime;
  // Removes the bus address and points XDG_RUNTIME_DIR at an empty temporary folder, leaving only
  // the display as a way to find or launch a bus.
  test::ScopedEnv env{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                      {"XDG_RUNTIME_DIR", runtime.path().string()},
                      {"DISPLAY", ":97"}};
  commands::CommandTable table;
  commands::register_auth_commands(table);
  test::RecordingShell shell;
  AppState state;
  auto result = test::run_command(table, "get_auth_tokens", AppHandle{&shell, &state, {}});
  ASSERT_FALSE(result.has_value()) << result->dump();
  EXPECT_EQ(result.error().display(),
            "Auth error: Secret Service unavailable: no D-Bus session bus");
  // No bus socket was created in the runtime folder, so nothing launched a session bus while
  // looking for the keyring.
  EXPECT_FALSE(std::filesystem::exists(runtime.path() / "bus"));
}

}  // namespace
}  // namespace talvora
