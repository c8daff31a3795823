// What start-up asks of the platform's shell beyond the Shell seam: the event loop, the
// application's own facilities, global shortcuts and the early transparency step. Each platform's
// backend implements ShellBackend and defines the two functions below (shell/gtk on Linux), so
// that start-up names no toolkit.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/invoke_router.hpp"
#include "shell/shell.hpp"
#include "shell/shell_config.hpp"

namespace talvora::shell {

// A system-wide shortcut: a stable id (also the command-line action that does the same from a
// second launch), what it does in words (shown by desktops that list shortcuts), and the keys it
// asks for in GTK syntax ("<Ctrl><Shift>G").
struct GlobalShortcut {
  std::string id;
  std::string description;
  std::string accelerator;
};

struct RunOptions {
  // Started by a WebDriver: the view is controlled by automation, and the launch is never
  // handed over to another instance (it runs on its own when one is running already).
  bool automation = false;
  // The launch only carries actions for a running instance (see the command-line actions): when
  // no single-instance channel exists to reach one, run() fails instead of starting a copy.
  bool hand_off_only = false;
};

class ShellBackend : public Shell {
 public:
  using SetupHook = std::function<ShellResult<void>()>;

  // Runs the event loop until exit. The setup hook runs once on the main thread after the main
  // window exists. Returns the exit status (and sets restart_requested() when a restart is due),
  // or the reason the shell could not run at all (no display, no registration).
  virtual ShellResult<int> run(int argc, char** argv, RunOptions options, SetupHook setup) = 0;
  virtual bool restart_requested() const = 0;

  // A facility of the application's own ("updater"): "plugin:<name>|<operation>" invocations that
  // the capability table allows go to `handler` on the main thread. Add before run().
  virtual void add_facility(std::string name, FacilityHandler handler) = 0;

  // Global shortcuts; the handler runs on the main thread once per press.
  virtual ShellResult<void> add_global_shortcut_facility() = 0;
  virtual ShellResult<void> register_global_shortcut(const GlobalShortcut& shortcut,
                                                     std::function<void()> on_press) = 0;

  // The early transparency step (main thread): makes the toolkit's active window of the
  // application paint nothing of its own, and logs whether there was one. False when the toolkit
  // reports no such window.
  virtual bool make_active_window_clear() = 0;
};

// Settings of the process that the toolkit reads when it starts (its display backend, the
// program's name). Called first, before any other thread exists.
void prepare_process();

// The platform's backend, driven by `config`; the application's own commands go to `router`.
std::unique_ptr<ShellBackend> create_shell(ShellConfig config, InvokeRouter& router);

}  // namespace talvora::shell
