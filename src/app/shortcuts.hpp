// The three global shortcuts and their actions.
#pragma once

#include <functional>
#include <string>

#include "core/app_handle.hpp"
#include "shell/shell_backend.hpp"

namespace talvora::shortcuts {

struct Shortcut {
  shell::GlobalShortcut key;
  std::function<void(const AppHandle&)> action;
};

// In registration order: toggle the window, toggle listening, hide the window.
const std::vector<Shortcut>& all();

void toggle_window(const AppHandle& app);
void toggle_listening(const AppHandle& app);
void hide_window(const AppHandle& app);

}  // namespace talvora::shortcuts
