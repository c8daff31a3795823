// The kind of desktop session the app runs in, and how its system-wide shortcuts reach it there.
// The window toolkit always runs on X11 (XWayland in a Wayland session), but in a Wayland session
// X key grabs fire only while an X11 window has focus: shortcuts need the desktop's portal there,
// or the desktop's own keyboard settings running `talvora --<shortcut id>`.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace talvora::platform {

enum class DisplaySession { X11, Wayland };

struct DesktopSession {
  DisplaySession display = DisplaySession::X11;
  // What told: "WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland", or that nothing did.
  std::string evidence;
};

// From WAYLAND_DISPLAY and XDG_SESSION_TYPE (either may be null): a session is Wayland when a
// Wayland display is named or the session type says so.
DesktopSession desktop_session_from(const char* wayland_display, const char* session_type);

// The same from this process's environment.
DesktopSession detect_desktop_session();

// Whether the desktop's manager of X11 windows tiles ordinary windows and ignores keep-above, so
// that only dialog-like window types float above the others: sway (named in XDG_CURRENT_DESKTOP,
// a colon-separated list, or by its SWAYSOCK).
bool tiles_ordinary_windows(const char* current_desktop, const char* sway_socket);
bool desktop_tiles_ordinary_windows();

// How the shortcuts reach the app in this session, once start-up has found out.
enum class ShortcutRoute {
  KeyGrabs,         // X11: passive key grabs on the root window
  Portal,           // Wayland: the desktop portal's GlobalShortcuts, bound
  DesktopSettings,  // Wayland without a working portal: the user binds the command-line actions
};

// The shell's shortcut facility settles the route once (later calls are ignored); any thread.
void settle_shortcut_route(ShortcutRoute route);

// The settled route's name for the page ("key-grabs", "portal", "desktop-settings"), waiting for
// it at most `timeout`; "unknown" when it is not settled by then. Blocks the calling thread.
std::string_view await_shortcut_route_name(std::chrono::milliseconds timeout);

}  // namespace talvora::platform
