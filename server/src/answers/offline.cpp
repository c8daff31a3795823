/*
 * Serves answers without a model: detect runs the rules' classifier directly, while answer and
 * analyze_screen each build one whole text (a notice line, then the rules' text) and hand it to
 * stream, which splits it with pieces and writes the pieces to the sink one by one after a timer
 * pause. analyze_screen first reads the screenshot's text with OCR through http::offload and
 * passes that result, failed or not, to the rules. The usage argument is left untouched.
 */
#include "answers/offline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "answers/rules.hpp"
#include "http/offload.hpp"
#include "ocr/screen_text.hpp"

namespace talvora::server::answers {

namespace asio = boost::asio;

std::string OfflineProvider::answer_text(const AnswerRequest& request) {
  return std::string(answer_notice) + "\n" + rules::answer_text(request);
}

std::string OfflineProvider::screen_text(const ScreenRequest& request,
                                         const Result<std::string>& seen) {
  return std::string(screen_notice) + "\n" + rules::screen_text(request, seen);
}

// Each round takes a run of non-gap characters, then the gaps after it, so "a  b\n" gives "a  "
// and "b\n". Leading white space becomes a piece of its own, and empty text gives no pieces. Gaps
// are only ASCII space, newline, tab and return, so a multibyte UTF-8 character is never split.
std::vector<std::string_view> OfflineProvider::pieces(std::string_view text) {
  const auto is_gap = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && !is_gap(text[at])) ++at;
    while (at < text.size() && is_gap(text[at])) ++at;
    out.push_back(text.substr(start, at - start));
    start = at;
  }
  return out;
}

asio::awaitable<Result<Verdict>> OfflineProvider::detect(DetectRequest request) {
  Verdict verdict;
  verdict.question = rules::classify(request.transcript, request.recent_context);
  // An empty question from the classifier means there is no question.
  verdict.is_question = !verdict.question.empty();
  co_return verdict;
}

asio::awaitable<Result<Ended>> OfflineProvider::answer(AnswerRequest request, Sink& sink,
                                                       Usage& /*usage*/, std::stop_token stop) {
  co_return co_await stream(answer_text(request), sink, stop);
}

asio::awaitable<Result<Ended>> OfflineProvider::analyze_screen(ScreenRequest request, Sink& sink,
                                                               Usage& /*usage*/,
                                                               std::stop_token stop) {
  auto read = [jpeg = std::move(request.screenshot_jpeg), language = options_.ocr_language] {
    return ocr::screen_text(jpeg, language);
  };
  const Result<std::string> seen = co_await http::offload(std::move(read));
  // A stop that arrives while OCR runs ends the call before anything is written.
  if (stop.stop_requested()) co_return Ended::stopped;
  co_return co_await stream(screen_text(request, seen), sink, stop);
}

asio::awaitable<Result<Ended>> OfflineProvider::stream(std::string text, Sink& sink,
                                                       std::stop_token stop) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // The first piece waits first_piece_delay and each later piece waits piece_delay. A zero or
  // negative delay skips the timer.
  std::chrono::milliseconds delay = options_.first_piece_delay;
  for (std::string_view piece : pieces(text)) {
    if (delay.count() > 0) {
      pause.expires_after(delay);
      co_await pause.async_wait(asio::use_awaitable);
    }
    delay = options_.piece_delay;
    // The stop token is checked after each pause, so a stop during the wait sends no further
    // piece. A sink write that returns false also ends the stream as stopped.
    if (stop.stop_requested() || !co_await sink.write(piece)) co_return Ended::stopped;
  }
  co_return Ended::complete;
}

}  // namespace talvora::server::answers
