/*
 * Reads typed values out of a JSON argument object. Each reader checks the object first, then the
 * key, then the type, so the first failure found is the one reported. integer_arg adds a range
 * check and an optional fallback for a missing key.
 */
#include "base/invoke_args.hpp"

#include <cmath>
#include <string>

namespace talvora {

namespace {
// Builds the refusal text: key "count", command "seek" and problem "expected a string" give:
// invalid args `count` for command `seek`: expected a string.
std::unexpected<std::string> bad_arg(std::string_view command, std::string_view key,
                                     std::string_view problem) {
  return std::unexpected("invalid args `" + std::string(key) + "` for command `" +
                         std::string(command) + "`: " + std::string(problem));
}
}  // namespace

ArgResult<std::string> string_arg(const nlohmann::json& args, std::string_view command,
                                  std::string_view key) {
  if (!args.is_object()) return bad_arg(command, key, "arguments are not an object");
  auto it = args.find(key);
  if (it == args.end()) return bad_arg(command, key, "missing required key");
  if (!it->is_string()) return bad_arg(command, key, "expected a string");
  return it->get<std::string>();
}

ArgResult<double> number_arg(const nlohmann::json& args, std::string_view command,
                             std::string_view key) {
  if (!args.is_object()) return bad_arg(command, key, "arguments are not an object");
  auto it = args.find(key);
  if (it == args.end()) return bad_arg(command, key, "missing required key");
  if (!it->is_number()) return bad_arg(command, key, "expected a number");
  return it->get<double>();
}

ArgResult<std::int64_t> integer_arg(const nlohmann::json& args, std::string_view command,
                                    std::string_view key, std::int64_t min, std::int64_t max,
                                    std::optional<std::int64_t> fallback) {
  if (!args.is_object()) return bad_arg(command, key, "arguments are not an object");
  auto it = args.find(key);
  if (it == args.end()) {
    // The fallback is returned as it is, without the min/max check.
    if (fallback) return *fallback;
    return bad_arg(command, key, "missing required key");
  }
  // Built once, because every later refusal, for the wrong type or for out of range, uses the same
  // text.
  const std::string range =
      "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  if (it->is_number_integer()) {
    // Unsigned values above the signed range read as out of range, never wrapped.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(max)) {
      return bad_arg(command, key, range);
    }
    // Only signed values and unsigned ones no larger than max get here, so get<int64_t> reads them
    // exactly.
    const auto value = it->get<std::int64_t>();
    if (value < min || value > max) return bad_arg(command, key, range);
    return value;
  }
  // A float such as 3.0 is accepted when it is whole and in range. Values like 3.5, NaN and the
  // infinities fail these checks and fall through.
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // Beyond 2^62 a double cannot hold a range end exactly: such values are refused.
    constexpr double kExact = 4.6e18;
    if (std::trunc(value) == value && std::abs(value) < kExact &&
        value >= static_cast<double>(min) && value <= static_cast<double>(max)) {
      return static_cast<std::int64_t>(value);
    }
  }
  // Strings, booleans, null, arrays, objects and refused floats all end here with the range text.
  return bad_arg(command, key, range);
}

}  // namespace talvora
