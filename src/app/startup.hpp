// Program start-up: the launch's arguments, managed state, facilities, command dispatcher, the
// start-up hook and the event loop.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace talvora {

// What one launch asks for, read from its arguments.
struct Launch {
  bool version = false;     // --version: print the version and exit
  bool help = false;        // --help: print the usage and exit
  bool automation = false;  // --automation: driven by a WebDriver
  // --toggle-window, --toggle-listening, --hide: the ids of the global shortcuts whose actions
  // the running instance carries out, in the order given.
  std::vector<std::string> actions;
  // What the shell gets: the program path and every other argument, in order (URLs of the
  // application's scheme among them).
  std::vector<std::string> shell_args;
};

// Reads a launch's arguments (program path first). An unknown option, or an action given with
// anything but other actions, is an error whose text names it.
std::expected<Launch, std::string> read_launch(const std::vector<std::string>& args);

// The text --help prints.
std::string usage();

// Runs the application; returns the process exit status when the event loop has ended.
int run(int argc, char** argv);

}  // namespace talvora
