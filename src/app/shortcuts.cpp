/*
 * Defines the three global shortcuts, each with an id, description and accelerator plus an action,
 * in one static list that by_id searches linearly. The actions act on the "main" window or emit an
 * event to the page.
 */
#include "app/shortcuts.hpp"

#include <algorithm>

#include "core/transparency.hpp"

namespace talvora::shortcuts {

void toggle_window(const AppHandle& app) {
  auto window = app.shell->window("main");
  if (!window) return;
  auto visible = window->is_visible();
  // If the visibility query fails, the window counts as hidden and is shown.
  if (visible && *visible) {
    (void)window->hide();
    return;
  }
  (void)window->show();
  (void)window->set_focus();
  // Transparency is reapplied after showing, as it is after other window changes that can lose it.
  transparency::reapply(app, *window);
}

void toggle_listening(const AppHandle& app) { (void)app.emit("toggle-listening", nullptr); }

void hide_window(const AppHandle& app) {
  if (auto window = app.shell->window("main")) (void)window->hide();
}

const std::vector<Shortcut>& all() {
  // The list is built on the first call; its order is the registration order.
  static const std::vector<Shortcut> shortcuts = {
      {{"toggle-window", "Show or hide the Talvora window", "<Ctrl><Shift>G"}, toggle_window},
      {{"toggle-listening", "Start or stop listening", "<Ctrl><Shift>L"}, toggle_listening},
      {{"hide", "Hide the Talvora window", "<Ctrl><Shift>H"}, hide_window},
  };
  return shortcuts;
}

const Shortcut* by_id(std::string_view id) {
  const auto& shortcuts = all();
  const auto found = std::find_if(shortcuts.begin(), shortcuts.end(),
                                  [id](const Shortcut& s) { return s.key.id == id; });
  return found != shortcuts.end() ? &*found : nullptr;
}

}  // namespace talvora::shortcuts
