// The screenshot command over the real capture library, on a private X server.
#include <gtest/gtest.h>

#include <string>

#include "support/recording_shell.hpp"
#include "support/run_command.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_server.hpp"

namespace talvora {
namespace {

using test::ScopedEnv;

commands::CommandResult capture() {
  commands::CommandTable table;
  commands::register_screen_commands(table);
  test::RecordingShell shell;
  AppState state;
  return test::run_command(table, "capture_screen", AppHandle{&shell, &state, {}});
}

TEST(CaptureScreen, AnswersTheScreenAsBase64Jpeg) {
  test::XvfbServer display(640, 480);
  ScopedEnv env{{"DISPLAY", display.display()}};
  auto answer = capture();
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  ASSERT_TRUE(answer->is_string());
  // A JPEG starts with FF D8 FF, which is "/9j/" in base64.
  EXPECT_TRUE(answer->get<std::string>().starts_with("/9j/")) << answer->dump().substr(0, 40);
}

TEST(CaptureScreen, LibraryFailureIsWrappedWithItsFullDisplayText) {
  ScopedEnv env{{"DISPLAY", ":4999"}};
  auto answer = capture();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), AppError::Kind::ScreenCapture);
  EXPECT_TRUE(answer.error().display().starts_with(
      "Screen capture error: screen capture failed: Screen capture error: "))
      << answer.error().display();
}

}  // namespace
}  // namespace talvora
