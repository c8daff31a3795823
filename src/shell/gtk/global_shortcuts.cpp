/*
 * Registers system-wide shortcuts in whichever way the desktop session allows. On Wayland each
 * binding goes to PortalShortcuts, and the portal's answer settles the route. On X11 each
 * accelerator is parsed and its key grabbed on the root window under every Caps Lock and Num Lock
 * combination. A GDK filter on the root window matches key events against bindings_, uses each
 * binding's HeldKey to drop auto-repeat, and runs the callback. The filter keeps a raw pointer to
 * bindings_, so the destructor removes the filter before ungrabbing and before the vector is
 * destroyed.
 */
#include "shell/gtk/global_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "base/log.hpp"
#include "platform/desktop_session.hpp"
#include "shell/c_entry.hpp"
#include "shell/gtk/portal_shortcuts.hpp"

namespace talvora::shell::gtk {

namespace {

// Lock keys that must not keep a shortcut from matching: Caps Lock and Num Lock.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
::Window x_root() { return GDK_WINDOW_XID(gdk_get_default_root_window()); }

// Only Control, Shift, Alt (Mod1) and Super/Mod4 are carried over, and every other GDK modifier is
// dropped; for example "<Control><Shift>k" gives ControlMask | ShiftMask.
unsigned x_modifiers(GdkModifierType mods) {
  unsigned out = 0;
  if (mods & GDK_CONTROL_MASK) out |= ControlMask;
  if (mods & GDK_SHIFT_MASK) out |= ShiftMask;
  if (mods & GDK_MOD1_MASK) out |= Mod1Mask;
  if (mods & (GDK_SUPER_MASK | GDK_MOD4_MASK)) out |= Mod4Mask;
  return out;
}

// A release on a bound keycode updates every binding with that keycode whatever the modifiers, so
// letting go of Control before the key still ends the hold. A press must match the binding's
// modifiers exactly once the lock bits are stripped.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* bindings = static_cast<std::vector<std::unique_ptr<GlobalShortcuts::Binding>>*>(data);
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  for (auto& binding : *bindings) {
    if (binding->keycode != event->xkey.keycode) continue;
    if (event->type == KeyRelease) {
      binding->key.release(event->xkey.time);
      continue;
    }
    // Example: Control with Caps Lock on arrives as ControlMask | LockMask and reduces to
    // ControlMask, so it matches a "<Control>" binding.
    const unsigned state = event->xkey.state & ~(LockMask | Mod2Mask);
    if (state != binding->modifiers) continue;
    if (binding->key.press(event->xkey.time)) {
      guarded("a global shortcut", [&] { binding->on_press(); });
    }
    // A matching press is swallowed even when HeldKey reports a repeat, so repeats never reach
    // GTK; any later binding with the same key and modifiers is not consulted.
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

GlobalShortcuts::GlobalShortcuts() = default;

// On Wayland no X display is needed, and the route is settled later by the callback when the
// portal answers, not here.
ShellResult<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::create() {
  const platform::DesktopSession session = platform::detect_desktop_session();
  if (session.display == platform::DisplaySession::Wayland) {
    auto shortcuts = std::make_unique<GlobalShortcuts>();
    shortcuts->portal_ = PortalShortcuts::start(session.evidence, [](bool bound) {
      platform::settle_shortcut_route(bound ? platform::ShortcutRoute::Portal
                                            : platform::ShortcutRoute::DesktopSettings);
    });
    return shortcuts;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    return std::unexpected("global shortcuts need an X11 display (run with GDK_BACKEND=x11)");
  }
  // With detectable auto-repeat a held key sends only presses. The `supported` result is not
  // checked, because HeldKey also recognises the release-and-press pairs sent when the server does
  // not support it.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(x_display(), True, &supported);
  auto shortcuts = std::make_unique<GlobalShortcuts>();
  // The filter's data is the address of bindings_ inside the heap object, which stays put for as
  // long as the unique_ptr owns it.
  gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, &shortcuts->bindings_);
  logs::out({"[shortcuts] X11 session (", session.evidence, "): key grabs on the root window"});
  platform::settle_shortcut_route(platform::ShortcutRoute::KeyGrabs);
  return shortcuts;
}

// Each binding was grabbed under all four lock combinations, so all four are released here.
GlobalShortcuts::~GlobalShortcuts() {
  if (portal_) return;  // no grabs, no filter
  gdk_window_remove_filter(gdk_get_default_root_window(), on_root_event, &bindings_);
  for (const auto& binding : bindings_) {
    for (unsigned ignored : kIgnored) {
      XUngrabKey(x_display(), static_cast<int>(binding->keycode), binding->modifiers | ignored,
                 x_root());
    }
  }
}

// On Wayland the portal takes the shortcut, and X grabs are used only when no portal was started.
ShellResult<void> GlobalShortcuts::bind(const GlobalShortcut& shortcut,
                                        std::function<void()> on_press) {
  if (portal_) return portal_->add(shortcut, std::move(on_press));
  return grab(shortcut, std::move(on_press));
}

ShellResult<void> GlobalShortcuts::grab(const GlobalShortcut& shortcut,
                                        std::function<void()> on_press) {
  const std::string& accelerator = shortcut.accelerator;
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accelerator.c_str(), &keyval, &mods);
  if (keyval == 0) return std::unexpected("invalid shortcut " + accelerator);
  auto binding = std::make_unique<Binding>();
  binding->accelerator = accelerator;
  binding->on_press = std::move(on_press);
  // The keysym is lowered before the keycode lookup so that, for example, a parsed "A" finds the
  // same physical key as "a"; Shift is carried by the modifiers instead.
  binding->keycode = XKeysymToKeycode(x_display(), gdk_keyval_to_lower(keyval));
  binding->modifiers = x_modifiers(mods);
  if (binding->keycode == 0) return std::unexpected("no key for shortcut " + accelerator);

  GdkDisplay* display = gdk_display_get_default();
  // XGrabKey reports BadAccess asynchronously when another client already holds the grab; the trap
  // catches it, and the pop syncs with the server and returns the error code.
  gdk_x11_display_error_trap_push(display);
  for (unsigned ignored : kIgnored) {
    XGrabKey(x_display(), static_cast<int>(binding->keycode), binding->modifiers | ignored,
             x_root(), False, GrabModeAsync, GrabModeAsync);
  }
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    return std::unexpected("failed to register shortcut " + accelerator +
                           " (already taken by another program)");
  }
  // A binding is stored only after its grabs succeeded, so the filter sees only keys this process
  // holds.
  bindings_.push_back(std::move(binding));
  return {};
}

}  // namespace talvora::shell::gtk
