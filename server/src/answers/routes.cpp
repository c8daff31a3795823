/*
 * Turns the three answer routes' JSON bodies into typed, size-bounded requests, admits each caller
 * and either replies with a JSON verdict or streams a provider's answer, charging the token usage
 * the provider reports. Every request goes through admit: identification and the budget lookup
 * together on the blocking pool, then the content type, then the parse on the blocking pool.
 * Detect-question calls the provider directly; the two streamed routes wrap the provider call in a
 * Producer that runs inside the response body, where a StoppingSink turns the first failed client
 * write into a stop request. The two public add_routes differ only in their Admit: one yields no
 * Payer, so nothing is budgeted or charged; the other resolves the account and session.
 */
#include "answers/routes.hpp"

#include <cctype>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <sodium.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "answers/provider.hpp"
#include "answers/rules.hpp"
#include "api/caller.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "http/offload.hpp"
#include "http/response.hpp"
#include "store/usage.hpp"

namespace talvora::server::answers {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// --- the request bodies

Result<json> json_object(std::string_view body) {
  // Any parse failure becomes a 400; a well-formed value that is not an object, such as an array
  // or a bare string, gets its own 400 message.
  auto parsed = parse_strict_json(body);
  if (!parsed) return fail(Error::bad_request("Malformed JSON body"));
  if (!parsed->is_object()) return fail(Error::bad_request("JSON body must be an object"));
  return std::move(*parsed);
}

// Precondition: `value` holds a string, because get_ref throws on any other type, so every caller
// checks is_string first. The limit counts bytes, not characters, and a text exactly at the limit
// passes.
Result<std::string> bounded(const json& value, std::string_view key, std::size_t limit) {
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > limit) return fail(Error::too_large(std::string(key) + " is too long"));
  return text;
}

// A text member that may be left out (""), but is a string when present.
Result<std::string> optional_text(const json& body, std::string_view key, std::size_t limit) {
  // An absent member reads the same as one sent as ""; a member sent as null is present and not a
  // string, so it is a 400.
  const auto it = body.find(key);
  if (it == body.end()) return std::string();
  if (!it->is_string()) return fail(Error::bad_request(std::string(key) + " must be a string"));
  return bounded(*it, key, limit);
}

// A text member that must be there, with `message` when it is not.
Result<std::string> required_text(const json& body, std::string_view key, std::size_t limit,
                                  std::string_view message) {
  // A missing member and a wrong type share the caller's message; a text over the limit is a 413
  // naming the key.
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return fail(Error::bad_request(std::string(message)));
  return bounded(*it, key, limit);
}

// Fills `fields` in order from the body's optional text members; the first failure.
Result<void> optional_texts(
    const json& body, std::size_t limit,
    std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Stops at the first failure, so fields before it are already assigned; every caller here drops
  // the whole request on failure.
  for (const auto& [key, target] : fields) {
    auto value = optional_text(body, key, limit);
    if (!value) return fail(value.error());
    *target = std::move(*value);
  }
  return {};
}

// A blank transcript passes here: only presence, type and size are checked.
Result<DetectRequest> detect_request(std::string_view text, const Limits& limits) {
  auto body = json_object(text);
  if (!body) return fail(body.error());
  DetectRequest request;
  auto transcript = required_text(*body, "transcript", limits.transcript, "transcript is required");
  if (!transcript) return fail(transcript.error());
  request.transcript = std::move(*transcript);
  auto context = optional_text(*body, "recent_context", limits.recent_context);
  if (!context) return fail(context.error());
  request.recent_context = std::move(*context);
  return request;
}

// One message for a missing or blank transcription and for a missing or non-array history, so the
// client sees the same refusal in each case.
constexpr std::string_view kQuestionRequired =
    "transcription and conversation_history are required";

Result<AnswerRequest> answer_request(std::string_view text, const Limits& limits) {
  auto body = json_object(text);
  if (!body) return fail(body.error());
  AnswerRequest request;
  auto question = required_text(*body, "transcription", limits.transcript, kQuestionRequired);
  if (!question) return fail(question.error());
  // rules::strip removes Unicode white space, so a transcription of only spaces or no-break spaces
  // is refused as missing.
  if (rules::strip(*question).empty())
    return fail(Error::bad_request(std::string(kQuestionRequired)));
  request.transcription = std::move(*question);

  const auto history = body->find("conversation_history");
  if (history == body->end() || !history->is_array()) {
    return fail(Error::bad_request(std::string(kQuestionRequired)));
  }
  // The count is checked before any item is read: with the default limit of 50, a 51-item history
  // is a 413 without looking inside it.
  if (history->size() > limits.history_items) {
    return fail(Error::too_large("conversation_history has too many items"));
  }
  for (const json& item : *history) {
    // find is valid only on an object; for any other item `end()` is used so the combined check
    // below refuses it.
    const auto question = item.is_object() ? item.find("question") : item.end();
    // An item's answer may be left out (it becomes ""), but an answer sent as null or a number
    // fails here with a 400.
    if (!item.is_object() || question == item.end() || !question->is_string() ||
        (item.contains("answer") && !item["answer"].is_string())) {
      return fail(Error::bad_request("conversation_history items need a question"));
    }
    auto asked = bounded(*question, "conversation_history question", limits.history_text);
    if (!asked) return fail(asked.error());
    auto answered = optional_text(item, "answer", limits.history_text);
    // The type is already checked above, so only the size can fail here, and the error is replaced
    // by one that names the answer field.
    if (!answered) return fail(Error::too_large("conversation_history answer is too long"));
    request.conversation_history.push_back({std::move(*asked), std::move(*answered)});
  }

  // These four fields share the context_text limit; recent_transcript below uses the transcript
  // limit instead.
  auto texts = optional_texts(*body, limits.context_text,
                              {{"company", &request.company},
                               {"resume_summary", &request.resume_summary},
                               {"jd_summary", &request.jd_summary},
                               {"extra_instructions", &request.extra_instructions}});
  if (!texts) return fail(texts.error());
  auto recent = optional_text(*body, "recent_transcript", limits.transcript);
  if (!recent) return fail(recent.error());
  request.recent_transcript = std::move(*recent);
  auto screen = optional_text(*body, "screen_context", limits.context_text);
  if (!screen) return fail(screen.error());
  request.screen_context = std::move(*screen);

  // The page keeps whatever tone profile it was given: any JSON value passes.
  if (const auto tone = body->find("tone_profile"); tone != body->end() && !tone->is_null()) {
    // A non-string value is kept as compact JSON (indent -1), with invalid UTF-8 replaced rather
    // than throwing. The limit is applied to the serialized text, so `{"a":1}` counts as 7 bytes.
    // null is treated as if absent.
    request.tone_profile = tone->is_string()
                               ? tone->get<std::string>()
                               : tone->dump(-1, ' ', false, json::error_handler_t::replace);
    if (request.tone_profile.size() > limits.context_text) {
      return fail(Error::too_large("tone_profile is too long"));
    }
  }
  return request;
}

// Strict base64 (standard alphabet, padded, nothing else).
std::optional<std::string> base64_decode(std::string_view text) {
  // Unpadded input is refused up front. The buffer is an upper bound: 8 characters give room for 6
  // bytes, and padding "==" leaves 4, which the resize below keeps.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No ignore set is passed, so any character outside the alphabet stops decoding; the end check
  // then refuses input that was not consumed to its last character.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

Result<ScreenRequest> screen_request(std::string_view text, const Limits& limits) {
  auto body = json_object(text);
  if (!body) return fail(body.error());
  const auto shot = body->find("screenshot");
  // An empty string is refused here because it would decode to an empty image.
  if (shot == body->end() || !shot->is_string() || shot->get_ref<const std::string&>().empty()) {
    return fail(Error::bad_request("screenshot is required"));
  }
  auto image = base64_decode(shot->get_ref<const std::string&>());
  if (!image) return fail(Error::bad_request("screenshot is not valid base64"));
  // Only the two leading and two trailing bytes are checked; the image between them is not parsed
  // here.
  if (!image->starts_with("\xff\xd8") || !image->ends_with("\xff\xd9")) {
    return fail(Error::bad_request("screenshot is not a whole JPEG image"));
  }
  ScreenRequest request;
  request.screenshot_jpeg = std::move(*image);
  // These keys are camelCase, unlike the other routes' fields; all four share the context_text
  // limit.
  auto texts = optional_texts(*body, limits.context_text,
                              {{"previousContext", &request.previous_context},
                               {"resumeContent", &request.resume_content},
                               {"jobDescription", &request.job_description},
                               {"instructions", &request.instructions}});
  if (!texts) return fail(texts.error());
  return request;
}

// --- answering

bool is_json(const http::Request& request) {
  // A missing header reads as "", which fails the length test and becomes a 415.
  std::string_view type = request.header("Content-Type").value_or("");
  // Parameters after ';' are dropped and the rest is compared ASCII case-insensitively:
  // "Application/JSON; charset=utf-8" passes, while "application/json-patch" fails on length.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view wanted = "application/json";
  if (type.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(type[i])) != wanted[i]) return false;
  }
  return true;
}

// Whose account a request is charged to: nullopt for callers the routes do not account for
// (a test's own identification).
struct Payer {
  std::string user_id;
  // Empty when the credential came without a session, as add_routes below leaves it when
  // caller->session is absent.
  std::optional<std::string> session_id;  // the session whose token made the request
};
using Admit = std::function<Result<std::optional<Payer>>(const http::Request&)>;

constexpr std::string_view over_budget_message =
    "This account's answer budget is used up. Ask the administrator to raise it.";

// A request let through: what it asks, who pays and whether their budget is used up.
template <class Parsed>
struct Admitted {
  Parsed request;
  std::optional<Payer> payer;
  bool over_budget = false;
};

// Blocking: whether the payer's budget of tokens is used up.
Result<bool> over_budget(Services& services, const std::optional<Payer>& payer) {
  // A request with no payer is never over budget. An empty tokens_left value means no budget
  // applies; 0 or fewer tokens left counts as used up.
  if (!payer) return false;
  auto left = store::usage::tokens_left(services.db, payer->user_id);
  if (!left) return fail(left.error());
  return left->has_value() && **left <= 0;
}

// The caller (and their budget), then the content type, then the body read into a typed request
// (on the blocking pool: a screenshot's body is megabytes of JSON and base64). A refusal is the
// answer to send.
template <class Parsed, class Parse>
asio::awaitable<std::expected<Admitted<Parsed>, http::Response>> admit(Services& services,
                                                                       const http::Request& request,
                                                                       const Admit& identify,
                                                                       Parse parse) {
  // Identification and the budget lookup may both block, so they run together in one offload. They
  // come before the content type check, so an unknown caller gets 401 even with a wrong
  // Content-Type.
  auto check = [&services, &identify, &request]() -> Result<std::pair<std::optional<Payer>, bool>> {
    auto payer = identify(request);
    if (!payer) return fail(payer.error());
    auto spent = over_budget(services, *payer);
    if (!spent) return fail(spent.error());
    return std::pair(std::move(*payer), *spent);
  };
  // An identification failure or a store failure becomes the error response here, before the body
  // is looked at.
  auto caller = co_await http::offload(std::move(check));
  if (!caller) co_return std::unexpected(http::error_response(caller.error()));
  if (!is_json(request)) {
    co_return std::unexpected(http::json_response(
        {{"error", {{"message", "Content-Type must be application/json"}}}}, 415));
  }
  // The body is read by reference and the parser is moved into the job; a parse failure becomes
  // its 400 or 413 response.
  auto read = [&request, parse = std::move(parse)] { return parse(request.body); };
  Result<Parsed> parsed = co_await http::offload(std::move(read));
  if (!parsed) co_return std::unexpected(http::error_response(parsed.error()));
  // admit reports the budget but refuses nothing for it: each route decides what an over-budget
  // caller gets.
  co_return Admitted<Parsed>{std::move(*parsed), std::move(caller->first), caller->second};
}

// Records what a request cost (on the blocking pool); a failure is logged, the answer stands.
asio::awaitable<void> charge(Services& services, const std::optional<Payer>& payer,
                             std::string_view route, Usage usage) {
  // Callers without a payer are not recorded, and no job is offloaded for them.
  if (!payer) co_return;
  // The payer and usage are copied into the job; `route` is a view, and every caller here passes a
  // string literal.
  auto job = [&services, payer = *payer, route, usage] {
    std::optional<std::string_view> session;
    if (payer.session_id) session = *payer.session_id;
    // The time is taken when the record is written, which for a streamed answer is after the
    // stream has ended.
    return store::usage::record_tokens(services.db, payer.user_id, session, route,
                                       {usage.input_tokens, usage.output_tokens},
                                       services.now_ms());
  };
  const Result<void> recorded = co_await http::offload(std::move(job));
  // The answer has already gone out, so a failed record is only logged.
  if (!recorded)
    logs::err({"[answers] the usage of ", route, " was not recorded: ", recorded.error().message});
}

// Passes the pieces on; the first failed write triggers the provider's stop token.
class StoppingSink final : public Sink {
 public:
  // Holds references only: the writer and the stop source must outlive the sink, as they do in
  // streamed(), where all three live in the same body coroutine.
  StoppingSink(http::StreamWriter& out, std::stop_source& stop) : out_(out), stop_(stop) {}
  asio::awaitable<bool> write(std::string_view piece) override {
    const bool sent = co_await out_.write(piece);
    // Requesting a stop also reaches a provider that only watches its token; per the Sink
    // contract, later writes return false as well.
    if (!sent) stop_.request_stop();
    co_return sent;
  }

 private:
  http::StreamWriter& out_;
  std::stop_source& stop_;
};

using Producer = std::function<asio::awaitable<Result<Ended>>(Sink&, Usage&, std::stop_token)>;

// The provider is not called here: `produce` runs only when the response body coroutine runs.
http::Response streamed(Services& services, Producer produce, std::optional<Payer> payer,
                        std::string_view route, std::string_view what) {
  auto body = [&services, produce = std::move(produce), payer = std::move(payer), route,
               what](http::StreamWriter& out) -> asio::awaitable<void> {
    // Each stream gets its own stop source, triggered only by StoppingSink.
    std::stop_source stop;
    StoppingSink sink(out, stop);
    Usage usage;
    const Result<Ended> ended = co_await produce(sink, usage, stop.get_token());
    // The body returns nothing, so a provider failure in mid-stream can only be logged; usage is
    // still charged below.
    if (!ended) logs::err({"[answers] ", what, " failed: ", ended.error().message});
    // What the model reported is charged also when the stream ended early.
    co_await charge(services, payer, route, usage);
  };
  http::Response response = http::streamed_response(std::move(body));
  response.set_header("Cache-Control", "no-cache");
  return response;
}

// A route whose answer the provider streams: `parse` reads the body into the request that `call`
// hands to the provider. Over the budget it is refused as payment required.
template <class Parsed>
http::Handler streamed_route(Services& services, Provider& provider, Admit identify, Limits limits,
                             Result<Parsed> (*parse)(std::string_view, const Limits&),
                             asio::awaitable<Result<Ended>> (Provider::*call)(Parsed, Sink&, Usage&,
                                                                              std::stop_token),
                             std::string_view route, std::string_view what) {
  // services and provider are captured by reference, so both must outlive the router; identify and
  // limits are copied into the handler.
  return [&services, &provider, identify, limits, parse, call, route,
          what](const http::Request& request) -> asio::awaitable<Result<http::Response>> {
    // Binds the limits so that admit sees a parser taking only the body.
    auto read = [limits, parse](std::string_view body) { return parse(body, limits); };
    auto admitted = co_await admit<Parsed>(services, request, identify, std::move(read));
    if (!admitted) co_return std::move(admitted.error());
    // Over budget, the caller gets 402 before the provider is touched.
    if (admitted->over_budget)
      co_return http::error_response(Error::payment_required(std::string(over_budget_message)));
    // Producer is a std::function, which must be copyable, so the request is shared; the one call
    // moves it out, and streamed() calls it once.
    auto parsed = std::make_shared<Parsed>(std::move(admitted->request));
    Producer produce = [&provider, call, parsed](Sink& sink, Usage& usage, std::stop_token stop) {
      return (provider.*call)(std::move(*parsed), sink, usage, std::move(stop));
    };
    co_return streamed(services, std::move(produce), std::move(admitted->payer), route, what);
  };
}

void add_accounted_routes(http::Router& router, Services& services, Provider& provider,
                          Admit identify, Limits limits) {
  // Detect-question is not streamed: the verdict is awaited whole and sent as JSON.
  router.post(
      "/api/detect-question",
      [&services, &provider, identify,
       limits](const http::Request& request) -> asio::awaitable<Result<http::Response>> {
        auto parse = [limits](std::string_view body) { return detect_request(body, limits); };
        auto admitted =
            co_await admit<DetectRequest>(services, request, identify, std::move(parse));
        if (!admitted) co_return std::move(admitted.error());
        // Over the budget no model is asked: the page takes it as "not a question".
        if (admitted->over_budget)
          co_return http::json_response({{"isQuestion", false}, {"question", ""}});
        // A provider failure becomes the handler's error result, and nothing is charged for it.
        const Result<Verdict> verdict = co_await provider.detect(std::move(admitted->request));
        if (!verdict) co_return fail(verdict.error());
        // Charging is awaited before the reply is built, so the usage is recorded first.
        co_await charge(services, admitted->payer, "/api/detect-question", verdict->usage);
        co_return http::json_response(
            {{"isQuestion", verdict->is_question}, {"question", verdict->question}});
      },
      {.body_limit = limits.detect_body});

  // Both streamed routes use transcript-sized and context-sized limits from the same Limits, but
  // each has its own body limit.
  router.post("/api/generate-response",
              streamed_route(services, provider, identify, limits, &answer_request,
                             &Provider::answer, "/api/generate-response", "answer"),
              {.body_limit = limits.answer_body});
  router.post("/api/analyze-screen",
              streamed_route(services, provider, identify, limits, &screen_request,
                             &Provider::analyze_screen, "/api/analyze-screen", "screen analysis"),
              {.body_limit = limits.screen_body});
}

}  // namespace

void add_routes(http::Router& router, Services& services, Provider& provider, Identify identify,
                Limits limits) {
  // Identify only accepts or refuses, so an accepted caller has no Payer: nothing is budgeted or
  // recorded for it.
  Admit admit = [identify = std::move(identify)](
                    const http::Request& request) -> Result<std::optional<Payer>> {
    auto known = identify(request);
    if (!known) return fail(known.error());
    return std::optional<Payer>();
  };
  add_accounted_routes(router, services, provider, std::move(admit), limits);
}

void add_routes(http::Router& router, Services& services, Provider& provider, Limits limits) {
  // identify_blocking may block; admit runs this on the blocking pool. Ended sessions are refused.
  Admit admit = [&services](const http::Request& request) -> Result<std::optional<Payer>> {
    auto caller =
        api::identify_blocking(services, api::credentials_of(request), api::EndedSessions::refused);
    if (!caller) return fail(caller.error());
    // The account pays; the session is recorded only when the credential came with a session.
    Payer payer{caller->user.id, std::nullopt};
    if (caller->session) payer.session_id = caller->session->id;
    return std::optional<Payer>(std::move(payer));
  };
  add_accounted_routes(router, services, provider, std::move(admit), limits);
}

}  // namespace talvora::server::answers
