/*
 * Sends the executable's first argument to the matching entry of the command table, or prints
 * help. No arguments or an unknown name exit with the usage code, and a help request exits with 0.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "main/commands.hpp"

namespace cli = talvora::server::cli;

namespace {

std::string help_text() {
  std::string text = "usage: talvora-server <command> [options]\n\ncommands:\n";
  for (const cli::Command& command : cli::commands()) {
    std::string usage(command.usage);
    // Pads each usage to at least 34 characters so the summaries line up, and always leaves two
    // spaces after a longer one: a 40-character usage becomes 42.
    usage.resize(std::max<std::size_t>(usage.size() + 2, 34), ' ');
    text += "  " + usage + std::string(command.summary) + "\n";
  }
  text +=
      "\nEvery configuration key can be set by the environment variable TALVORA_SERVER_<KEY>;\n"
      "a secret key may be given as <key>_file, a file holding the value.\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    talvora::logs::err(help_text());
    return cli::exit_usage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    talvora::logs::out(help_text());
    return cli::exit_ok;
  }
  for (const cli::Command& command : cli::commands()) {
    if (command.name == args[0]) {
      // The command sees only the arguments after its own name.
      return command.run(std::span<const std::string_view>(args).subspan(1));
    }
  }
  talvora::logs::err(
      {"talvora-server: unknown command `", args[0], "` (talvora-server --help lists them)"});
  return cli::exit_usage;
}
