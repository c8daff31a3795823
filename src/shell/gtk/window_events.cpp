/*
 * Turns the main window's GTK signals into WindowEvent values passed to fire_, with this as user
 * data. configure-event compares the new geometry with the stored one, stores it, then fires
 * Resized before Moved; the initial -1 values make the first configure event fire both. The theme
 * handler sits on the process-wide settings, so its id is kept for stop(), which the destructor
 * calls.
 */
#include "shell/gtk/window_events.hpp"

namespace talvora::shell::gtk {

template <WindowEvent E>
gboolean WindowEvents::forward_widget_event(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WindowEvents*>(self)->fire_(E);
  // FALSE lets the event go on to GTK's own handling, so a close request still proceeds after
  // being reported.
  return FALSE;
}

template <WindowEvent E>
void WindowEvents::forward_notify(GObject*, GParamSpec*, gpointer self) {
  static_cast<WindowEvents*>(self)->fire_(E);
}

void WindowEvents::watch(GtkWindow* window) {
  g_signal_connect(
      window, "configure-event",
      G_CALLBACK((+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
        auto* self = static_cast<WindowEvents*>(data);
        auto& g = self->geometry_;
        const bool resized = event->width != g.width || event->height != g.height;
        const bool moved = event->x != g.x || event->y != g.y;
        g = {event->x, event->y, event->width, event->height};
        if (resized) self->fire_(WindowEvent::Resized);
        if (moved) self->fire_(WindowEvent::Moved);
        return FALSE;
      })),
      this);
  g_signal_connect(window, "focus-in-event",
                   G_CALLBACK(forward_widget_event<WindowEvent::FocusGained>), this);
  g_signal_connect(window, "focus-out-event",
                   G_CALLBACK(forward_widget_event<WindowEvent::FocusLost>), this);
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(forward_widget_event<WindowEvent::CloseRequested>), this);
  g_signal_connect(window, "notify::scale-factor",
                   G_CALLBACK(forward_notify<WindowEvent::ScaleFactorChanged>), this);
  theme_watch_ = g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name",
                                  G_CALLBACK(forward_notify<WindowEvent::ThemeChanged>), this);
}

void WindowEvents::stop() noexcept {
  if (theme_watch_ != 0) g_signal_handler_disconnect(gtk_settings_get_default(), theme_watch_);
  // Zeroing the id keeps the destructor's stop() after an explicit stop() from disconnecting
  // twice.
  theme_watch_ = 0;
}

}  // namespace talvora::shell::gtk
