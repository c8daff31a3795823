// Readers of invocation arguments, shared by the application's commands and the shell's
// facilities. A missing or mistyped argument is refused with a plain text that names the key and
// the command (commands pass it on as AppError::other); nothing here ever throws on what the page
// sends.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvora {

// A value read, or the text that refuses it.
template <class T>
using ArgResult = std::expected<T, std::string>;

ArgResult<std::string> string_arg(const nlohmann::json& args, std::string_view command,
                                  std::string_view key);
ArgResult<double> number_arg(const nlohmann::json& args, std::string_view command,
                             std::string_view key);
// A whole number within [min, max]; `fallback` answers for a missing key when given.
ArgResult<std::int64_t> integer_arg(const nlohmann::json& args, std::string_view command,
                                    std::string_view key, std::int64_t min, std::int64_t max,
                                    std::optional<std::int64_t> fallback = std::nullopt);

// JSON text of outside data: invalid UTF-8 becomes U+FFFD instead of an exception.
inline std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace talvora
