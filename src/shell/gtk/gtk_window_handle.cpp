/*
 * Carries out the main window's Window operations on the main thread. Each one goes through
 * GtkShell::call_on_main, checks destroyed_ there, and only then touches GTK or WebKit. Sizes are
 * checked on the caller's thread and clamped to the monitor on the main thread. eval waits for
 * WebKit's asynchronous result through a promise shared between the queued task and the completion
 * callback, while eval_detached queues the script and does not wait.
 */
#include "shell/gtk/gtk_window_handle.hpp"

#include <algorithm>
#include <future>

#include "shell/c_entry.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace talvora::shell::gtk {

namespace {
constexpr const char* kGone = "the window was destroyed";

// NaN fails these comparisons, so it is rejected along with negative sizes and those above
// kMaxWindowExtent.
bool valid_size(Size s) {
  return s.width >= 0 && s.height >= 0 && s.width <= kMaxWindowExtent &&
         s.height <= kMaxWindowExtent;
}

// At most as large as the monitor the window is on (the primary one before it is shown): a
// larger window shows nothing more, and the web process ends when asked to paint a window some
// ten thousand pixels wide and high, taking the page's state with it. Main thread.
Size fit_to_monitor(GtkWindow* window, Size s) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = native != nullptr ? gdk_display_get_monitor_at_window(display, native)
                                          : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  // When no monitor can be found, 1920×1080 is used as the limit.
  GdkRectangle area{0, 0, 1920, 1080};
  if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &area);
  // Each side is clamped separately: 5000×800 on a 2560×1440 monitor becomes 2560×800.
  return {std::min(s.width, static_cast<double>(area.width)),
          std::min(s.height, static_cast<double>(area.height))};
}
}  // namespace

ShellResult<void> GtkWindowHandle::show() {
  return shell_.call_on_main([this]() -> ShellResult<void> {
    if (destroyed_) return std::unexpected(kGone);
    gtk_widget_show_all(GTK_WIDGET(window_));
    return {};
  });
}

ShellResult<void> GtkWindowHandle::hide() {
  return shell_.call_on_main([this]() -> ShellResult<void> {
    if (destroyed_) return std::unexpected(kGone);
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  });
}

ShellResult<void> GtkWindowHandle::set_focus() {
  return shell_.call_on_main([this]() -> ShellResult<void> {
    if (destroyed_) return std::unexpected(kGone);
    gtk_window_present(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  });
}

ShellResult<bool> GtkWindowHandle::is_visible() {
  return shell_.call_on_main([this]() -> ShellResult<bool> {
    if (destroyed_) return std::unexpected(kGone);
    return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
  });
}

ShellResult<void> GtkWindowHandle::set_size(Size inner) {
  if (!valid_size(inner)) return std::unexpected("invalid window size");
  return shell_.call_on_main([this, inner]() -> ShellResult<void> {
    if (destroyed_) return std::unexpected(kGone);
    const Size size = fit_to_monitor(window_, inner);
    // gtk_window_resize needs positive sizes, so a requested 0 (or a fraction below 1) becomes 1.
    gtk_window_resize(window_, std::max(1, static_cast<int>(size.width)),
                      std::max(1, static_cast<int>(size.height)));
    return {};
  });
}

ShellResult<void> GtkWindowHandle::set_min_size(Size inner) {
  if (!valid_size(inner)) return std::unexpected("invalid window size");
  return shell_.call_on_main([this, inner]() -> ShellResult<void> {
    if (destroyed_) return std::unexpected(kGone);
    const Size size = fit_to_monitor(window_, inner);
    GdkGeometry hints{};
    // The fractional parts are truncated: a minimum of 300.7 becomes 300.
    hints.min_width = static_cast<int>(size.width);
    hints.min_height = static_cast<int>(size.height);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    return {};
  });
}

ShellResult<void> GtkWindowHandle::eval(const std::string& script) {
  // On the main thread the call cannot wait, because the result is delivered by the loop it would
  // block; it returns success once the script is queued.
  if (shell_.is_main_thread()) {
    if (destroyed_) return std::unexpected(kGone);
    eval_detached(script);
    return {};
  }
  // The promise is shared so that both the queued task and the WebKit completion callback can
  // reach it, whichever runs last.
  auto promise = std::make_shared<std::promise<ShellResult<void>>>();
  auto future = promise->get_future();
  shell_.run_on_main([this, script, promise]() {
    if (destroyed_) {
      promise->set_value(std::unexpected(kGone));
      return;
    }
    // The callback takes ownership of this raw pointer again through unique_ptr and frees it after
    // WebKit finishes.
    auto boxed = std::make_unique<std::shared_ptr<std::promise<ShellResult<void>>>>(promise);
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<ShellResult<void>>>> p(
              static_cast<std::shared_ptr<std::promise<ShellResult<void>>>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          // Setting the value inside guarded keeps any exception from leaving this C callback.
          guarded("a script evaluation", [&] {
            if (error != nullptr) {
              (*p)->set_value(std::unexpected(std::string(error->message)));
            } else {
              (*p)->set_value({});
            }
          });
          if (error != nullptr) g_error_free(error);
        },
        boxed.release());
  });
  // Blocks the calling thread until the script has finished or failed, or until the window is
  // found destroyed.
  return future.get();
}

void GtkWindowHandle::eval_detached(const std::string& script) {
  // No result is reported; if the window is destroyed before the task runs, the script is dropped
  // silently.
  shell_.run_on_main([this, script]() {
    if (destroyed_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

}  // namespace talvora::shell::gtk
