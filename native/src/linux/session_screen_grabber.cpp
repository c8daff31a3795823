// make_screen_grabber on Linux: a grabber that looks at the session before each screenshot (the
// environment is read each time, so a process that changes it is followed) and keeps the backend
// it chose until the session changes. One log line says which backend is used, once per change.
#include "linux/session_screen_grabber.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "log_line.hpp"

namespace talvora::capture {

namespace {

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The session last announced in the log, process-wide: -1 before the first screenshot.
std::atomic<int> announced{-1};

void announce(const SessionChoice& choice) {
  const int session = static_cast<int>(choice.session);
  if (announced.exchange(session) == session) return;
  if (choice.session == DisplaySession::wayland) {
    log_line("Screenshots: Wayland session (" + choice.reason +
             "), through the desktop portal (ScreenCast, else Screenshot)");
  } else {
    log_line("Screenshots: X11 session (" + choice.reason + "), through the X11 root window");
  }
}

class SessionScreenGrabber final : public ScreenGrabber {
 public:
  std::optional<ScreenImage> grab(GrabFailure& failure) override {
    const SessionChoice choice = current_display_session();
    announce(choice);
    if (!backend_ || choice.session != session_) {
      backend_ = choice.session == DisplaySession::wayland ? make_portal_screen_grabber()
                                                           : make_x11_screen_grabber();
      session_ = choice.session;
    }
    return backend_->grab(failure);
  }

 private:
  std::unique_ptr<ScreenGrabber> backend_;
  DisplaySession session_ = DisplaySession::x11;
};

}  // namespace

SessionChoice current_display_session() {
  if (const auto display = env("WAYLAND_DISPLAY"); !display.empty()) {
    return {DisplaySession::wayland, "WAYLAND_DISPLAY=" + std::string(display)};
  }
  if (env("XDG_SESSION_TYPE") == "wayland") {
    return {DisplaySession::wayland, "XDG_SESSION_TYPE=wayland"};
  }
  return {DisplaySession::x11,
          "no WAYLAND_DISPLAY, XDG_SESSION_TYPE=" +
              std::string(env("XDG_SESSION_TYPE").empty() ? "unset" : env("XDG_SESSION_TYPE"))};
}

std::unique_ptr<ScreenGrabber> make_screen_grabber() {
  return std::make_unique<SessionScreenGrabber>();
}

}  // namespace talvora::capture
