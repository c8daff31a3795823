// `talvora-server user …`: the administrator's account commands, on the database the
// configuration names (loaded as `serve` loads it: --config FILE, then TALVORA_SERVER_*):
//   user add <email> [--name NAME] [--credits N]   the password from standard input: typed
//                                                  without echo on a terminal, else one line
//   user list
//   user credits <email> <n>                       sets the balance, recorded in the ledger
//   user disable <email>                           also revokes its refresh tokens
//   user budget <email> <tokens|none>              the account's budget of model tokens (input
//                                                  and output together; none: no limit)
// Exit codes: 0 done, 1 failed, 2 usage or configuration error.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace talvora::server::admin {

struct Console {
  std::ostream& out;
  std::ostream& err;
  // The new account's password, or nullopt when none could be read.
  std::function<std::optional<std::string>()> read_password;
};

// `args` are the words after "user". This process's environment, standard streams and terminal:
// fits the executable's command table as it is.
int run_user_command(std::span<const std::string_view> args);
int run_user_command(std::span<const std::string_view> args, const config::Environment& env,
                     Console& console);

// One line of standard input, read without echo (prompting on standard error) when it is a
// terminal.
std::optional<std::string> read_password_from_stdin();

}  // namespace talvora::server::admin
