// The Linux screen grabbers and the choice between them. In an X11 session the screen is the root
// window. In a Wayland session the library runs through XWayland, whose root window holds only
// the X11 windows (and reads as black on wlroots compositors): there the screen is reached
// through the desktop portal.
#pragma once

#include <memory>
#include <string>

#include "screen_grabber.hpp"

namespace talvora::capture {

enum class DisplaySession { x11, wayland };

struct SessionChoice {
  DisplaySession session;
  std::string reason;  // what in the environment decided it, for the log
};

// Wayland when WAYLAND_DISPLAY is set (not empty) or XDG_SESSION_TYPE is "wayland"; else X11.
SessionChoice current_display_session();

std::unique_ptr<ScreenGrabber> make_x11_screen_grabber();
std::unique_ptr<ScreenGrabber> make_portal_screen_grabber();

}  // namespace talvora::capture
