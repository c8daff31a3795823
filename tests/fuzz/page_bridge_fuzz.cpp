// A raw message from the bridge's isolated world, down through the page bridge to the
// dispatcher with the real command table and to the facilities of a recording shell. Every
// message must be answered exactly once, with JSON text.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "app/app_config.hpp"
#include "app/dispatcher.hpp"
#include "commands/command_table.hpp"
#include "fuzz_shell.hpp"

namespace {

using namespace talvora;

struct World {
  World() {
    fuzz::silence_stdout();
    // Nothing outside the process is reached: no session bus (the keyring fails at once), no
    // capture library, no desktop to open settings in.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    unsetenv("XDG_CURRENT_DESKTOP");
    setenv("XDG_RUNTIME_DIR", "/nonexistent-talvora-fuzz", 1);
    setenv("TALVORA_DEV_LIBRARY_DIR", "/nonexistent-talvora-fuzz", 1);
    setenv("HOME", "/nonexistent-talvora-fuzz", 1);
    setenv("PATH", "/nonexistent-talvora-fuzz", 1);
    setenv("TALVORA_DEV_DEEPGRAM_HOST", "127.0.0.1:1", 1);  // refused at once
    // With no download folder, exports go to the working folder: a temporary one of our own.
    if (::mkdtemp(work_dir.data()) == nullptr || ::chdir(work_dir.c_str()) != 0) std::abort();
    commands::CommandTable table;
    commands::register_all_commands(table);
    dispatcher = std::make_unique<Dispatcher>(std::move(table), io.get_executor());
    dispatcher->attach(AppHandle{&shell, &state, io.get_executor(), {}});
    auto built = build_app_config();
    if (!built) std::abort();
    config = std::move(*built);
    bridge = std::make_unique<shell::PageBridge>(config, *dispatcher, shell);
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
  }
  std::string work_dir = (std::filesystem::temp_directory_path() / "talvora-fuzz-XXXXXX").string();
  boost::asio::io_context io;
  fuzz::FuzzShell shell;
  AppState state;
  shell::ShellConfig config;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<shell::PageBridge> bridge;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  int answers = 0;
  world.bridge->handle(std::string_view(reinterpret_cast<const char*>(data), size),
                       [&answers](bool, std::string json) {
                         ++answers;
                         if (!nlohmann::json::accept(json)) std::abort();
                       });
  world.io.restart();
  world.io.run();
  if (answers != 1) std::abort();
  return 0;
}
