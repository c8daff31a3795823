/*
 * Registers quit_app and fills the command table by calling every group's registration function.
 */
#include "commands/command_table.hpp"

namespace talvora::commands {

void register_app_commands(CommandTable& table) {
  table.add("quit_app", [](AppHandle app, Json) -> boost::asio::awaitable<CommandResult> {
    // Asks the shell to exit with status 0; the null answer is still returned after that request.
    app.shell->exit(0);
    co_return Json(nullptr);
  });
}

// A name added by two groups keeps the later handler, since add overwrites.
void register_all_commands(CommandTable& table) {
  register_app_commands(table);
  register_window_commands(table);
  register_auth_commands(table);
  register_permission_commands(table);
  register_screen_commands(table);
  register_transcript_commands(table);
  register_clipboard_commands(table);
  register_audio_commands(table);
  register_system_audio_commands(table);
}

}  // namespace talvora::commands
