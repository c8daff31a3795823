// System-wide keyboard shortcuts on X11 (keybinder). One press is one action: the server's
// key auto-repeat is made detectable and repeated presses of a held key are ignored.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace talvora::shell::gtk {

class GlobalShortcuts {
 public:
  static ShellResult<std::unique_ptr<GlobalShortcuts>> create();
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // accelerator in GTK syntax, e.g. "<Ctrl><Shift>G". Main thread only.
  ShellResult<void> bind(const std::string& accelerator, std::function<void()> on_press);

  struct Binding;

 private:
  GlobalShortcuts() = default;
  std::map<std::string, std::unique_ptr<Binding>> bindings_;
};

}  // namespace talvora::shell::gtk
