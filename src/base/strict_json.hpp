// Reading JSON from outside the process strictly: the JSON library keeps the last of two equal
// member names silently, so a member present twice in one object is an error here.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvora {

// The document, or a description: "duplicate field `name`" or the parser's own message.
std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text);

}  // namespace talvora
