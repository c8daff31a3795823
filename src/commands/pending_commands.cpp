// Temporary: command groups still being built answer that they are not available yet.
#include <iostream>

#include "app/deep_link.hpp"
#include "commands/command_table.hpp"

namespace talvora::commands {

namespace {
// Gives each name a handler that ignores its arguments and fails with "<name> is not available
// yet".
void not_yet(CommandTable& table, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    table.add(name,
              [name = std::string(name)](AppHandle, Json) -> boost::asio::awaitable<CommandResult> {
                co_return fail(AppError::other(name + " is not available yet"));
              });
  }
}
}  // namespace

// Weak definition: a strong register_auth_commands linked from another file replaces it, and these
// placeholder handlers then never exist.
__attribute__((weak)) void register_auth_commands(CommandTable& t) {
  // The same four names the full auth registration adds, so the page sees the same command set
  // either way.
  not_yet(t,
          {"save_auth_tokens", "get_auth_tokens", "clear_auth_tokens", "take_pending_deep_link"});
}
__attribute__((weak)) void register_permission_commands(CommandTable& t) {
  not_yet(t, {"check_screen_permission", "request_audio_permission", "open_permission_settings"});
}
// Each group below follows the same rule: used only when no strong definition of that function is
// linked.
__attribute__((weak)) void register_screen_commands(CommandTable& t) {
  not_yet(t, {"capture_screen"});
}
__attribute__((weak)) void register_transcript_commands(CommandTable& t) {
  not_yet(t, {"export_transcript"});
}
__attribute__((weak)) void register_audio_commands(CommandTable& t) {
  not_yet(t, {"set_deepgram_key", "start_mic_capture", "stop_mic_capture"});
}
__attribute__((weak)) void register_system_audio_commands(CommandTable& t) {
  not_yet(t, {"start_system_audio", "stop_system_audio"});
}

}  // namespace talvora::commands

namespace talvora::deep_link {
// Weak no-ops: launch URLs, new URLs and second-instance calls are ignored unless strong
// definitions are linked.
__attribute__((weak)) void store_launch_urls(const AppHandle&, const std::vector<std::string>&) {}
__attribute__((weak)) void handle_new_urls(const AppHandle&, const nlohmann::json&) {}
__attribute__((weak)) void handle_second_instance(const AppHandle&, const std::vector<std::string>&,
                                                  const std::string&) {}
}  // namespace talvora::deep_link
