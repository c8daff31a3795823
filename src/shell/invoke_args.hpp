// Readers of invocation arguments, shared by the application's commands and the shell's
// facilities. A missing or mistyped argument is refused with a plain text that names the key and
// the command (commands pass it on as AppError::other); nothing here ever throws on what the page
// sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace talvora::shell {

ShellResult<std::string> string_arg(const nlohmann::json& args, std::string_view command,
                                    std::string_view key);
ShellResult<double> number_arg(const nlohmann::json& args, std::string_view command,
                               std::string_view key);
// A whole number within [min, max]; `fallback` answers for a missing key when given.
ShellResult<std::int64_t> integer_arg(const nlohmann::json& args, std::string_view command,
                                      std::string_view key, std::int64_t min, std::int64_t max,
                                      std::optional<std::int64_t> fallback = std::nullopt);

// JSON text of outside data: invalid UTF-8 becomes U+FFFD instead of an exception.
inline std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace talvora::shell
