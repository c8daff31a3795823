#include "shell/gtk/global_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

namespace talvora::shell::gtk {

struct GlobalShortcuts::Binding {
  std::string accelerator;
  std::function<void()> on_press;
  KeyCode keycode = 0;
  bool held = false;  // pressed and not yet released: further presses are auto-repeat
};

namespace {

// Sees the grabbed keys' releases on the root window, so that a held key counts as one press.
GdkFilterReturn release_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* bindings = static_cast<std::map<std::string, std::unique_ptr<GlobalShortcuts::Binding>>*>(data);
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type == KeyRelease) {
    for (auto& [_, binding] : *bindings) {
      if (binding->keycode == event->xkey.keycode) binding->held = false;
    }
  }
  return GDK_FILTER_CONTINUE;
}

void on_keybinder(const char*, void* data) {
  auto* binding = static_cast<GlobalShortcuts::Binding*>(data);
  if (binding->held) return;
  binding->held = true;
  binding->on_press();
}

}  // namespace

ShellResult<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::create() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    return std::unexpected("global shortcuts need an X11 display (run with GDK_BACKEND=x11)");
  }
  keybinder_set_use_cooked_accelerators(FALSE);
  keybinder_init();
  Bool supported = False;
  XkbSetDetectableAutoRepeat(gdk_x11_display_get_xdisplay(display), True, &supported);
  std::unique_ptr<GlobalShortcuts> shortcuts(new GlobalShortcuts());
  gdk_window_add_filter(gdk_get_default_root_window(), release_filter, &shortcuts->bindings_);
  return shortcuts;
}

GlobalShortcuts::~GlobalShortcuts() {
  gdk_window_remove_filter(gdk_get_default_root_window(), release_filter, &bindings_);
  for (auto& [accelerator, binding] : bindings_) {
    keybinder_unbind_all(accelerator.c_str());
  }
}

ShellResult<void> GlobalShortcuts::bind(const std::string& accelerator,
                                        std::function<void()> on_press) {
  auto binding = std::make_unique<Binding>();
  binding->accelerator = accelerator;
  binding->on_press = std::move(on_press);
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accelerator.c_str(), &keyval, &mods);
  if (keyval == 0) return std::unexpected("invalid shortcut " + accelerator);
  binding->keycode = XKeysymToKeycode(gdk_x11_display_get_xdisplay(gdk_display_get_default()),
                                      gdk_keyval_to_lower(keyval));
  if (!keybinder_bind(accelerator.c_str(), on_keybinder, binding.get())) {
    return std::unexpected("failed to register shortcut " + accelerator +
                           " (already taken by another program?)");
  }
  bindings_[accelerator] = std::move(binding);
  return {};
}

}  // namespace talvora::shell::gtk
