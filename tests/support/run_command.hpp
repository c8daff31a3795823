// Runs one registered command to completion on a private runtime, for tests of single commands.
#pragma once

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/command_table.hpp"
#include "core/app_handle.hpp"

namespace talvora::test {

// Looks `name` up in the table and runs its coroutine handler to completion on an io_context of
// its own; an unknown name yields a failed result instead of an exception.
inline commands::CommandResult run_command(const commands::CommandTable& table,
                                           std::string_view name, AppHandle app,
                                           commands::Json args = commands::Json::object()) {
  const commands::Handler* handler = table.find(name);
  if (handler == nullptr) return fail(AppError::other("no such command"));
  boost::asio::io_context io;
  // Pointing the handle's executor at this private context keeps anything the command posts on it
  // inside io.run() below.
  app.executor = io.get_executor();
  std::optional<commands::CommandResult> result;
  auto task = (*handler)(app, std::move(args));
  boost::asio::co_spawn(io, std::move(task),
                        [&result](std::exception_ptr error, commands::CommandResult value) {
                          // An exception from the coroutine is rethrown here and leaves io.run(),
                          // so it reaches the test as it was thrown.
                          if (error) std::rethrow_exception(error);
                          result = std::move(value);
                        });
  io.run();
  return std::move(*result);
}

}  // namespace talvora::test
