// copy_to_clipboard: text on the desktop's clipboard without the web view's user-gesture rule, for
// the session's questions and answers when a session ends by itself.
#include <cstddef>
#include <string>

#include "base/invoke_args.hpp"
#include "commands/command_table.hpp"

namespace talvora::commands {

namespace {

constexpr std::size_t kMaxClipboardBytes = std::size_t{16} << 20;

CommandResult copy_to_clipboard(const AppHandle& app, const Json& args) {
  auto text = talvora::string_arg(args, "copy_to_clipboard", "text");
  if (!text) return fail(AppError::other(text.error()));
  if (text->size() > kMaxClipboardBytes) {
    return fail(AppError::other("text too long for the clipboard: " + std::to_string(text->size()) +
                                " bytes, at most " + std::to_string(kMaxClipboardBytes) +
                                " (16 MiB)"));
  }
  if (auto copied = app.shell->set_clipboard_text(*text); !copied) {
    return fail(AppError::other("Failed to copy to the clipboard: " + copied.error()));
  }
  return Json(nullptr);
}

}  // namespace

void register_clipboard_commands(CommandTable& table) {
  // Waits for the main thread.
  table.add("copy_to_clipboard", blocking_command(copy_to_clipboard));
}

}  // namespace talvora::commands
