// The real shell on a private X server, for tests that link the executable's core (a header, like
// recording_shell.hpp). The toolkit opens its display once per process, so the display, a home
// and the environment stay for the whole process; there is no session bus, and the process
// preparation keeps GLib from launching one for the display.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/shell_backend.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_server.hpp"

namespace talvora::test {

// A router for shells whose page invokes nothing.
class NoCommands : public shell::InvokeRouter {
 public:
  bool dispatch(const std::string&, nlohmann::json, Respond) override { return false; }
};

// Starts the display and prepares the process on the first call; later calls do nothing.
inline void use_private_display() {
  static TempDir home;
  static XvfbServer display(1024, 768);
  static ScopedEnv env{{"DISPLAY", display.display()},
                       {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                       {"NO_AT_BRIDGE", "1"},
                       {"HOME", home.path().string()},
                       {"XDG_DATA_HOME", (home.path() / "data").string()},
                       {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                       {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                       {"XDG_RUNTIME_DIR", home.path().string()}};
  static const bool prepared = (shell::prepare_process(), true);
  (void)prepared;
}

// Runs the shell until it exits and answers what run() does; `setup` runs on the main thread once
// the window exists. The loop outlives the window: the test, not the last window, ends it, and a
// fatal failure in `setup` ends it at once.
inline shell::ShellResult<int> run_until_exit(shell::gtk::GtkShell& shell, std::string program,
                                              const std::function<void()>& setup) {
  char* argv[] = {program.data(), nullptr};
  return shell.run(1, argv, {}, [&]() -> shell::ShellResult<void> {
    g_application_hold(g_application_get_default());
    setup();
    if (::testing::Test::HasFatalFailure()) shell.exit(1);
    return {};
  });
}

}  // namespace talvora::test
