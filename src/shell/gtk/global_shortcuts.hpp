// System-wide keyboard shortcuts, by the mechanism that works in this desktop session (told once
// at start-up in a "[shortcuts]" log line):
// - X11: passive key grabs on the root window. One press is one action: the server's auto-repeat
//   is made detectable and repeats of a held key are ignored.
// - Wayland: X grabs under XWayland fire only while an X11 window has focus, so the desktop
//   portal's GlobalShortcuts binds them (portal_shortcuts.hpp). Where the portal is missing or
//   refuses, the user binds the command-line actions in the desktop's keyboard settings.
// The route found is settled in platform::settle_shortcut_route.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "shell/shell_backend.hpp"

namespace talvora::shell::gtk {

// Tells a new press of a key from auto-repeat while it is held. Where the server makes
// auto-repeat detectable, a held key sends presses only; where it does not, each repeat arrives
// as a release and a press with the same server time.
class HeldKey {
 public:
  // True when this press is a new one, false for a repeat of the held key.
  bool press(unsigned long time) {
    const bool repeat = held_ || (released_ && time == release_time_);
    held_ = true;
    released_ = false;
    return !repeat;
  }
  void release(unsigned long time) {
    held_ = false;
    released_ = true;
    release_time_ = time;
  }

 private:
  bool held_ = false;
  bool released_ = false;
  unsigned long release_time_ = 0;
};

class PortalShortcuts;

class GlobalShortcuts {
 public:
  struct Binding {
    std::string accelerator;
    std::function<void()> on_press;
    unsigned keycode = 0;
    unsigned modifiers = 0;
    HeldKey key;
  };

  static ShellResult<std::unique_ptr<GlobalShortcuts>> create();
  GlobalShortcuts();
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Main thread only.
  ShellResult<void> bind(const GlobalShortcut& shortcut, std::function<void()> on_press);

 private:
  ShellResult<void> grab(const GlobalShortcut& shortcut, std::function<void()> on_press);

  std::vector<std::unique_ptr<Binding>> bindings_;  // X11
  std::unique_ptr<PortalShortcuts> portal_;         // Wayland
};

}  // namespace talvora::shell::gtk
