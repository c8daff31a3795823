/*
 * Tests read_launch, which sorts command-line arguments into actions, launch options and the
 * arguments passed on to the shell. Also checks that every global shortcut is accepted as an
 * action named by its id and is listed in the usage text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/shortcuts.hpp"
#include "app/startup.hpp"

namespace talvora {
namespace {

using Args = std::vector<std::string>;

TEST(ReadLaunch, ReadsOptionsActionsAndArguments) {
  struct Case {
    Args args;
    std::vector<std::string> actions;
    Args shell_args;
    bool automation = false;
    bool version = false;
    bool help = false;
  };
  const std::string url = "talvora://auth/callback?access_token=a&refresh_token=b";
  // --automation, --version and --help are dropped from shell_args, while action options stay in
  // them and are kept, repeats included, in order. A deep-link URL passes through untouched.
  const Case cases[] = {
      {{"talvora"}, {}, {"talvora"}},
      {{"talvora", url}, {}, {"talvora", url}},
      {{"talvora", "--automation", url}, {}, {"talvora", url}, true},
      {{"talvora", "--toggle-window"}, {"toggle-window"}, {"talvora", "--toggle-window"}},
      {{"talvora", "--hide", "--toggle-listening", "--hide"},
       {"hide", "toggle-listening", "hide"},
       {"talvora", "--hide", "--toggle-listening", "--hide"}},
      {{"talvora", "--automation", "--toggle-listening"},
       {"toggle-listening"},
       {"talvora", "--toggle-listening"},
       true},
      {{"talvora", "--version"}, {}, {"talvora"}, false, true},
      {{"talvora", "--help"}, {}, {"talvora"}, false, false, true},
  };
  for (const auto& c : cases) {
    const auto launch = read_launch(c.args);
    ASSERT_TRUE(launch) << c.args.back() << ": " << launch.error();
    EXPECT_EQ(launch->actions, c.actions) << c.args.back();
    EXPECT_EQ(launch->shell_args, c.shell_args) << c.args.back();
    EXPECT_EQ(launch->automation, c.automation) << c.args.back();
    EXPECT_EQ(launch->version, c.version) << c.args.back();
    EXPECT_EQ(launch->help, c.help) << c.args.back();
  }
}

TEST(ReadLaunch, RefusesUnknownOptionsAndActionsWithOtherArguments) {
  struct Case {
    Args args;
    std::string error;
  };
  // Matching is exact and case-sensitive, so a value suffix, a single dash, a bare "--" or "-" and
  // a wrong case are all unknown. An action next to any other argument is refused, and the error
  // lists the actions in their order.
  const Case cases[] = {
      {{"talvora", "--frobnicate"}, "unknown option --frobnicate"},
      {{"talvora", "--toggle-window=1"}, "unknown option --toggle-window=1"},
      {{"talvora", "-toggle-window"}, "unknown option -toggle-window"},
      {{"talvora", "--Hide"}, "unknown option --Hide"},
      {{"talvora", "--"}, "unknown option --"},
      {{"talvora", "-"}, "unknown option -"},
      {{"talvora", "talvora://auth/callback", "--frobnicate"}, "unknown option --frobnicate"},
      {{"talvora", "--hide", "talvora://auth/callback"}, "--hide: actions take no other arguments"},
      {{"talvora", "talvora://x", "--toggle-window", "--hide"},
       "--toggle-window --hide: actions take no other arguments"},
  };
  for (const auto& c : cases) {
    const auto launch = read_launch(c.args);
    ASSERT_FALSE(launch) << c.error;
    // The error text is compared whole, so any change of wording fails here.
    EXPECT_EQ(launch.error(), c.error);
  }
}

// Each global shortcut is also an action, its option the shortcut's id, and the usage lists it.
TEST(ReadLaunch, EveryShortcutIsAnActionOfItsOwnId) {
  ASSERT_FALSE(shortcuts::all().empty());
  for (const auto& shortcut : shortcuts::all()) {
    const auto launch = read_launch({"talvora", "--" + shortcut.key.id});
    ASSERT_TRUE(launch) << shortcut.key.id;
    EXPECT_EQ(launch->actions, std::vector<std::string>{shortcut.key.id});
    EXPECT_EQ(shortcuts::by_id(shortcut.key.id), &shortcut);
    // The trailing space in the search stops one id from matching as the prefix of a longer one.
    EXPECT_NE(usage().find("--" + shortcut.key.id + " "), std::string::npos) << shortcut.key.id;
  }
  // quit is not a shortcut id, so by_id gives null for it.
  EXPECT_EQ(shortcuts::by_id("quit"), nullptr);
}

}  // namespace
}  // namespace talvora
