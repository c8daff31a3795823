/*
 * Reads required string and number fields of a command's JSON arguments, reporting a missing key
 * or a wrong type as an AppError that names the command and the key.
 */
#include <string>

#include "commands/command_table.hpp"

namespace talvora::commands {

namespace {
AppError bad_arg(std::string_view command, std::string_view key, std::string_view problem) {
  // For example: invalid args `text` for command `copy_to_clipboard`: expected a string.
  return AppError::other("invalid args `" + std::string(key) + "` for command `" +
                         std::string(command) + "`: " + std::string(problem));
}
}  // namespace

Result<std::string> string_arg(const Json& args, std::string_view command, std::string_view key) {
  // Arguments that are not a JSON object find nothing, so they report a missing key.
  auto it = args.find(key);
  if (it == args.end()) return fail(bad_arg(command, key, "missing required key"));
  if (!it->is_string()) return fail(bad_arg(command, key, "expected a string"));
  return it->get<std::string>();
}

Result<double> number_arg(const Json& args, std::string_view command, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return fail(bad_arg(command, key, "missing required key"));
  if (!it->is_number()) return fail(bad_arg(command, key, "expected a number"));
  return it->get<double>();
}

}  // namespace talvora::commands
