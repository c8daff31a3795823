// The screenshot command, over the capture library.
#include <string>

#include "capture/native_bridge.hpp"
#include "commands/command_table.hpp"
#include "core/blocking.hpp"

namespace talvora::commands {
namespace {

boost::asio::awaitable<CommandResult> capture_screen(AppHandle app, Json) {
  // The capture library is resolved before any blocking work; its error is returned unchanged.
  auto library = capture::resolve_helper_dylib(app);
  if (!library) co_return fail(library.error());
  // The path is copied into the lambda so the work on the blocking executor owns it.
  auto capture = [path = *library] { return capture::capture_screen_native(path); };
  auto image = co_await run_blocking(app, std::move(capture));
  if (!image) {
    co_return fail(AppError::screen_capture("screen capture failed: " + image.error().display()));
  }
  // A capture that succeeds with no data is still reported as a failure.
  if (image->empty())
    co_return fail(AppError::screen_capture("screen capture returned empty data"));
  co_return Json(std::move(*image));
}

}  // namespace

void register_screen_commands(CommandTable& table) { table.add("capture_screen", &capture_screen); }

}  // namespace talvora::commands
