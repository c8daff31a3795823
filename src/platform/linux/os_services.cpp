#include "platform/os_services.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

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

namespace {

struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};

struct ContextClose {
  void operator()(pa_context* c) const {
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};

struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};

struct Probe {
  pa_mainloop* loop = nullptr;
  bool done = false;
  bool available = false;
  bool found_input = false;

  void finish(bool answer) {
    if (done) return;
    done = true;
    available = answer;
    pa_mainloop_quit(loop, 0);
  }
};

void release_or_fail(pa_operation* operation, Probe& probe) {
  if (operation == nullptr) {
    probe.finish(false);
    return;
  }
  std::unique_ptr<pa_operation, OperationUnref> release(operation);
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto& probe = *static_cast<Probe*>(userdata);
  if (eol < 0) return probe.finish(false);  // no such source
  if (info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) probe.found_input = true;
  if (eol > 0) probe.finish(probe.found_input);
}

void on_server_info(pa_context* context, const pa_server_info* info, void* userdata) {
  auto& probe = *static_cast<Probe*>(userdata);
  if (info == nullptr || info->default_source_name == nullptr ||
      *info->default_source_name == '\0') {
    return probe.finish(false);
  }
  release_or_fail(pa_context_get_source_info_by_name(context, info->default_source_name,
                                                     &on_source_info, &probe),
                  probe);
}

void on_state(pa_context* context, void* userdata) {
  auto& probe = *static_cast<Probe*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      release_or_fail(pa_context_get_server_info(context, &on_server_info, &probe), probe);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      probe.finish(false);
      break;
    default:
      break;
  }
}

void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  static_cast<Probe*>(userdata)->finish(false);
}

}  // namespace

bool default_audio_input_available(std::chrono::milliseconds timeout) {
  std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
  if (!loop) return false;
  pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
  std::unique_ptr<pa_context, ContextClose> context(pa_context_new(api, "Talvora input probe"));
  if (!context) return false;

  Probe probe{.loop = loop.get()};
  pa_context_set_state_callback(context.get(), &on_state, &probe);
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return false;
  }
  timeval deadline{};
  pa_gettimeofday(&deadline);
  pa_timeval_add(&deadline, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
  pa_time_event* timer = api->time_new(api, &deadline, &on_timeout, &probe);

  int ignored = 0;
  if (!probe.done) pa_mainloop_run(loop.get(), &ignored);
  if (timer != nullptr) api->time_free(timer);
  return probe.available;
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
