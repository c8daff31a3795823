// Answers from a language model behind an OpenAI-compatible Chat Completions endpoint (a hosted
// service, or a local llama.cpp, Ollama or vLLM server). Answers and screen analyses stream the
// model's text as it arrives; when the model fails, the stream ends with one short sentence for
// the person waiting, and the call returns the failure (for the log). Detection asks for a JSON
// verdict and falls back to the offline rules when the model fails, answers something that is not
// a verdict or takes longer than the detection time limit: the page never waits longer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "answers/provider.hpp"
#include "models/chat_client.hpp"

namespace talvora::server::answers {

struct OpenAiOptions {
  models::ClientOptions client;  // base URL, key, time limits, pool
  std::string answer_model;
  std::string detect_model;  // empty: the answer model
  std::string vision_model;  // empty: the screenshot's OCR text goes to the answer model
  std::chrono::milliseconds detect_timeout{1500};
  std::string ocr_language = "eng";
};

class OpenAiProvider final : public Provider {
 public:
  // Transfers run on a pool of the provider's own unless the options name one: a model's answer
  // holds its thread for as long as it streams, and must not hold the threads the database
  // calls of every other request need.
  explicit OpenAiProvider(OpenAiOptions options) : options_(std::move(options)) {
    if (options_.client.pool == nullptr) {
      transfers_ = std::make_unique<boost::asio::thread_pool>(transfer_threads);
      options_.client.pool = transfers_.get();
    }
  }
  // Model requests streaming at once on one instance; more wait for a thread.
  static constexpr std::size_t transfer_threads = 64;

  boost::asio::awaitable<Result<Verdict>> detect(DetectRequest request) override;
  boost::asio::awaitable<Result<Ended>> answer(AnswerRequest request, Sink& sink, Usage& usage,
                                               std::stop_token stop) override;
  boost::asio::awaitable<Result<Ended>> analyze_screen(ScreenRequest request, Sink& sink,
                                                       Usage& usage, std::stop_token stop) override;

  // The verdict in a model's reply: the first JSON object in the text that has a boolean
  // "isQuestion"; nothing when there is none.
  static std::optional<Verdict> read_verdict(std::string_view reply);

 private:
  boost::asio::awaitable<Result<Ended>> stream(const std::string& model, nlohmann::json messages,
                                               Sink& sink, Usage& usage, std::stop_token stop);

  OpenAiOptions options_;
  std::unique_ptr<boost::asio::thread_pool> transfers_;
};

}  // namespace talvora::server::answers
