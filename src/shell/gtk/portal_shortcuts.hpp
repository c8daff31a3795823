// System-wide shortcuts in a Wayland session through the desktop portal's
// org.freedesktop.portal.GlobalShortcuts on the session bus (GDBus): one session, the shortcuts
// bound to it in one BindShortcuts, each Activated signal of that session running its shortcut's
// action once on the main thread. Every step answers through the portal's Request objects; a
// failure or a refusal ends in one log line and the outcome "not bound". The session is closed
// when the application shuts down or the client goes away.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/shell.hpp"
#include "shell/shell_backend.hpp"

namespace talvora::shell::gtk {

class PortalShortcuts {
 public:
  // Called once on the main thread: true when the portal bound the shortcuts, false when there
  // is no portal with GlobalShortcuts, or it failed or refused.
  using Outcome = std::function<void(bool bound)>;

  // Starts the client on the session bus (main thread): asks the portal for its GlobalShortcuts
  // version, then creates a session and binds the shortcuts added by then. `session` names what
  // told that this is a Wayland session, for the log line.
  static std::unique_ptr<PortalShortcuts> start(const std::string& session, Outcome outcome);

  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // Main thread. Shortcuts are bound together once the session exists; one added after that is
  // refused.
  ShellResult<void> add(const GlobalShortcut& shortcut, std::function<void()> on_activated);

  struct State;

 private:
  explicit PortalShortcuts(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace talvora::shell::gtk
