// System-wide keyboard shortcuts on X11: passive key grabs on the root window. One press is one
// action: the server's auto-repeat is made detectable and repeats of a held key are ignored.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace talvora::shell::gtk {

class GlobalShortcuts {
 public:
  struct Binding {
    std::string accelerator;
    std::function<void()> on_press;
    unsigned keycode = 0;
    unsigned modifiers = 0;
    bool held = false;  // pressed and not yet released: further presses are auto-repeat
  };

  static ShellResult<std::unique_ptr<GlobalShortcuts>> create();
  GlobalShortcuts();
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // accelerator in GTK syntax, e.g. "<Ctrl><Shift>G". Main thread only.
  ShellResult<void> bind(const std::string& accelerator, std::function<void()> on_press);

 private:
  std::vector<std::unique_ptr<Binding>> bindings_;
};

}  // namespace talvora::shell::gtk
