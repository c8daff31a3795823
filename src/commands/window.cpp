// Window control: show, hide, toggle, fade and size the window "main".
#include <algorithm>
#include <charconv>

#include "app/transparency.hpp"
#include "commands/command_table.hpp"

namespace talvora::commands {

namespace {

using boost::asio::awaitable;

Result<std::shared_ptr<shell::Window>> main_window(const AppHandle& app) {
  auto window = app.shell->window("main");
  if (!window) return fail(AppError::window("Main window not found"));
  return window;
}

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
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

awaitable<CommandResult> show_window(AppHandle app, Json) {
  auto window = main_window(app);
  if (!window) co_return fail(window.error());
  if (auto r = window_op((*window)->show()); !r) co_return fail(r.error());
  if (auto r = window_op((*window)->set_focus()); !r) co_return fail(r.error());
  transparency::reapply(app, **window);
  co_return Json(nullptr);
}

awaitable<CommandResult> hide_window(AppHandle app, Json) {
  auto window = main_window(app);
  if (!window) co_return fail(window.error());
  if (auto r = window_op((*window)->hide()); !r) co_return fail(r.error());
  co_return Json(nullptr);
}

awaitable<CommandResult> toggle_visibility(AppHandle app, Json) {
  auto window = main_window(app);
  if (!window) co_return fail(window.error());
  auto visible = window_op((*window)->is_visible());
  if (!visible) co_return fail(visible.error());
  if (*visible) {
    if (auto r = window_op((*window)->hide()); !r) co_return fail(r.error());
    co_return Json(false);
  }
  if (auto r = window_op((*window)->show()); !r) co_return fail(r.error());
  transparency::reapply(app, **window);
  co_return Json(true);
}

awaitable<CommandResult> set_opacity(AppHandle app, Json args) {
  auto opacity = number_arg(args, "set_opacity", "opacity");
  if (!opacity) co_return fail(opacity.error());
  auto window = main_window(app);
  if (!window) co_return fail(window.error());
  const double value = std::clamp(*opacity, 0.0, 1.0);
  const std::string script =
      "document.documentElement.style.opacity = '" + shortest_decimal(value) + "'";
  if (auto r = (*window)->eval(script); !r) {
    co_return fail(AppError::window("Failed to set opacity: " + r.error()));
  }
  co_return Json(nullptr);
}

template <auto Op>
awaitable<CommandResult> set_size_command(AppHandle app, Json args, std::string_view name) {
  auto width = number_arg(args, name, "width");
  if (!width) co_return fail(width.error());
  auto height = number_arg(args, name, "height");
  if (!height) co_return fail(height.error());
  auto window = main_window(app);
  if (!window) co_return fail(window.error());
  if (auto r = window_op(((**window).*Op)({*width, *height})); !r) co_return fail(r.error());
  co_return Json(nullptr);
}

}  // namespace

void register_window_commands(CommandTable& table) {
  table.add("show_window", show_window);
  table.add("hide_window", hide_window);
  table.add("toggle_visibility", toggle_visibility);
  table.add("set_opacity", set_opacity);
  table.add("set_window_size", [](AppHandle app, Json args) {
    return set_size_command<&shell::Window::set_size>(app, std::move(args), "set_window_size");
  });
  table.add("set_min_size", [](AppHandle app, Json args) {
    return set_size_command<&shell::Window::set_min_size>(app, std::move(args), "set_min_size");
  });
}

}  // namespace talvora::commands
