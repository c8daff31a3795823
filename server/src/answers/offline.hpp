// Answers without a language model: the rules of rules.hpp, streamed a word at a time after a short
// pause, as a model's answer would come. Each text starts with a line that says it is offline. A
// screen analysis quotes the screenshot's text as OCR reads it (on the blocking pool).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answers/provider.hpp"

namespace talvora::server::answers {

struct OfflineOptions {
  std::chrono::milliseconds first_piece_delay{300};  // before the first piece
  std::chrono::milliseconds piece_delay{10};         // between pieces
  std::string ocr_language = "eng";                  // the screenshot's text (ocr::screen_text)
};

class OfflineProvider final : public Provider {
 public:
  explicit OfflineProvider(OfflineOptions options = {}) : options_(std::move(options)) {}

  static constexpr std::string_view answer_notice =
      "Offline answer: no language model is connected, so this only quotes what you sent.";
  static constexpr std::string_view screen_notice =
      "Offline screen analysis: no language model is connected, so this quotes the text read from "
      "the screenshot.";

  // The whole texts the streams carry. `seen` is what ocr::screen_text made of the screenshot.
  static std::string answer_text(const AnswerRequest& request);
  static std::string screen_text(const ScreenRequest& request, const Result<std::string>& seen);
  // The pieces a text streams in: each a word with the white space after it, so no piece ends
  // inside a character; together they make the text.
  static std::vector<std::string_view> pieces(std::string_view text);

  boost::asio::awaitable<Result<Verdict>> detect(DetectRequest request) override;
  boost::asio::awaitable<Result<Ended>> answer(AnswerRequest request, Sink& sink, Usage& usage,
                                               std::stop_token stop) override;
  boost::asio::awaitable<Result<Ended>> analyze_screen(ScreenRequest request, Sink& sink,
                                                       Usage& usage, std::stop_token stop) override;

 private:
  boost::asio::awaitable<Result<Ended>> stream(std::string text, Sink& sink, std::stop_token stop);

  OfflineOptions options_;
};

}  // namespace talvora::server::answers
