// Keeps the main window see-through: the native step on the window and web view, the script
// step in the page, and the schedule that repeats both after start-up.
#pragma once

#include <memory>

#include "core/app_handle.hpp"
#include "shell/shell.hpp"

namespace talvora::transparency {

// The fixed script that clears the page's own backgrounds.
extern const char* const kTransparencyScript;

// Re-applies transparency to the window from any thread; never fails.
void reapply(const AppHandle& app, shell::Window& window);

// Shows the window, gives it focus and re-applies transparency; failures are ignored.
void bring_forward(const AppHandle& app, shell::Window& window);

// The start-up schedule: 20 runs every 0.5 s, then 17 runs every 3 s. Runs on its own thread.
void startup_reapply(AppHandle app, std::shared_ptr<shell::Window> window);

}  // namespace talvora::transparency
