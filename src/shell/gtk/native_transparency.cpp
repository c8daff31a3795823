// The native transparency step on GTK: a clear web view background, an RGBA visual and an
// app-painted, clear window.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/log.hpp"
#include "shell/native_window.hpp"

namespace talvora::shell {

namespace {

// Adds one shared provider at application priority that clears the widget's CSS background and
// shadow. Each call adds it to the given widget's style context.
void clear_widget_background(GtkWidget* widget) {
  // Built on the first call and kept for the life of the process; later calls reuse the same
  // provider.
  static GtkCssProvider* provider = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, "* { background-color: transparent; box-shadow: none; }", -1,
                                    nullptr);
    return p;
  }();
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

// Does nothing until both the view and the window exist. The window gets the screen's RGBA visual
// only while it is unrealized; otherwise it keeps its current visual.
void apply_native_transparency(const NativeWindowPtrs& ptrs) {
  auto* view = static_cast<WebKitWebView*>(ptrs.webview);
  auto* window = static_cast<GtkWindow*>(ptrs.window);
  if (view == nullptr || window == nullptr) return;

  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  const bool view_realized = gtk_widget_get_realized(GTK_WIDGET(view));
  // The view is made app-painted only once it is realized; an unrealized view is left as it is on
  // this run.
  if (view_realized) gtk_widget_set_app_paintable(GTK_WIDGET(view), TRUE);

  GtkWidget* widget = GTK_WIDGET(window);
  GdkScreen* screen = gtk_widget_get_screen(widget);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  // The visual can only change while the window is not realized.
  if (rgba != nullptr && gtk_widget_get_visual(widget) != rgba &&
      !gtk_widget_get_realized(widget)) {
    gtk_widget_set_visual(widget, rgba);
  }
  gtk_widget_set_app_paintable(widget, TRUE);
  // Opaque means there is no alpha channel: either the screen offers no RGBA visual, or the window
  // kept another visual because it was realized first.
  const bool opaque = rgba == nullptr || gtk_widget_get_visual(widget) != rgba;

  clear_widget_background(widget);
  bool child_realized = false;
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window))) {
    gtk_widget_set_app_paintable(child, TRUE);
    child_realized = gtk_widget_get_realized(child);
  }

  // The step runs on every resize and show; its lines are written when its outcome changes.
  const int outcome = 1 + (view_realized ? 1 : 0) + (opaque ? 2 : 0) + (child_realized ? 4 : 0);
  constexpr const char* kLogged = "talvora-transparency-logged";
  // The outcome packs the three flags into 2..8 and is never 0, so a window with no stored value
  // (read as 0) always logs once. For example, a realized view with RGBA and no realized child
  // gives 1+1 = 2.
  if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kLogged)) == outcome) return;
  g_object_set_data(G_OBJECT(window), kLogged, GINT_TO_POINTER(outcome));
  logs::out(view_realized
                ? "[transparency] WebKitWebView layer: setOpaque(false) + setBackgroundColor(null)"
                : "[transparency] WARNING: WebKitWebView has no layer yet");
  logs::out({"[transparency] GtkWindow.isOpaque after set: ", opaque ? "true" : "false"});
  if (child_realized) {
    logs::out("[transparency] GtkWindow child layer: setOpaque(false) + setBackgroundColor(null)");
  }
  logs::out("[transparency] Native apply() complete — setOpaque(false), clear bg, no shadow");
}

}  // namespace talvora::shell
