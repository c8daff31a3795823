// A streamed completion as it comes off the wire: server-sent events cut into their `data`
// payloads, and each payload read as a Chat Completions chunk.
//
// Bytes may be cut anywhere (inside a line, a CRLF pair or a UTF-8 character): a line is only read
// once its end has arrived. Lines end with LF, CRLF or a lone CR. Comment lines (": keep-alive")
// and fields other than `data` are ignored; several `data` lines of one event are joined with LF;
// a blank line ends an event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvora::server::models {

class EventStream {
 public:
  // The `data` payloads of the events that `bytes` completes, in order.
  std::vector<std::string> feed(std::string_view bytes);
  // Bytes of an unfinished line or event; the stream ended in the middle of one when non-zero.
  std::size_t pending() const { return line_.size() + data_.size(); }

 private:
  void take_line(std::vector<std::string>& out);

  std::string line_;
  std::string data_;
  bool has_data_ = false;
  bool after_cr_ = false;  // the last byte was a CR: a following LF belongs to it
};

struct TokenCounts {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
};

// One event's payload as a chunk. Malformed payloads are not skipped: a chunk that cannot be read
// may have carried text, so the stream fails rather than show an answer with a hole in it.
struct Chunk {
  enum class Kind {
    done,       // "[DONE]"
    delta,      // text (possibly empty: a first delta with only the role), finish reason, usage
    error,      // an error object in the stream
    malformed,  // not JSON, or JSON that is not a chunk
  };
  Kind kind = Kind::malformed;
  std::string text;                  // the content of the first choice's delta
  std::string finish_reason;         // empty until the model says why it stopped
  std::optional<TokenCounts> usage;  // set by a usage chunk (usually with no choices)
  std::string error;                 // the error's code or type (for the log)
};

Chunk read_chunk(std::string_view data);

// Holds back an incomplete UTF-8 character at the end of the text so far, so that each piece
// handed on is whole characters. Invalid bytes are passed on (the sink's reader replaces them).
class WholeCharacters {
 public:
  // `text` with what was held back before it, minus an unfinished trailing character.
  std::string take(std::string_view text);
  // What is still held back at the end of the stream (an unfinished character).
  std::string rest() { return std::exchange(held_, {}); }

 private:
  std::string held_;
};

}  // namespace talvora::server::models
