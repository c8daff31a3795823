/*
 * Works out the desktop session kind and tiling behavior from environment variables, and keeps the
 * settled shortcut route in one process-wide box. A single mutex and condition variable let one
 * thread settle the route and any number of others wait for it with a timeout. Only the first
 * route settled counts.
 */
#include "platform/desktop_session.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace talvora::platform {

// A non-empty WAYLAND_DISPLAY wins over the session type. With WAYLAND_DISPLAY unset and
// XDG_SESSION_TYPE "x11", the answer is X11 with evidence "XDG_SESSION_TYPE=x11". An empty
// variable counts as unset.
DesktopSession desktop_session_from(const char* wayland_display, const char* session_type) {
  const std::string_view display = wayland_display != nullptr ? wayland_display : "";
  const std::string_view type = session_type != nullptr ? session_type : "";
  if (!display.empty()) {
    return {DisplaySession::Wayland, "WAYLAND_DISPLAY=" + std::string(display)};
  }
  // The comparison is exact and case-sensitive: only "wayland" selects Wayland here.
  if (type == "wayland") return {DisplaySession::Wayland, "XDG_SESSION_TYPE=wayland"};
  if (!type.empty()) return {DisplaySession::X11, "XDG_SESSION_TYPE=" + std::string(type)};
  return {DisplaySession::X11, "neither WAYLAND_DISPLAY nor XDG_SESSION_TYPE set"};
}

DesktopSession detect_desktop_session() {
  return desktop_session_from(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
}

bool tiles_ordinary_windows(const char* current_desktop, const char* sway_socket) {
  // A non-empty SWAYSOCK settles it without looking at the desktop list.
  if (sway_socket != nullptr && *sway_socket != '\0') return true;
  std::string_view desktops = current_desktop != nullptr ? current_desktop : "";
  // Splits the list at each colon and compares each entry lowercased: "Sway:wlroots" matches on
  // its first entry; an empty entry from "::" matches nothing.
  while (!desktops.empty()) {
    const auto colon = desktops.find(':');
    std::string name(desktops.substr(0, colon));
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "sway") return true;
    desktops = colon == std::string_view::npos ? "" : desktops.substr(colon + 1);
  }
  return false;
}

bool desktop_tiles_ordinary_windows() {
  return tiles_ordinary_windows(std::getenv("XDG_CURRENT_DESKTOP"), std::getenv("SWAYSOCK"));
}

namespace {

// The names are literals, so the string_view handed out stays valid for the whole process.
std::string_view route_name(ShortcutRoute route) {
  switch (route) {
    case ShortcutRoute::KeyGrabs:
      return "key-grabs";
    case ShortcutRoute::Portal:
      return "portal";
    case ShortcutRoute::DesktopSettings:
      return "desktop-settings";
  }
  return "unknown";
}

struct RouteBox {
  std::mutex mutex;
  std::condition_variable settled;
  std::optional<ShortcutRoute> route;
};

// A function-local static, so it is built once, on first use, even when several threads get here
// at once.
RouteBox& route_box() {
  static RouteBox box;
  return box;
}

}  // namespace

void settle_shortcut_route(ShortcutRoute route) {
  RouteBox& box = route_box();
  {
    std::lock_guard lock(box.mutex);
    // Once a route is stored, later calls return without notifying, so the first route settled is
    // the one every waiter sees.
    if (box.route) return;
    box.route = route;
  }
  // Notified after the lock is released, so woken waiters do not block on the mutex right away.
  box.settled.notify_all();
}

std::string_view await_shortcut_route_name(std::chrono::milliseconds timeout) {
  RouteBox& box = route_box();
  std::unique_lock lock(box.mutex);
  // The predicate is checked first, so an already-settled route returns at once, and a zero
  // timeout only checks.
  box.settled.wait_for(lock, timeout, [&] { return box.route.has_value(); });
  return box.route ? route_name(*box.route) : "unknown";
}

}  // namespace talvora::platform
