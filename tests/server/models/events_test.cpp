// Server-sent events and chunks of a streamed completion, as tables: every stream is fed whole and
// cut at every byte, since the network may cut it anywhere.
#include "models/events.hpp"

#include <gtest/gtest.h>

#include "base/utf8_lossy.hpp"

namespace talvora::server::models {
namespace {

// Feeds one EventStream in slices of cut bytes, the last one shorter when cut does not divide the
// size (10 bytes at cut 3 go as 3, 3, 3, 1), and gathers every payload in the order feed returned
// them.
std::vector<std::string> feed_in_pieces(std::string_view stream, std::size_t cut) {
  EventStream events;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < stream.size(); at += cut) {
    for (std::string& data : events.feed(stream.substr(at, cut))) out.push_back(std::move(data));
  }
  return out;
}

TEST(ModelsEvents, PayloadsAreTheSameHoweverTheBytesAreCut) {
  // pending is 0 unless given, and it is the number of bytes an EventStream still holds after the
  // whole stream: the last case leaves "data: half", 10 bytes, with no blank line to end it.
  const struct {
    const char* name;
    std::string_view stream;
    std::vector<std::string> payloads;
    std::size_t pending = 0;
  } cases[] = {
      {"LF", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "[DONE]"}},
      {"CRLF", "data: one\r\n\r\ndata: two\r\n\r\n", {"one", "two"}},
      {"lone CR", "data: one\r\rdata: two\r\r", {"one", "two"}},
      {"no space after the colon", "data:one\n\n", {"one"}},
      {"only the first space is the separator's", "data:  two spaces\n\n", {" two spaces"}},
      {"comments and blank keep-alives", ": keep-alive\n\n\n\r\n: ping\ndata: x\n\n:\n\n", {"x"}},
      {"other fields", "event: message\nid: 7\nretry: 10\ndata: x\n\n", {"x"}},
      {"a field without a colon", "data\n\n", {""}},
      {"data lines of one event join with LF", "data: a\ndata: b\r\n\r\n", {"a\nb"}},
      {"UTF-8 across cuts", "data: {\"c\":\"日本語 ✓ über\"}\n\n", {"{\"c\":\"日本語 ✓ über\"}"}},
      {"an event without its blank line yet", "data: x\n\ndata: half", {"x"}, 10},
  };
  for (const auto& c : cases) {
    // Every cut length from one byte up to the whole stream, so each place where a line ending, a
    // CR LF pair or a multibyte character could be split gets tried.
    for (std::size_t cut = 1; cut <= c.stream.size(); ++cut) {
      EXPECT_EQ(feed_in_pieces(c.stream, cut), c.payloads) << c.name << ", cut every " << cut;
    }
    // Fed once only to check what stays buffered; the payloads of this feed are not compared.
    EventStream whole;
    whole.feed(c.stream);
    EXPECT_EQ(whole.pending(), c.pending) << c.name;
  }
}

TEST(ModelsEvents, ChunksReadAsTheProtocolHasThem) {
  using Kind = Chunk::Kind;
  // Omitted members stay empty (no text, finish reason, usage or error); a usage with only
  // prompt_tokens reads completion_tokens as 0.
  const struct {
    const char* name;
    std::string_view data;
    Kind kind;
    std::string text;
    std::string finish_reason;
    std::optional<TokenCounts> usage;
    std::string error;
  } cases[] = {
      {"done", "[DONE]", Kind::done},
      {"a first delta with only the role",
       R"({"choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null}]})",
       Kind::delta},
      {"text", R"({"choices":[{"delta":{"content":"Hé ✓"},"finish_reason":null}]})", Kind::delta,
       "Hé ✓"},
      {"null content", R"({"choices":[{"delta":{"content":null}}]})", Kind::delta},
      {"the finish reason", R"({"choices":[{"delta":{},"finish_reason":"length"}]})", Kind::delta,
       "", "length"},
      {"a usage chunk with no choices",
       R"({"choices":[],"usage":{"prompt_tokens":42,"completion_tokens":17,"total_tokens":59}})",
       Kind::delta, "", "", TokenCounts{42, 17}},
      {"usage with null choices", R"({"choices":null,"usage":{"prompt_tokens":3}})", Kind::delta,
       "", "", TokenCounts{3, 0}},
      {"a whole message instead of a delta",
       R"({"choices":[{"message":{"content":"all"},"finish_reason":"stop"}]})", Kind::delta, "all",
       "stop"},
      {"an error object: its code, never its message",
       R"({"error":{"message":"Incorrect API key sk-abc***","type":"invalid_request_error","code":"invalid_api_key"}})",
       Kind::error, "", "", std::nullopt, "invalid_api_key"},
      {"an error with neither code nor type", R"({"error":"overloaded"})", Kind::error, "", "",
       std::nullopt, "unspecified"},
      {"not JSON", R"({"choices":[{"delta":{"content":"lo)", Kind::malformed},
      {"JSON that is not an object", "[1,2]", Kind::malformed},
      {"no choices member", R"({"id":"x"})", Kind::malformed},
      {"content that is not text", R"({"choices":[{"delta":{"content":5}}]})", Kind::malformed},
  };
  for (const auto& c : cases) {
    const Chunk chunk = read_chunk(c.data);
    EXPECT_EQ(chunk.kind, c.kind) << c.name;
    EXPECT_EQ(chunk.text, c.text) << c.name;
    EXPECT_EQ(chunk.finish_reason, c.finish_reason) << c.name;
    EXPECT_EQ(chunk.usage.has_value(), c.usage.has_value()) << c.name;
    // Usage is compared field by field only after both sides agree on having one.
    if (chunk.usage && c.usage) {
      EXPECT_EQ(chunk.usage->prompt_tokens, c.usage->prompt_tokens) << c.name;
      EXPECT_EQ(chunk.usage->completion_tokens, c.usage->completion_tokens) << c.name;
    }
    EXPECT_EQ(chunk.error, c.error) << c.name;
  }
}

TEST(ModelsEvents, PiecesAreWholeCharactersAndTogetherTheText) {
  // Characters of one to four UTF-8 bytes, so the cut lengths split some of them at every width.
  const std::string text = "a é 日本 🎉 z";
  for (std::size_t cut = 1; cut <= text.size(); ++cut) {
    // Fresh per cut length: take returns only complete characters and holds a split one back until
    // later bytes finish it; at the end nothing may be held and the pieces must join back to the
    // text.
    WholeCharacters whole;
    std::string joined;
    for (std::size_t at = 0; at < text.size(); at += cut) {
      const std::string piece = whole.take(std::string_view(text).substr(at, cut));
      EXPECT_EQ(utf8_lossy(piece), piece) << "cut every " << cut;
      joined += piece;
    }
    EXPECT_EQ(whole.rest(), "");
    EXPECT_EQ(joined, text);
  }
  // A character left unfinished at the end is withheld from take and reported by rest().
  WholeCharacters cut_off;
  EXPECT_EQ(cut_off.take("ok \xE6\x97"), "ok ");
  EXPECT_EQ(cut_off.rest(), "\xE6\x97");
  WholeCharacters invalid;  // bytes that start no character are passed on, not held for ever
  EXPECT_EQ(invalid.take("x\xFF"), "x\xFF");
  EXPECT_EQ(invalid.take("\x80y"), "\x80y");
}

}  // namespace
}  // namespace talvora::server::models
