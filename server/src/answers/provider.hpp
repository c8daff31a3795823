// What makes answers: whether a transcript ends with a question, a suggested answer to a question
// and an analysis of a screenshot. The routes check and bound the requests; a provider only
// answers them. The offline provider quotes what it was sent; a provider backed by a language
// model streams the model's text.
//
// Every call is a coroutine on the server's I/O thread: a provider that blocks must offload. A
// streamed answer goes to a Sink piece by piece, each piece whole UTF-8; the provider stops as soon
// as a write returns false (the client has gone) or the stop token is triggered, whichever it sees
// first, and ends with Ended::stopped then.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "http/response.hpp"

namespace talvora::server::answers {

// Where a streamed answer's pieces go: http::StreamWriter's contract (false once the client has
// gone; later writes stay false).
using Sink = http::StreamWriter;

// Text fields hold what the page sent, valid UTF-8, within the routes' size limits.
struct DetectRequest {
  std::string transcript;
  std::string recent_context;  // "Q: …\nA: …" lines of the last questions; may be empty
};

// What a call cost at the model: tokens as the model counted them (0 when it does not say, and
// always 0 offline).
struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};

struct Verdict {
  bool is_question = false;
  std::string question;  // the question as the page should show it; empty when none
  Usage usage;
};

struct HistoryItem {
  std::string question;
  std::string answer;  // may be empty (the page sends answers of the last two only)
};

struct AnswerRequest {
  std::string transcription;  // the question to answer; never blank
  std::vector<HistoryItem> conversation_history;
  std::string company;
  std::string resume_summary;
  std::string jd_summary;
  std::string extra_instructions;
  std::string tone_profile;  // the page's value as sent: a string, or compact JSON of any other
  std::string recent_transcript;
  std::string screen_context;  // an earlier screen analysis this question follows up
};

struct ScreenRequest {
  std::string screenshot_jpeg;  // the decoded image: a whole JPEG (starts FF D8, ends FF D9)
  std::string previous_context;
  std::string resume_content;
  std::string job_description;
  std::string instructions;
};

enum class Ended {
  complete,  // every piece was written
  stopped,   // the client went away or the stop token was triggered
};

class Provider {
 public:
  virtual ~Provider() = default;

  virtual boost::asio::awaitable<Result<Verdict>> detect(DetectRequest request) = 0;
  // `usage` is filled as the model reports it, also when the stream ends early.
  virtual boost::asio::awaitable<Result<Ended>> answer(AnswerRequest request, Sink& sink,
                                                       Usage& usage, std::stop_token stop) = 0;
  virtual boost::asio::awaitable<Result<Ended>> analyze_screen(ScreenRequest request, Sink& sink,
                                                               Usage& usage,
                                                               std::stop_token stop) = 0;
};

}  // namespace talvora::server::answers
