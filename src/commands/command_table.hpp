// The application's own commands: name -> asynchronous handler. Handlers run as tasks on the
// asynchronous runtime, never on the main thread, and answer with a JSON value or an AppError.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "core/app_handle.hpp"
#include "core/blocking.hpp"

namespace talvora::commands {

using Json = nlohmann::json;
using CommandResult = Result<Json>;
using Handler = std::function<boost::asio::awaitable<CommandResult>(AppHandle app, Json args)>;

class CommandTable {
 public:
  void add(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }
  const Handler* find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : handlers_) out.push_back(name);
    return out;
  }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// A command whose work blocks (waits for the main thread, the keyring, a probe): fn(app, args)
// runs on the blocking executor.
template <class F>
Handler blocking_command(F fn) {
  return [fn](AppHandle app, Json args) -> boost::asio::awaitable<CommandResult> {
    auto work = [fn, app, args = std::move(args)]() -> CommandResult { return fn(app, args); };
    co_return co_await run_blocking(app, std::move(work));
  };
}

// One registration function per command group; register_all_commands calls each of them.
void register_app_commands(CommandTable& table);           // quit_app
void register_window_commands(CommandTable& table);        // window control
void register_auth_commands(CommandTable& table);          // credentials, pending deep link
void register_permission_commands(CommandTable& table);    // permissions
void register_screen_commands(CommandTable& table);        // capture_screen
void register_transcript_commands(CommandTable& table);    // export_transcript
void register_clipboard_commands(CommandTable& table);     // copy_to_clipboard
void register_audio_commands(CommandTable& table);         // set_deepgram_key, mic start/stop
void register_system_audio_commands(CommandTable& table);  // system audio start/stop
void register_all_commands(CommandTable& table);

}  // namespace talvora::commands
