// Minimal versions of two core helpers, used only while this test library is built apart from
// the full core: the argument reader and the window's bring-forward step.
#include <string>

#include "app/transparency.hpp"
#include "commands/command_table.hpp"

namespace talvora {

namespace commands {
Result<std::string> string_arg(const Json& args, std::string_view command, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    return fail(AppError::other(std::string("invalid args `") + std::string(key) +
                                "` for command `" + std::string(command) + "`"));
  }
  return it->get<std::string>();
}
}  // namespace commands

namespace transparency {
void bring_forward(const AppHandle&, shell::Window& window) {
  (void)window.show();
  (void)window.set_focus();
}
}  // namespace transparency

}  // namespace talvora
