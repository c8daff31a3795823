#include "main/commands.hpp"

#include <array>

namespace talvora::server::cli {

std::span<const Command> commands() {
  // Account commands (user add|list|credits|disable) join this table with the storage.
  static constexpr std::array table = {
      Command{"serve", "serve [--config FILE]", "run the service until SIGINT or SIGTERM", serve},
  };
  return table;
}

}  // namespace talvora::server::cli
