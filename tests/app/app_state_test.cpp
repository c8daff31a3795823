/*
 * Tests the display text of each AppError kind, the empty starting state of AppState with its
 * take-once pending deep link, and the error wording of the command argument readers.
 */
#include <gtest/gtest.h>

#include "base/app_error.hpp"
#include "base/invoke_args.hpp"
#include "commands/command_table.hpp"
#include "core/app_state.hpp"

namespace talvora {
namespace {

TEST(AppError, DisplayTextIsKindPrefixPlusMessage) {
  struct Case {
    AppError error;
    std::string shown;
  };
  // Each kind puts its prefix in front of the message, even an empty one, while an "other" error
  // is shown as its message alone.
  const Case cases[] = {
      {AppError::audio("No Deepgram API key set"), "Audio error: No Deepgram API key set"},
      {AppError::window("Main window not found"), "Window error: Main window not found"},
      {AppError::auth(""), "Auth error: "},
      {AppError::screen_capture("x"), "Screen capture error: x"},
      {AppError::io(std::make_error_code(std::errc::permission_denied)),
       "IO error: Permission denied"},
      {AppError::other("Failed to open settings: boom"), "Failed to open settings: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.shown);
}

TEST(AppState, StartsEmptyAndPendingDeepLinkIsTakenOnce) {
  AppState state;
  EXPECT_FALSE(state.mic_capturing.get());
  EXPECT_FALSE(state.system_audio_capturing.get());
  EXPECT_FALSE(state.deepgram_key.get());
  EXPECT_FALSE(state.mic_sender.get());
  EXPECT_FALSE(state.native_window->get());

  state.pending_deep_link.set("talvora://auth/callback?access_token=a");
  EXPECT_EQ(state.pending_deep_link.take(), "talvora://auth/callback?access_token=a");
  // take empties the slot, so a second take returns nullopt.
  EXPECT_EQ(state.pending_deep_link.take(), std::nullopt);
}

TEST(CommandArgs, MissingOrMistypedArgumentsAreRefusedWithoutPrefix) {
  const commands::Json args = {{"opacity", "high"}, {"apiKey", "k"}};
  auto missing = talvora::number_arg(args, "set_window_size", "width");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `width` for command `set_window_size`: missing required key");
  // A key that is present but holds a string is reported as a type mismatch, with wording distinct
  // from the missing-key error.
  auto mistyped = talvora::number_arg(args, "set_opacity", "opacity");
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error(),
            "invalid args `opacity` for command `set_opacity`: expected a number");
  EXPECT_EQ(talvora::string_arg(args, "set_deepgram_key", "apiKey").value(), "k");
}

}  // namespace
}  // namespace talvora
