/*
 * The command table that main searches by name. Each entry pairs a name, its usage line and a
 * summary with the function that receives the arguments after the name.
 */
#include "main/commands.hpp"

#include <array>

#include "admin/user_command.hpp"

namespace talvora::server::cli {

std::span<const Command> commands() {
  // Static storage, so the span returned below stays valid for the whole program.
  static constexpr std::array table = {
      Command{"serve", "serve [--config FILE]", "run the service until SIGINT or SIGTERM", serve},
      Command{"user", "user add|list|credits|disable|budget ... [--config FILE]",
              "manage accounts: add <email> [--name NAME] [--credits N] (the password from "
              "standard input), list, credits <email> <n>, disable <email>, budget <email> "
              "<tokens|none>",
              admin::run_user_command},
  };
  return table;
}

}  // namespace talvora::server::cli
