/*
 * Talks to the model through models::stream_chat. detect collects the whole reply, reads a verdict
 * from it, and falls back to rules::classify when the call fails or no verdict is found. answer
 * and analyze_screen forward each streamed piece to the sink through the private stream, which
 * also fills usage and, on failure, writes a short notice to the sink. analyze_screen sends the
 * screenshot itself as a data URL when a vision model is set; otherwise it runs OCR through
 * http::offload and sends the text to the answer model.
 */
#include "answers/openai_provider.hpp"

#include <sodium.h>

#include "answers/prompts.hpp"
#include "answers/rules.hpp"
#include "base/log.hpp"
#include "http/offload.hpp"
#include "ocr/screen_text.hpp"

namespace talvora::server::answers {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

Usage usage_of(const models::TokenCounts& counts) {
  return {counts.prompt_tokens, counts.completion_tokens};
}

// Where the JSON value that starts at `from` ('{') ends (one past its closing brace), counting
// braces outside strings; npos when it does not end.
std::size_t object_end(std::string_view text, std::size_t from) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t at = from; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      // A backslash inside a string skips the next character, so an escaped quote does not end the
      // string.
      if (c == '\\')
        ++at;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return at + 1;
    }
  }
  return std::string_view::npos;
}

std::string data_url(std::string_view jpeg) {
  // The encoded length includes room for the terminating zero that sodium_bin2base64 writes; the
  // resize below drops it.
  std::string encoded(sodium_base64_ENCODED_LEN(jpeg.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(),
                    reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating zero
  return "data:image/jpeg;base64," + encoded;
}

}  // namespace

std::optional<Verdict> OpenAiProvider::read_verdict(std::string_view reply) {
  // Each '{' in the reply is tried as a start in turn, so prose or an unrelated object before the
  // verdict is skipped. A start whose object never closes ends the search.
  for (std::size_t open = reply.find('{'); open != std::string_view::npos;
       open = reply.find('{', open + 1)) {
    const std::size_t end = object_end(reply, open);
    if (end == std::string_view::npos) break;
    // With exceptions turned off, bad JSON parses to a discarded value, which the is_object check
    // rejects.
    const json value = json::parse(reply.substr(open, end - open), nullptr, false);
    if (!value.is_object()) continue;
    const auto is_question = value.find("isQuestion");
    if (is_question == value.end() || !is_question->is_boolean()) continue;
    Verdict verdict;
    verdict.is_question = is_question->get<bool>();
    // The question is kept only when isQuestion is true, with its runs of spaces collapsed.
    if (const auto question = value.find("question");
        verdict.is_question && question != value.end() && question->is_string()) {
      verdict.question = rules::collapse_spaces(question->get<std::string>());
    }
    return verdict;
  }
  return std::nullopt;
}

asio::awaitable<Result<Verdict>> OpenAiProvider::detect(DetectRequest request) {
  // A copy of the client options with the detection deadline, so answers keep their own time
  // limit.
  models::ClientOptions client = options_.client;
  client.deadline = options_.detect_timeout;
  const std::string& model =
      options_.detect_model.empty() ? options_.answer_model : options_.detect_model;
  json body = models::chat_body(
      model, prompts::detect_messages(request),
      {{"response_format", {{"type", "json_object"}}}, {"temperature", 0}, {"max_tokens", 200}});
  std::string reply;
  // Gathers the whole reply and returns false once it reaches 64 KiB (65536 bytes).
  models::TextCallback collect = [&reply](std::string_view piece) -> asio::awaitable<bool> {
    reply += piece;
    co_return reply.size() < 64 * 1024;
  };
  const models::ChatResult result =
      co_await models::stream_chat(client, std::move(body), std::move(collect), {});
  std::optional<Verdict> verdict;
  if (result) verdict = read_verdict(reply);
  // Both a failed call and a reply with no verdict fall back to the rules. The tokens used are
  // still counted, taken from the result or from its error.
  if (!verdict) {
    logs::err(
        {"[answers] detection: ",
         result ? std::string("the model's reply holds no verdict") : result.error().describe(),
         "; the rules decide"});
    Verdict ruled;
    ruled.question = rules::classify(request.transcript, request.recent_context);
    ruled.is_question = !ruled.question.empty();
    ruled.usage = usage_of(result ? result->usage : result.error().usage);
    co_return ruled;
  }
  if (verdict->is_question && verdict->question.empty()) {
    // A model that says "a question" without writing it out: the rules' wording, else the
    // transcript itself.
    verdict->question = rules::classify(request.transcript, request.recent_context);
    if (verdict->question.empty()) verdict->question = rules::collapse_spaces(request.transcript);
  }
  verdict->usage = usage_of(result->usage);
  co_return *verdict;
}

asio::awaitable<Result<Ended>> OpenAiProvider::answer(AnswerRequest request, Sink& sink,
                                                      Usage& usage, std::stop_token stop) {
  co_return co_await stream(options_.answer_model, prompts::answer_messages(request), sink, usage,
                            std::move(stop));
}

asio::awaitable<Result<Ended>> OpenAiProvider::analyze_screen(ScreenRequest request, Sink& sink,
                                                              Usage& usage, std::stop_token stop) {
  // With a vision model the model reads the screenshot itself.
  if (!options_.vision_model.empty()) {
    co_return co_await stream(
        options_.vision_model,
        prompts::screen_messages(request, "", data_url(request.screenshot_jpeg)), sink, usage,
        std::move(stop));
  }
  // Otherwise the answer model gets the screenshot's text. A screenshot that cannot be read still
  // gets an analysis of the context, and the log says why.
  auto read = [jpeg = request.screenshot_jpeg, language = options_.ocr_language] {
    return ocr::screen_text(jpeg, language);
  };
  Result<std::string> text = co_await http::offload(std::move(read));
  if (!text) {
    logs::err({"[answers] screen text: ", text.error().message});
    text = std::string();
  }
  if (stop.stop_requested()) co_return Ended::stopped;
  co_return co_await stream(options_.answer_model, prompts::screen_messages(request, *text, ""),
                            sink, usage, std::move(stop));
}

asio::awaitable<Result<Ended>> OpenAiProvider::stream(const std::string& model, json messages,
                                                      Sink& sink, Usage& usage,
                                                      std::stop_token stop) {
  // wrote records whether any piece reached the sink. If it did, a failure notice is set off from
  // the partial text by a blank line.
  bool wrote = false;
  models::TextCallback forward = [&sink, &wrote](std::string_view piece) -> asio::awaitable<bool> {
    wrote = true;
    co_return co_await sink.write(piece);
  };
  const models::ChatResult result = co_await models::stream_chat(
      options_.client, models::chat_body(model, std::move(messages)), std::move(forward), stop);
  if (result) {
    usage = usage_of(result->usage);
    // The result's stopped flag separates a transfer that was cut short from one that finished.
    co_return result->stopped ? Ended::stopped : Ended::complete;
  }
  usage = usage_of(result.error().usage);
  // A failure after a stop request counts as stopped and writes no notice.
  if (stop.stop_requested()) co_return Ended::stopped;
  const std::string notice = (wrote ? "\n\n" : "") + result.error().user_text();
  // If the sink refuses the notice, the call ends as stopped instead of returning the failure.
  if (!co_await sink.write(notice)) co_return Ended::stopped;
  co_return fail(Error::unavailable(result.error().describe()));
}

}  // namespace talvora::server::answers
