/*
 * Reads one text frame from the recognition service into a DeepgramResponse, turns it into a
 * transcript event and its JSON payload, and cuts UTF-8 text to a number of characters. Parsing
 * runs from parse_deepgram_response through read_channel and read_alternative, with read_flag for
 * the two flags. Each step returns the first error text it meets, and invalid_type and type_name
 * name the member and the type it actually had. transcript_event then drops responses that carry
 * no usable text.
 */
#include "audio/deepgram_response.hpp"

#include "base/strict_json.hpp"

namespace talvora::audio {

namespace {

using nlohmann::json;

// Integer, unsigned and floating kinds all reach the default branch, so they share the text "a
// number".
const char* type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::discarded:
      return "nothing";
    default:
      return "a number";
  }
}

// For example, a boolean where a number belongs gives "invalid type for `confidence`: a boolean,
// expected a number".
std::string invalid_type(const json& value, std::string_view member, std::string_view expected) {
  return "invalid type for `" + std::string(member) + "`: " + type_name(value) + ", expected " +
         std::string(expected);
}

// An optional boolean: absent or null reads as false.
std::expected<bool, std::string> read_flag(const json& object, const char* member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::unexpected(invalid_type(*it, member, "a boolean"));
  return it->get<bool>();
}

std::expected<DeepgramAlternative, std::string> read_alternative(const json& value) {
  if (!value.is_object())
    return std::unexpected(invalid_type(value, "alternatives[0]", "an object"));
  DeepgramAlternative alternative;
  auto transcript = value.find("transcript");
  if (transcript == value.end()) return std::unexpected("missing field `transcript`");
  if (!transcript->is_string()) {
    return std::unexpected(invalid_type(*transcript, "transcript", "a string"));
  }
  alternative.transcript = transcript->get<std::string>();
  auto confidence = value.find("confidence");
  if (confidence == value.end()) return std::unexpected("missing field `confidence`");
  if (!confidence->is_number()) {
    return std::unexpected(invalid_type(*confidence, "confidence", "a number"));
  }
  alternative.confidence = confidence->get<double>();
  return alternative;
}

std::expected<std::optional<DeepgramChannel>, std::string> read_channel(const json& response) {
  auto it = response.find("channel");
  // A missing or null channel is not an error: the response carries no channel, and
  // transcript_event later yields nothing for it.
  if (it == response.end() || it->is_null()) return std::optional<DeepgramChannel>{};
  if (!it->is_object()) return std::unexpected(invalid_type(*it, "channel", "an object"));
  auto alternatives = it->find("alternatives");
  if (alternatives == it->end()) return std::unexpected("missing field `alternatives`");
  if (!alternatives->is_array()) {
    return std::unexpected(invalid_type(*alternatives, "alternatives", "an array"));
  }
  DeepgramChannel channel;
  // An empty array is accepted and leaves first_alternative empty; only the first element is
  // checked.
  if (!alternatives->empty()) {
    auto first = read_alternative(alternatives->front());
    if (!first) return std::unexpected(first.error());
    channel.first_alternative = std::move(*first);
  }
  return std::optional<DeepgramChannel>{std::move(channel)};
}

}  // namespace

std::expected<DeepgramResponse, std::string> parse_deepgram_response(std::string_view text) {
  // A failure from the strict JSON reader is passed on with its own text.
  auto parsed = parse_strict_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& document = *parsed;

  if (!document.is_object())
    return std::unexpected(invalid_type(document, "response", "an object"));
  DeepgramResponse response;
  // Checked in this order, channel then is_final then speech_final, so the first failing member
  // decides the error text.
  auto channel = read_channel(document);
  if (!channel) return std::unexpected(channel.error());
  response.channel = std::move(*channel);
  auto is_final = read_flag(document, "is_final");
  if (!is_final) return std::unexpected(is_final.error());
  response.is_final = *is_final;
  auto speech_final = read_flag(document, "speech_final");
  if (!speech_final) return std::unexpected(speech_final.error());
  response.speech_final = *speech_final;
  return response;
}

std::optional<TranscriptEvent> transcript_event(const DeepgramResponse& response) {
  if (!response.channel || !response.channel->first_alternative) return std::nullopt;
  const auto& alternative = *response.channel->first_alternative;
  // A result whose first transcript is empty gives no event, however final it is marked.
  if (alternative.transcript.empty()) return std::nullopt;
  return TranscriptEvent{alternative.transcript, response.is_final, response.speech_final,
                         alternative.confidence};
}

nlohmann::json transcript_payload(const TranscriptEvent& event) {
  // nlohmann::json keeps members in name order, which is exactly the order of the payload.
  return nlohmann::json{{"confidence", event.confidence},
                        {"is_final", event.is_final},
                        {"speech_final", event.speech_final},
                        {"text", event.text}};
}

// Counts lead bytes only. For "héllo" (bytes 68 C3 A9 6C 6C 6F) with max_chars 2, the count
// reaches 2 at C3, so at index 3 the lead byte 6C returns substr(0, 3), which is "hé". With
// max_chars 0 and non-empty text the result is empty, and text with fewer characters comes back
// whole.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte starts a new scalar value.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace talvora::audio
