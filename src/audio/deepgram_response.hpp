// The recognition service's result frames and the transcript events made from them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvora::audio {

struct DeepgramAlternative {
  std::string transcript;
  double confidence = 0;
};

struct DeepgramChannel {
  // Only the first alternative is ever used; absent when the array is empty.
  std::optional<DeepgramAlternative> first_alternative;
};

struct DeepgramResponse {
  std::optional<DeepgramChannel> channel;
  bool is_final = false;
  bool speech_final = false;
};

// Strict reading of one text frame: a required member that is missing, a member of the wrong
// type or a member present twice in one object fails with a description. Unknown members are
// ignored; alternatives after the first are not looked at.
std::expected<DeepgramResponse, std::string> parse_deepgram_response(std::string_view text);

struct TranscriptEvent {
  std::string text;
  bool is_final = false;
  bool speech_final = false;
  double confidence = 0;
};

// The event a response carries, or nothing when it has no channel, no alternative or an empty
// first transcript.
std::optional<TranscriptEvent> transcript_event(const DeepgramResponse& response);

// The event payload: exactly confidence, is_final, speech_final and text.
nlohmann::json transcript_payload(const TranscriptEvent& event);

// The first max_chars Unicode scalar values of a UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace talvora::audio
