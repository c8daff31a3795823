// What the desktop lets the application read: the screen and the microphone.
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "commands/command_table.hpp"
#include "core/blocking.hpp"
#include "platform/os_services.hpp"

namespace talvora::commands {
namespace {

boost::asio::awaitable<CommandResult> check_screen_permission(AppHandle app, Json) {
  const bool readable = co_await run_blocking(app, &platform::can_read_screen);
  co_return Json(readable ? "granted" : "denied");
}

CommandResult probe_audio_input() {
  // The probe runs on a thread of its own and is joined; its answer stays empty when it ends
  // abnormally.
  std::optional<bool> available;
  try {
    std::thread probe([&available] {
      try {
        available = platform::default_audio_input_available();
      } catch (...) {
      }
    });
    probe.join();
  } catch (const std::system_error&) {
    return fail(AppError::audio("Permission check failed"));
  }
  if (!available) return fail(AppError::audio("Permission check failed"));
  return Json(*available ? "granted" : "denied");
}

boost::asio::awaitable<CommandResult> request_audio_permission(AppHandle app, Json) {
  co_return co_await run_blocking(app, probe_audio_input);
}

boost::asio::awaitable<CommandResult> open_permission_settings(AppHandle app, Json) {
  auto opened = co_await run_blocking(app, &platform::open_privacy_settings);
  if (!opened) co_return fail(AppError::other("Failed to open settings: " + opened.error()));
  co_return Json(nullptr);
}

}  // namespace

void register_permission_commands(CommandTable& table) {
  table.add("check_screen_permission", &check_screen_permission);
  table.add("request_audio_permission", &request_audio_permission);
  table.add("open_permission_settings", &open_permission_settings);
}

}  // namespace talvora::commands
