#include "platform/os_services.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "linux/pulse_input_probe.hpp"

namespace talvora::platform {

namespace {
// An address of a transport no D-Bus client knows: connecting fails without autolaunching.
constexpr std::string_view kNoSessionBus = "disabled:";
}  // namespace

bool session_bus_reachable() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address != kNoSessionBus;
  gchar* path = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
  const bool exists = g_file_test(path, G_FILE_TEST_EXISTS);
  g_free(path);
  return exists;
}

void refuse_session_bus_autolaunch() {
  if (!session_bus_reachable())
    g_setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus.data(), TRUE);  // a literal: ends in NUL
}

std::optional<std::filesystem::path> downloads_dir() {
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

// ---- Screen ---------------------------------------------------------------------------------

namespace {

// Xlib reports request errors through one process-wide handler. While our probe runs, errors of
// the probe's own connection are recorded here; every other connection's errors go on to the
// handler that was installed before (GDK's, for the window toolkit).
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display) : lock_(mutex()) {
    failed_state().store(false);
    trapped().store(display);
    previous().store(XSetErrorHandler(&XErrorTrap::handle));
  }
  ~XErrorTrap() {
    XSetErrorHandler(previous().load());
    trapped().store(nullptr);
  }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  bool failed() const { return failed_state().load(); }

 private:
  static int handle(Display* display, XErrorEvent* event) {
    if (display == trapped().load()) {
      failed_state().store(true);
      return 0;
    }
    XErrorHandler next = previous().load();
    return next != nullptr ? next(display, event) : 0;
  }

  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::atomic<Display*>& trapped() {
    static std::atomic<Display*> d{nullptr};
    return d;
  }
  static std::atomic<XErrorHandler>& previous() {
    static std::atomic<XErrorHandler> h{nullptr};
    return h;
  }
  static std::atomic<bool>& failed_state() {
    static std::atomic<bool> f{false};
    return f;
  }

  std::lock_guard<std::mutex> lock_;
};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

}  // namespace

bool can_read_screen() {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return false;
  XErrorTrap trap(display.get());
  std::unique_ptr<XImage, ImageDestroyer> image(
      XGetImage(display.get(), DefaultRootWindow(display.get()), 0, 0, 1, 1, AllPlanes, ZPixmap));
  XSync(display.get(), False);
  return image != nullptr && !trap.failed();
}

// ---- Microphone -----------------------------------------------------------------------------

// The capture library's own check (linked in from native/src/linux, not through the loaded
// library, whose seven functions stay as they are), so that the answer here and the microphone's
// "no input device" never disagree.
bool default_audio_input_available(std::chrono::milliseconds timeout) {
  return capture::pulse::default_input_available(timeout);
}

// ---- Settings application -------------------------------------------------------------------

namespace {

struct SettingsApp {
  std::string_view desktop;  // as named in XDG_CURRENT_DESKTOP
  const char* program;
  std::vector<const char*> args;
};

const std::vector<SettingsApp>& settings_apps() {
  static const std::vector<SettingsApp> apps = {
      {"GNOME", "gnome-control-center", {"privacy"}},
      {"KDE", "systemsettings", {}},
      {"XFCE", "xfce4-settings-manager", {}},
      {"X-Cinnamon", "cinnamon-settings", {"privacy"}},
      {"Budgie", "budgie-control-center", {"privacy"}},
      {"MATE", "mate-control-center", {}},
      {"LXQt", "lxqt-config", {}},
  };
  return apps;
}

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Known settings applications, those of the running desktop first.
std::vector<const SettingsApp*> candidates() {
  std::vector<const SettingsApp*> ordered;
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view desktops = current != nullptr ? current : "";
  for (const auto& app : settings_apps()) {
    std::string_view rest = desktops;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      if (same_name(rest.substr(0, colon), app.desktop)) {
        ordered.push_back(&app);
        break;
      }
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  for (const auto& app : settings_apps()) {
    if (std::ranges::find(ordered, &app) == ordered.end()) ordered.push_back(&app);
  }
  return ordered;
}

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

}  // namespace

std::expected<void, std::string> open_privacy_settings() {
  for (const SettingsApp* app : candidates()) {
    std::unique_ptr<gchar, GFree> path(g_find_program_in_path(app->program));
    if (!path) continue;
    std::vector<gchar*> argv{path.get()};
    for (const char* arg : app->args) argv.push_back(const_cast<gchar*>(arg));
    argv.push_back(nullptr);
    GError* raw = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD the child is detached from us: nothing waits for it and
    // it leaves no zombie behind.
    const gboolean started =
        g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr,
                      nullptr, &raw);
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!started) return std::unexpected(std::string(error->message));
    return {};
  }
  std::string names;
  for (const auto& app : settings_apps()) {
    if (!names.empty()) names += ", ";
    names += app.program;
  }
  return std::unexpected("no settings application found (looked for " + names + ")");
}

}  // namespace talvora::platform
