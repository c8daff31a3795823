// What the desktop lets the application read: the screen and the microphone.
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "commands/command_table.hpp"
#include "platform/os_services.hpp"

namespace talvora::commands {
namespace {

boost::asio::awaitable<CommandResult> check_screen_permission(AppHandle, Json) {
  co_return Json(platform::can_read_screen() ? "granted" : "denied");
}

boost::asio::awaitable<CommandResult> request_audio_permission(AppHandle, Json) {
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
    co_return fail(AppError::audio("Permission check failed"));
  }
  if (!available) co_return fail(AppError::audio("Permission check failed"));
  co_return Json(*available ? "granted" : "denied");
}

boost::asio::awaitable<CommandResult> open_permission_settings(AppHandle, Json) {
  if (auto opened = platform::open_privacy_settings(); !opened) {
    co_return fail(AppError::other("Failed to open settings: " + opened.error()));
  }
  co_return Json(nullptr);
}

}  // namespace

void register_permission_commands(CommandTable& table) {
  table.add("check_screen_permission", &check_screen_permission);
  table.add("request_audio_permission", &request_audio_permission);
  table.add("open_permission_settings", &open_permission_settings);
}

}  // namespace talvora::commands
