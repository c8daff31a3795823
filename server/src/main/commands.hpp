// The executable's commands: a name, a line of help and the function that runs it with the
// arguments after the name. Exit codes: 0 done, 1 failed while running, 2 a usage or
// configuration error.
#pragma once

#include <span>
#include <string_view>

namespace talvora::server::cli {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

struct Command {
  std::string_view name;
  std::string_view usage;  // "serve [--config FILE]"
  std::string_view summary;
  int (*run)(std::span<const std::string_view> args);
};

std::span<const Command> commands();

int serve(std::span<const std::string_view> args);

}  // namespace talvora::server::cli
