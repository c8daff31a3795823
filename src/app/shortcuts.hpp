// The three global shortcuts and their actions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "shell/shell_backend.hpp"

namespace talvora::shortcuts {

struct Shortcut {
  shell::GlobalShortcut key;
  std::function<void(const AppHandle&)> action;
};

// In registration order: toggle the window, toggle listening, hide the window.
const std::vector<Shortcut>& all();

// The shortcut with this id (also its command-line action, "--" + id), or null.
const Shortcut* by_id(std::string_view id);

void toggle_window(const AppHandle& app);
void toggle_listening(const AppHandle& app);
void hide_window(const AppHandle& app);

}  // namespace talvora::shortcuts
