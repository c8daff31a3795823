// The sign-in hand-off: launch URLs, URLs while running, second launches, and what is printed.
#include "app/deep_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_shell.hpp"
#include "support/run_command.hpp"

namespace talvora {
namespace {

using test::RecordingShell;

// Both token values contain "SECRET", the marker printed() scans for. kOtherCallback differs from
// kCallback, so tests can tell which one was kept and in what order they were emitted.
constexpr const char* kCallback =
    "talvora://auth/callback?access_token=SECRET-A&refresh_token=SECRET-R";
constexpr const char* kOtherCallback = "talvora://auth/callback?access_token=SECRET-B";

// app() builds a new handle over the same shell and state on each call, so what one handle stores
// is seen by the next.
class HandoffTest : public ::testing::Test {
 protected:
  AppHandle app() { return AppHandle{&shell, &state, {}}; }

  // Runs fn with standard output captured; every captured line is checked for token values.
  template <class Fn>
  std::string printed(Fn&& fn) {
    ::testing::internal::CaptureStdout();
    // Everything fn writes to stdout between the capture calls is collected. Any "SECRET" in it
    // fails the test, whatever else the test checks.
    fn();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << "a token was printed:\n" << out;
    return out;
  }

  RecordingShell shell;
  AppState state;
};

// Matching is a plain prefix test on exact bytes. "callbackextra" matches, while a shorter path, a
// change of case, a leading space, another scheme or an empty string does not.
TEST(CallbackRecognition, IsAnExactCaseSensitivePrefix) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"talvora://auth/callback", true},
      {"talvora://auth/callback?access_token=a&refresh_token=b", true},
      {"talvora://auth/callbackextra", true},
      {"talvora://auth/call", false},
      {"TALVORA://auth/callback?x=1", false},
      {"talvora://Auth/callback", false},
      {" talvora://auth/callback", false},
      {"https://talvora.example/auth/callback", false},
      {"", false},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(deep_link::is_auth_callback(url), expected) << url;
  }
}

TEST(CallbackRecognition, LoggableFormDropsQueryAndFragmentOfOurScheme) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kCallback, "talvora://auth/callback"},
      {"talvora://auth/callback#access_token=SECRET", "talvora://auth/callback"},
      {"talvora://auth/callback", "talvora://auth/callback"},
      {"Talvora://auth/Callback?access_token=SECRET", "Talvora://auth/Callback"},
      {"talvora://settings/open?token=SECRET", "talvora://settings/open"},
      {"/usr/bin/talvora", "/usr/bin/talvora"},
      {"--flag=a?b", "--flag=a?b"},
      {"https://example.com/page?q=1", "https://example.com/page?q=1"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(deep_link::loggable(url), expected) << url;
}

// Every launch URL is printed in loggable form, but only callbacks are stored, and a later one
// replaces an earlier one. Storing at launch emits no event and does not show the window.
TEST_F(HandoffTest, LaunchKeepsTheLastCallbackAndPrintsEveryUrlWithoutItsQuery) {
  const std::string out = printed([&] {
    deep_link::store_launch_urls(app(), {kCallback, "talvora://settings/open?x=1", kOtherCallback});
  });
  EXPECT_EQ(out,
            "[deep-link] Launch URL: talvora://auth/callback\n"
            "[deep-link] Launch URL: talvora://settings/open\n"
            "[deep-link] Launch URL: talvora://auth/callback\n");
  EXPECT_EQ(state.pending_deep_link.get(), kOtherCallback);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(shell.main_window->shows, 0);
}

// Neither a non-callback URL nor an empty list stores anything. The empty list also prints
// nothing.
TEST_F(HandoffTest, LaunchWithoutCallbackStoresNothing) {
  const std::string out = printed([&] {
    deep_link::store_launch_urls(app(), {"talvora://open/dashboard"});
    deep_link::store_launch_urls(app(), {});
  });
  EXPECT_EQ(out, "[deep-link] Launch URL: talvora://open/dashboard\n");
  EXPECT_FALSE(state.pending_deep_link.get().has_value());
}

// The first take returns the full stored URL, tokens included. The second returns null, so taking
// clears the pending link.
TEST_F(HandoffTest, PendingLinkIsTakenOnce) {
  commands::CommandTable table;
  commands::register_auth_commands(table);
  printed([&] { deep_link::store_launch_urls(app(), {kCallback}); });

  auto first = test::run_command(table, "take_pending_deep_link", app());
  auto second = test::run_command(table, "take_pending_deep_link", app());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, commands::Json(kCallback));
  EXPECT_TRUE(second->is_null());
}

// The event payload carries the whole URL with its tokens, while stdout gets only the loggable
// form. The window is shown and focused once, and the pending slot stays empty.
TEST_F(HandoffTest, CallbackWhileRunningIsEmittedWholeAndBringsTheWindowForward) {
  const std::string out =
      printed([&] { deep_link::handle_new_urls(app(), nlohmann::json::array({kCallback})); });
  EXPECT_EQ(out,
            "[deep-link] Received URL: talvora://auth/callback\n"
            "[deep-link] Auth callback detected, emitting event\n");
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].name, "auth-callback");
  EXPECT_EQ(shell.events()[0].payload, nlohmann::json(kCallback));
  EXPECT_EQ(shell.main_window->shows, 1);
  EXPECT_EQ(shell.main_window->focuses, 1);
  EXPECT_FALSE(state.pending_deep_link.get().has_value());
}

// A non-callback URL of our scheme is printed without its query and causes no event and no window
// change.
TEST_F(HandoffTest, OtherPathWhileRunningIsOnlyPrinted) {
  const std::string out = printed([&] {
    deep_link::handle_new_urls(app(), nlohmann::json::array({"talvora://billing/done?id=7"}));
  });
  EXPECT_EQ(out, "[deep-link] Received URL: talvora://billing/done\n");
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(shell.main_window->shows, 0);
  EXPECT_EQ(shell.main_window->focuses, 0);
}

// Only an array of strings is handled, or a string holding such an array. A non-string or non-URL
// element rejects the whole array, so even the valid callback before it is neither printed nor
// emitted.
TEST_F(HandoffTest, UnparseablePayloadsAreIgnored) {
  const std::vector<nlohmann::json> payloads = {
      nlohmann::json("not json at all"),
      nlohmann::json("{\"url\": \"talvora://auth/callback?a=SECRET\"}"),
      nlohmann::json::object({{"url", kCallback}}),
      nlohmann::json(42),
      nlohmann::json(nullptr),
      nlohmann::json::array({kCallback, 7}),
      nlohmann::json::array({kCallback, "no scheme here"}),
  };
  for (const auto& payload : payloads) {
    const std::string out = printed([&] { deep_link::handle_new_urls(app(), payload); });
    EXPECT_EQ(out, "") << payload.dump();
  }
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(shell.main_window->shows, 0);
}

TEST_F(HandoffTest, PayloadSerialisedAsTextIsAccepted) {
  const std::string text = nlohmann::json::array({kCallback}).dump();
  // The array is passed serialised as one JSON string and still produces exactly one event with
  // the full URL.
  printed([&] { deep_link::handle_new_urls(app(), nlohmann::json(text)); });
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].payload, nlohmann::json(kCallback));
}

TEST_F(HandoffTest, FailedEmitOrMissingWindowIsIgnored) {
  // The first call's emit is refused, yet the window is still shown. A failed emit does not stop
  // the window from coming forward.
  shell.fail_next_emits(3);
  printed([&] { deep_link::handle_new_urls(app(), nlohmann::json::array({kCallback})); });
  EXPECT_EQ(shell.main_window->shows, 1);

  // Without a main window, both paths still try to emit and must not fail. Three calls each try
  // one emit, which uses up all three refusals, so no event is ever recorded.
  shell.main_window = nullptr;
  printed([&] {
    deep_link::handle_new_urls(app(), nlohmann::json::array({kCallback}));
    deep_link::handle_second_instance(app(), {"talvora", kCallback}, "/");
  });
  EXPECT_EQ(shell.refused_emits(), 3);
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(HandoffTest, SecondLaunchForwardsCallbacksAndPrintsArgumentsWithoutQueries) {
  const std::string out = printed([&] {
    // The arguments are printed as a list of quoted strings, each in loggable form. The working
    // directory is not printed.
    deep_link::handle_second_instance(app(), {"/usr/bin/talvora", kCallback}, "/home/user");
  });
  EXPECT_EQ(out,
            "[single-instance] Second instance args: [\"/usr/bin/talvora\", "
            "\"talvora://auth/callback\"]\n"
            "[single-instance] Forwarding auth callback to running instance\n");
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].name, "auth-callback");
  EXPECT_EQ(shell.events()[0].payload, nlohmann::json(kCallback));
  EXPECT_EQ(shell.main_window->shows, 1);
  EXPECT_EQ(shell.main_window->focuses, 1);
}

TEST_F(HandoffTest, SecondLaunchWithoutCallbackStillBringsTheWindowForward) {
  const std::string out = printed([&] {
    // Quotes, the newline and the backslash are escaped in the printed list: `say "hi"` plus a
    // newline plus C:\x becomes "say \"hi\"\nC:\\x". The window comes forward even with no
    // callback.
    deep_link::handle_second_instance(app(), {"talvora", "say \"hi\"\nC:\\x"}, "/");
  });
  EXPECT_EQ(out,
            "[single-instance] Second instance args: [\"talvora\", "
            "\"say \\\"hi\\\"\\nC:\\\\x\"]\n");
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(shell.main_window->shows, 1);
  EXPECT_EQ(shell.main_window->focuses, 1);
}

TEST_F(HandoffTest, SecondLaunchWithSeveralCallbacksForwardsEachInOrder) {
  printed([&] {
    // Each callback is emitted in argument order, but the window is shown once per launch, not
    // once per callback.
    deep_link::handle_second_instance(app(), {"talvora", kCallback, kOtherCallback}, "/");
  });
  ASSERT_EQ(shell.events().size(), 2u);
  EXPECT_EQ(shell.events()[0].payload, nlohmann::json(kCallback));
  EXPECT_EQ(shell.events()[1].payload, nlohmann::json(kOtherCallback));
  EXPECT_EQ(shell.main_window->shows, 1);
}

}  // namespace
}  // namespace talvora
