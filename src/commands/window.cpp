// Window control: show, hide, toggle, fade and size the window "main".
#include <algorithm>
#include <charconv>

#include "base/invoke_args.hpp"
#include "commands/command_table.hpp"
#include "core/transparency.hpp"

namespace talvora::commands {

namespace {

// Looks the window up by its label each time, so a closed window shows up here as a window error.
Result<std::shared_ptr<shell::Window>> main_window(const AppHandle& app) {
  auto window = app.shell->window("main");
  if (!window) return fail(AppError::window("Main window not found"));
  return window;
}

// Turns a shell failure into a window error; the void case answers an empty success, any other
// case the unwrapped value.
template <class T>
Result<T> window_op(shell::ShellResult<T> r) {
  if (!r) return fail(AppError::window(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *r;
  }
}

// The shortest decimal text that reads back as the same number: 1 -> "1", 0.5 -> "0.5".
std::string shortest_decimal(double value) {
  // std::to_chars with no precision writes the shortest text that reads back to the same double;
  // 64 chars is more than any double needs.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

// Show comes before focus; if focusing fails the window stays shown but the command still fails.
// Transparency is re-applied only once both succeed.
CommandResult show_window(const AppHandle& app, const Json&) {
  auto window = main_window(app);
  if (!window) return fail(window.error());
  if (auto r = window_op((*window)->show()); !r) return fail(r.error());
  if (auto r = window_op((*window)->set_focus()); !r) return fail(r.error());
  transparency::reapply(app, **window);
  return Json(nullptr);
}

CommandResult hide_window(const AppHandle& app, const Json&) {
  auto window = main_window(app);
  if (!window) return fail(window.error());
  if (auto r = window_op((*window)->hide()); !r) return fail(r.error());
  return Json(nullptr);
}

// Answers the visibility after the toggle: false when it was visible and is now hidden, true when
// it was hidden and is now shown.
CommandResult toggle_visibility(const AppHandle& app, const Json&) {
  auto window = main_window(app);
  if (!window) return fail(window.error());
  auto visible = window_op((*window)->is_visible());
  if (!visible) return fail(visible.error());
  if (*visible) {
    if (auto r = window_op((*window)->hide()); !r) return fail(r.error());
    return Json(false);
  }
  if (auto r = window_op((*window)->show()); !r) return fail(r.error());
  transparency::reapply(app, **window);
  return Json(true);
}

CommandResult set_opacity(const AppHandle& app, const Json& args) {
  // The argument is checked before the window lookup, so a bad argument is reported even when no
  // window exists.
  auto opacity = talvora::number_arg(args, "set_opacity", "opacity");
  if (!opacity) return fail(AppError::other(opacity.error()));
  auto window = main_window(app);
  if (!window) return fail(window.error());
  // Values outside the range are clamped, not rejected: 1.7 becomes 1 and writes '1', -0.2 becomes
  // 0 and writes '0'.
  const double value = std::clamp(*opacity, 0.0, 1.0);
  const std::string script =
      "document.documentElement.style.opacity = '" + shortest_decimal(value) + "'";
  if (auto r = (*window)->eval(script); !r) {
    return fail(AppError::window("Failed to set opacity: " + r.error()));
  }
  return Json(nullptr);
}

// Op is a member pointer to a window method taking the size as a braced pair; both numbers must be
// present or the command fails before any window lookup.
template <auto Op>
CommandResult set_size_command(const AppHandle& app, const Json& args, std::string_view name) {
  auto width = talvora::number_arg(args, name, "width");
  if (!width) return fail(AppError::other(width.error()));
  auto height = talvora::number_arg(args, name, "height");
  if (!height) return fail(AppError::other(height.error()));
  auto window = main_window(app);
  if (!window) return fail(window.error());
  if (auto r = window_op(((**window).*Op)({*width, *height})); !r) return fail(r.error());
  return Json(nullptr);
}

}  // namespace

void register_window_commands(CommandTable& table) {
  // Every window operation waits for the main thread.
  table.add("show_window", blocking_command(show_window));
  table.add("hide_window", blocking_command(hide_window));
  table.add("toggle_visibility", blocking_command(toggle_visibility));
  table.add("set_opacity", blocking_command(set_opacity));
  // Each lambda passes its own command name, so argument errors name the command that failed.
  table.add("set_window_size", blocking_command([](const AppHandle& app, const Json& args) {
              return set_size_command<&shell::Window::set_size>(app, args, "set_window_size");
            }));
  table.add("set_min_size", blocking_command([](const AppHandle& app, const Json& args) {
              return set_size_command<&shell::Window::set_min_size>(app, args, "set_min_size");
            }));
}

}  // namespace talvora::commands
