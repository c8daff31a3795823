/*
 * Tests how desktop_session_from chooses Wayland or X11 from the Wayland display and session type
 * values. Also tests how tiles_ordinary_windows decides from the current desktop name and a sway
 * socket path.
 */
#include "platform/desktop_session.hpp"

#include <gtest/gtest.h>

namespace talvora::platform {
namespace {

TEST(DesktopSession, TheEnvironmentNamesTheSessionAndWhetherItTilesOrdinaryWindows) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    DisplaySession expected;
  };
  // A non-empty Wayland display decides on its own, and an empty one counts as absent. Otherwise
  // only a session type of "wayland" gives Wayland, and any other value, or none, falls back to
  // X11.
  const Case sessions[] = {
      {"wayland-0", nullptr, DisplaySession::Wayland},
      {nullptr, "wayland", DisplaySession::Wayland},
      {"wayland-1", "x11", DisplaySession::Wayland},  // a Wayland display wins
      {"", "x11", DisplaySession::X11},
      {nullptr, "tty", DisplaySession::X11},
      {nullptr, nullptr, DisplaySession::X11},
  };
  for (const auto& c : sessions) {
    const auto session = desktop_session_from(c.wayland_display, c.session_type);
    EXPECT_EQ(session.display, c.expected) << (c.wayland_display ? c.wayland_display : "-") << " "
                                           << (c.session_type ? c.session_type : "-");
    EXPECT_FALSE(session.evidence.empty());
  }

  struct Tiling {
    const char* current_desktop;
    const char* sway_socket;
    bool tiles;
  };
  // In these cases "sway" matches whatever its case and as one colon-separated entry, but not as a
  // prefix like "swaybar". A non-empty sway socket alone is enough, while an empty one is not.
  const Tiling desktops[] = {
      {"sway", nullptr, true},     {"Sway", nullptr, true},
      {"wlroots:sway", "", true},  {nullptr, "/run/user/1000/sway-ipc.sock", true},
      {"GNOME", nullptr, false},   {"KDE", "", false},
      {"swaybar", nullptr, false}, {"ubuntu:GNOME", nullptr, false},
      {nullptr, nullptr, false},
  };
  for (const auto& d : desktops) {
    EXPECT_EQ(tiles_ordinary_windows(d.current_desktop, d.sway_socket), d.tiles)
        << (d.current_desktop ? d.current_desktop : "-") << " "
        << (d.sway_socket ? d.sway_socket : "-");
  }
}

}  // namespace
}  // namespace talvora::platform
