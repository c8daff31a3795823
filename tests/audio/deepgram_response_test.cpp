// Strict reading of result frames and the events made from them.
#include <gtest/gtest.h>

#include "audio/deepgram_response.hpp"

namespace talvora::audio {
namespace {

// One frame that must fail to parse.
struct FrameCase {
  const char* name;
  const char* frame;
  const char* error;  // a fragment of the failure description, or null when the frame parses
};

// parse_deepgram_response returns a failure as text; each case checks a fragment of it.
TEST(DeepgramResponse, RejectsMissingMistypedAndDuplicatedMembers) {
  // Duplicates fail even for members otherwise ignored, such as type; wrongly typed flags fail,
  // and null is refused for transcript and alternatives, while null flags are accepted in the next
  // test.
  const FrameCase cases[] = {
      {"missing confidence", R"({"channel":{"alternatives":[{"transcript":"hi"}]}})",
       "missing field `confidence`"},
      {"missing transcript", R"({"channel":{"alternatives":[{"confidence":0.5}]}})",
       "missing field `transcript`"},
      {"missing alternatives", R"({"channel":{}})", "missing field `alternatives`"},
      {"confidence as text",
       R"({"channel":{"alternatives":[{"transcript":"hi","confidence":"0.9"}]}})", "confidence"},
      {"transcript null", R"({"channel":{"alternatives":[{"transcript":null,"confidence":1}]}})",
       "transcript"},
      {"alternatives null", R"({"channel":{"alternatives":null}})", "alternatives"},
      {"channel as array", R"({"channel":[]})", "channel"},
      {"is_final as text", R"({"is_final":"true"})", "is_final"},
      {"speech_final as number", R"({"speech_final":1})", "speech_final"},
      {"first alternative not an object", R"({"channel":{"alternatives":[3]}})", "alternatives"},
      {"duplicate top-level flag", R"({"is_final":false,"is_final":true})",
       "duplicate field `is_final`"},
      {"duplicate inside an alternative",
       R"({"channel":{"alternatives":[{"transcript":"a","transcript":"b","confidence":1}]}})",
       "duplicate field `transcript`"},
      {"duplicate ignored member", R"({"type":"Results","type":"Results"})",
       "duplicate field `type`"},
      {"not JSON", R"({"channel":)", "parse error"},
      {"top level array", R"([])", "response"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_deepgram_response(c.frame);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    // find, not equality, so the rest of the message may vary.
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.name << ": " << parsed.error();
  }
}

// parse_deepgram_response, then transcript_event: a frame can parse and still give no event.
TEST(DeepgramResponse, EventsOnlyForANonEmptyFirstTranscript) {
  struct Case {
    const char* frame;
    std::optional<TranscriptEvent> event;
  };
  // The first four parse but give no event: no channel, a null channel, no alternatives, and an
  // empty first transcript even though the second one has text.
  const Case cases[] = {
      {R"({"type":"Metadata","request_id":"r"})", std::nullopt},
      {R"({"channel":null,"is_final":true})", std::nullopt},
      {R"({"channel":{"alternatives":[]}})", std::nullopt},
      {R"({"channel":{"alternatives":[{"transcript":"","confidence":0.5},{"transcript":"later","confidence":0.9}]}})",
       std::nullopt},
      // Later alternatives are not looked at, even when they would not parse.
      {R"({"channel":{"alternatives":[{"transcript":"first","confidence":0.25},{"oops":1}]}})",
       TranscriptEvent{"first", false, false, 0.25}},
      {R"({"is_final":null,"speech_final":null,"channel":{"alternatives":[{"transcript":"x","confidence":1}]}})",
       TranscriptEvent{"x", false, false, 1.0}},
      {R"({"is_final":true,"speech_final":true,"extra":{"a":[1,2]},"channel":{"alternatives":[{"transcript":"tell me","confidence":0.93,"words":[]}]}})",
       TranscriptEvent{"tell me", true, true, 0.93}},
  };
  // Every case must parse; an event must exist exactly when one is expected.
  for (const auto& c : cases) {
    auto parsed = parse_deepgram_response(c.frame);
    ASSERT_TRUE(parsed.has_value()) << c.frame << ": " << parsed.error();
    auto event = transcript_event(*parsed);
    ASSERT_EQ(event.has_value(), c.event.has_value()) << c.frame;
    if (!event) continue;
    EXPECT_EQ(event->text, c.event->text);
    EXPECT_EQ(event->is_final, c.event->is_final);
    EXPECT_EQ(event->speech_final, c.event->speech_final);
    // Compared within a few units in the last place, as the value went through JSON.
    EXPECT_DOUBLE_EQ(event->confidence, c.event->confidence);
  }
}

// The event is built as text, is_final, speech_final, confidence; the payload lists its members
// sorted by name instead.
TEST(DeepgramResponse, PayloadHasExactlyTheFourMembersInOrder) {
  auto payload = transcript_payload({"hello", true, false, 0.5});
  EXPECT_EQ(payload.dump(),
            R"({"confidence":0.5,"is_final":true,"speech_final":false,"text":"hello"})");
}

// utf8_prefix(text, n) keeps the first n scalar values without splitting a multi-byte sequence.
TEST(DeepgramResponse, PrefixCountsUnicodeScalarValues) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "\xC3\xA9";  // é, two bytes each
  // 80 characters of two bytes each are 160 bytes.
  EXPECT_EQ(utf8_prefix(text, 80).size(), 160u);
  // The literal is split so that b and c are not read as more hex digits of the \x80 escape; a
  // limit of 2 keeps "a" and the whole four-byte sequence, 5 bytes.
  EXPECT_EQ(utf8_prefix("a\xF0\x9F\x98\x80"
                        "bc",
                        2),
            "a\xF0\x9F\x98\x80");
  // Text under the limit comes back whole.
  EXPECT_EQ(utf8_prefix("short", 80), "short");
}

}  // namespace
}  // namespace talvora::audio
