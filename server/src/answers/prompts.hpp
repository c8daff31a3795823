// The messages sent to a language model, built from the prompt files of server/prompts (compiled
// into the program). A prompt file is the system message, then a line "=== user ===", then the
// user message's template: `{{name}}` is a value, `{{#name}}…{{/name}}` is kept only when the value
// is not blank. Values are inserted as they are, never read as template text.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "answers/provider.hpp"

namespace talvora::server::answers::prompts {

struct Embedded {
  std::string_view name;  // the file name without ".md": "answer.v1"
  std::string_view text;
};

// Every prompt file, by name (generated at build time).
std::span<const Embedded> embedded();

// The prompts in use.
inline constexpr std::string_view answer_prompt = "answer.v1";
inline constexpr std::string_view detect_prompt = "detect.v1";
inline constexpr std::string_view screen_prompt = "screen.v1";

// `text` with its placeholders and blocks filled from `values` (a missing name is blank).
std::string render(std::string_view text, const std::map<std::string, std::string>& values);

// [{system}, {user}] for an answer, a detection and a screen analysis. With `image_url` (a data:
// URL), the screen's user message has a text part and the image; `screen_text` is the
// screenshot's text read by OCR (empty when the model sees the image itself).
nlohmann::json answer_messages(const AnswerRequest& request);
nlohmann::json detect_messages(const DetectRequest& request);
nlohmann::json screen_messages(const ScreenRequest& request, std::string_view screen_text,
                               std::string_view image_url);

}  // namespace talvora::server::answers::prompts
