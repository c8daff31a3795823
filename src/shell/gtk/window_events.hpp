// The main window's events as the shell seam's WindowEvent: moves, resizes, focus, close
// requests, scale-factor and theme changes. Main thread.
#pragma once

#include <functional>

#include <gtk/gtk.h>

#include "shell/shell.hpp"

namespace talvora::shell::gtk {

class WindowEvents {
 public:
  // `fire` is told each event; it must not throw.
  explicit WindowEvents(std::function<void(WindowEvent)> fire) : fire_(std::move(fire)) {}
  ~WindowEvents() { stop(); }
  WindowEvents(const WindowEvents&) = delete;
  WindowEvents& operator=(const WindowEvents&) = delete;

  // Starts reporting the window's events (its own signals end with it).
  void watch(GtkWindow* window);
  // Stops watching the theme, which is watched on the process-wide settings: they outlive the
  // window and the shell.
  void stop() noexcept;

 private:
  template <WindowEvent E>
  static gboolean forward_widget_event(GtkWidget*, GdkEvent*, gpointer self);
  template <WindowEvent E>
  static void forward_notify(GObject*, GParamSpec*, gpointer self);

  std::function<void(WindowEvent)> fire_;
  gulong theme_watch_ = 0;  // the settings' handler that forwards theme changes
  struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
  } geometry_;
};

}  // namespace talvora::shell::gtk
