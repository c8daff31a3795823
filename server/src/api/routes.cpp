/*
 * Registers the "/api/" routes. The two GET routes identify the caller directly. Every POST goes
 * through posted, which identifies the caller under that route's EndedSessions rule, requires a
 * JSON object body and then runs the handler. Handlers validate their fields, push store, PDF,
 * fetch and key work onto the blocking pool with http::offload, and map store error kinds to the
 * statuses and messages the page expects. One Context is built in add_routes and shared by every
 * route lambda through a shared_ptr, holding the Services reference, the key source and a per-user
 * scrape limiter.
 */
#include "api/routes.hpp"

#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/caller.hpp"
#include "api/recognition_keys.hpp"
#include "auth/opaque_token.hpp"
#include "auth/sodium.hpp"
#include "base/strict_json.hpp"
#include "base/utf8_lossy.hpp"
#include "content/job_post.hpp"
#include "content/pdf_text.hpp"
#include "http/offload.hpp"
#include "store/store.hpp"

namespace talvora::server::api {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using nlohmann::json;
using Answer = asio::awaitable<Result<Response>>;

// These are per-route request body limits, handed to the router through RouteOptions in
// add_routes. Other routes use http::default_body_limit.
constexpr std::size_t resume_body_limit = 15 * 1024 * 1024;
constexpr std::size_t session_body_limit = 2 * 1024 * 1024;

// s is a reference, so Services must outlive the router. The Context itself is const, so handlers
// only read it.
struct Context {
  Services& s;
  KeySource keys;
  std::unique_ptr<auth::RateLimiter> scrapes;  // by user id
};

// ---- answers

// {"error":{"message":...}} with a status that has no Error kind of its own (415, 422) or a
// message the page expects word for word.
Response refusal(int status, std::string_view message) {
  return http::json_response({{"error", {{"message", message}}}}, status);
}

// The error of a store call, with the status and message the page expects for `kind`.
Result<Response> refused_as(const Error& error, Error::Kind kind, int status,
                            std::string_view message) {
  // Only an error of `kind` is rewritten. Every other error is returned for http::error_response
  // to map.
  if (error.kind == kind) return refusal(status, message);
  return fail(error);
}

// ISO 8601 in UTC with milliseconds: "2026-12-17T09:08:43.120Z".
std::string iso(std::int64_t ms) {
  // Negative times borrow a second. For ms = -1, seconds goes to -1 and millis to 999, giving
  // "1969-12-31T23:59:59.999Z".
  std::int64_t seconds = ms / 1000, millis = ms % 1000;
  if (millis < 0) millis += 1000, --seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return text;
}

// An absent time becomes JSON null.
json iso_or_null(const std::optional<std::int64_t>& ms) { return ms ? json(iso(*ms)) : json(); }

// ---- request bodies

std::string media_type(std::string_view content_type) {
  // Drops parameters and all white space and lowercases the rest, so "Application/JSON;
  // charset=utf-8" gives "application/json".
  content_type = content_type.substr(0, content_type.find(';'));
  std::string out;
  for (char c : content_type)
    if (!std::isspace(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The request's JSON object (duplicate members are malformed), or the refusal to send.
std::expected<json, Response> json_object(const Request& request) {
  // A missing Content-Type compares as "" and is refused with 415 before the body is parsed.
  if (media_type(request.header("content-type").value_or("")) != "application/json")
    return std::unexpected(refusal(415, "Content-Type must be application/json"));
  auto body = parse_strict_json(request.body);
  if (!body) return std::unexpected(refusal(400, "Malformed JSON body"));
  if (!body->is_object()) return std::unexpected(refusal(400, "JSON body must be an object"));
  return std::move(*body);
}

// Returns null both when the member is missing and when it is not a string.
const std::string* string_field(const json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : it->get_ptr<const std::string*>();
}

// An empty string counts as blank.
bool is_blank(std::string_view text) {
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// Uses the full C white-space set, unlike caller.cpp's trim, which strips only spaces and tabs.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") + 1 - first);
}

// Whether `url` is an http(s) address with a host name.
bool is_web_url(std::string_view url) {
  std::string scheme;
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  for (char c : url.substr(0, colon))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (authority.starts_with('[')) return authority.find(']') > 1;
  return !authority.substr(0, authority.find(':')).empty();
}

// Strict base64 (standard alphabet, padded, nothing else).
std::optional<std::string> base64_decode(std::string_view text) {
  // size/4*3 + 3 bytes covers any decoded length: 8 characters decode to at most 6 bytes into a
  // 9-byte buffer. Nothing is ignored, and the parse must consume every character, so trailing
  // bytes fail the decode.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// ---- the routes

using Posted = Answer (*)(const Context&, Caller, json);

// A POST route: the caller first (like a gateway), then the JSON body, then `handler`.
Answer posted(const Context& ctx, const Request& request, EndedSessions ended, Posted handler) {
  // The caller is checked before the body, so a request with no credentials gets 401 even when its
  // body is malformed.
  auto caller = co_await identify(ctx.s, request, ended);
  if (!caller) co_return fail(caller.error());
  auto body = json_object(request);
  if (!body) co_return std::move(body.error());
  co_return co_await handler(ctx, std::move(*caller), std::move(*body));
}

Answer credits(const Context& ctx, const Request& request) {
  // Ended sessions' tokens are refused here, since identify defaults to EndedSessions::refused.
  auto caller = co_await identify(ctx.s, request);
  if (!caller) co_return fail(caller.error());
  const store::User& user = caller->user;
  co_return http::json_response(
      {{"balance", user.credits},
       {"last_free_session_end", iso_or_null(user.last_free_session_end)}});
}

Answer sessions_list(const Context& ctx, const Request& request) {
  auto caller = co_await identify(ctx.s, request);
  if (!caller) co_return fail(caller.error());
  auto job = [&db = ctx.s.db, user_id = caller->user.id] {
    return store::sessions::list(db, user_id);
  };
  auto list = co_await http::offload(std::move(job));
  if (!list) co_return fail(list.error());
  // Live sessions are measured up to now, and the result is truncated to whole seconds: 90500 ms
  // gives 90.
  const std::int64_t now = ctx.s.now_ms();
  json items = json::array();
  for (const auto& s : *list) {
    items.push_back({{"id", s.id},
                     {"company", s.company},
                     {"mode", s.mode},
                     {"started_at", iso(s.started_at)},
                     {"ended_at", iso_or_null(s.ended_at)},
                     {"duration_seconds", (s.ended_at.value_or(now) - s.started_at) / 1000},
                     {"ai_requests_count", s.ai_requests_count}});
  }
  co_return http::json_response({{"sessions", std::move(items)}});
}

// Failures to read the post are answered 200 with {"error": text}, which the page shows.
Answer scrape_job(const Context& ctx, Caller caller, json body) {
  // A blank url is a 400. An unusable url is answered 200 with an error and is checked before the
  // rate limiter, so it takes no slot.
  const std::string* field = string_field(body, "url");
  if (field == nullptr || is_blank(*field)) co_return refusal(400, "url is required");
  std::string url(trimmed(*field));
  if (!is_web_url(url))
    co_return http::json_response({{"error", "Please enter a valid job posting URL"}});
  if (!ctx.scrapes->take(caller.user.id)) co_return refusal(429, "Too many job post requests");
  content::FetchPolicy policy;
  // Private addresses are reachable only when the configuration allows it.
  policy.allow_private = ctx.s.config.allow_private_fetch;
  auto job = [url = std::move(url), policy] { return content::read_job_post(url, policy); };
  auto post = co_await http::offload(std::move(job));
  if (!post) {
    constexpr std::string_view none = "No job posting found at that address";
    // The exact "not found" message is passed through, internal failures hide their message, and
    // any other failure is appended after a prefix.
    std::string text = post.error().message == none ? std::string(none)
                       : post.error().kind == Error::Kind::internal
                           ? std::string("Could not read the job post")
                           : "Could not read the job post: " + post.error().message;
    co_return http::json_response({{"error", std::move(text)}});
  }
  co_return http::json_response(
      {{"company", post->company}, {"jobDescription", post->job_description}});
}

// The résumé's text from the body ("content", or a file as "file_base64" with its "mime_type"),
// or the refusal to send instead.
struct ResumeText {
  std::string text;
  std::optional<Response> refusal;
};

// A "content" member takes precedence, and if it is not a string the request is refused even when
// file fields are present. The mime type must match exactly, with text decoded lossily as UTF-8. A
// PDF that fails as too_large is answered 413, as internal goes to error_response, and anything
// else, including blank extracted text, is answered 422.
asio::awaitable<ResumeText> resume_text(const json& body) {
  auto refuse = [](int status, std::string_view message) {
    return ResumeText{{}, refusal(status, message)};
  };
  if (body.contains("content")) {
    const std::string* content = string_field(body, "content");
    if (content == nullptr) co_return refuse(400, "content must be a string");
    co_return ResumeText{*content, std::nullopt};
  }
  const std::string* data64 = string_field(body, "file_base64");
  const std::string* mime = string_field(body, "mime_type");
  if (data64 == nullptr || mime == nullptr)
    co_return refuse(400, "Either content or file_base64 and mime_type are required");
  auto raw = base64_decode(*data64);
  if (!raw) co_return refuse(400, "file_base64 is not valid base64");
  if (*mime == "text/plain") co_return ResumeText{utf8_lossy(*raw), std::nullopt};
  if (*mime != "application/pdf") co_return refuse(415, "Unsupported file type: " + *mime);
  auto job = [raw = std::move(*raw)] { return content::pdf_to_text(raw); };
  auto text = co_await http::offload(std::move(job));
  if (text && !is_blank(*text)) co_return ResumeText{std::move(*text), std::nullopt};
  if (!text && text.error().kind == Error::Kind::too_large)
    co_return refuse(413, text.error().message);
  if (!text && text.error().kind == Error::Kind::internal)
    co_return ResumeText{{}, http::error_response(text.error())};
  co_return refuse(422, "Could not extract text from PDF");
}

Answer parse_resume(const Context& ctx, Caller caller, json body) {
  const std::string* name = string_field(body, "file_name");
  // An empty file_name is refused. resume_id is optional but must be a string when present.
  if (name == nullptr || name->empty()) co_return refusal(400, "file_name is required");
  std::optional<std::string> resume_id;
  if (body.contains("resume_id")) {
    const std::string* id = string_field(body, "resume_id");
    if (id == nullptr) co_return refusal(400, "resume_id must be a string");
    resume_id = *id;
  }
  ResumeText content = co_await resume_text(body);
  if (content.refusal) co_return std::move(*content.refusal);
  // This catches blank "content" or plain-text files, since blank PDF text has already been
  // refused with 422.
  if (is_blank(content.text)) co_return refusal(422, "The resume is empty");
  // The text is copied into the job so content.text can still be returned after the await.
  auto job = [&ctx, user_id = caller.user.id, resume_id, name = *name, text = content.text] {
    std::optional<std::string_view> client_id;
    if (resume_id) client_id = *resume_id;
    return store::resumes::insert(ctx.s.db, user_id, client_id, name, text, ctx.s.now_ms());
  };
  auto stored = co_await http::offload(std::move(job));
  if (!stored) co_return fail(stored.error());
  co_return http::json_response({{"content", std::move(content.text)}});
}

Answer delete_resume(const Context& ctx, Caller caller, json body) {
  const std::string* id = string_field(body, "resume_id");
  if (id == nullptr || id->empty()) co_return refusal(400, "resume_id is required");
  auto job = [&db = ctx.s.db, user_id = caller.user.id, id = *id] {
    return store::resumes::remove(db, user_id, id);
  };
  auto deleted = co_await http::offload(std::move(job));
  if (!deleted)
    co_return refused_as(deleted.error(), Error::Kind::not_found, 404, "No such resume");
  co_return http::json_response({{"deleted", *deleted}});
}

Answer session_start(const Context& ctx, Caller caller, json body) {
  // Only an access-token caller may start a session.
  if (caller.session) co_return refusal(403, "A session token cannot start a session");
  store::NewSession session;
  store::SessionSetup& setup = session.setup;
  // All eight members must be strings, though empty strings are accepted.
  const std::pair<const char*, std::string*> fields[] = {
      {"mode", &session.mode},
      {"company", &setup.company},
      {"job_description", &setup.job_description},
      {"resume_content", &setup.resume_content},
      {"extra_instructions", &setup.extra_instructions},
      {"language", &setup.language},
      {"client_instance_id", &setup.client_instance_id},
      {"app_version", &setup.app_version}};
  for (const auto& [key, out] : fields) {
    const std::string* value = string_field(body, key);
    if (value == nullptr) co_return refusal(400, std::string(key) + " is required");
    *out = *value;
  }
  if (session.mode != "free" && session.mode != "full")
    co_return refusal(400, "mode must be free or full");

  // Only the digest is stored. The plain token leaves the server only in this response.
  auto token = auth::new_opaque_token();
  if (!token) co_return fail(token.error());
  session.user_id = caller.user.id;
  session.token_hash = auth::opaque_token_digest(*token);
  session.id = store::new_uuid();
  const std::int64_t now = ctx.s.now_ms();
  // The key first: when none can be had, nothing is charged.
  auto issue = [&ctx, id = session.id, now] { return issue_key(ctx.keys, id, now); };
  auto key = co_await http::offload(std::move(issue));
  if (!key) co_return fail(key.error());

  // key is captured by reference; it lives in the coroutine frame across the await. The live
  // session is looked up before start so that its Deepgram keys can be revoked afterwards. A
  // failed start deletes the new Deepgram key, and a successful one records the key before
  // revoking the previous session's keys. A failed lookup just leaves previous empty.
  auto job = [&ctx, session = std::move(session), now, &key] {
    // The live session this start ends, whose Deepgram keys go with it.
    auto previous = store::sessions::find_live(ctx.s.db, session.user_id);
    auto started = store::sessions::start(ctx.s.db, session, ctx.s.rules, now);
    if (!started) {
      discard_key(ctx.keys, *key);
      return started;
    }
    remember_key(ctx.s.db, started->id, *key, now);
    if (previous) revoke_session_keys(ctx.keys, ctx.s.db, previous->id, now);
    return started;
  };
  auto started = co_await http::offload(std::move(job));
  // conflict becomes 403 for the free cooldown and payment_required becomes 402. Other errors pass
  // through.
  if (!started) {
    if (started.error().kind == Error::Kind::conflict)
      co_return refusal(403, "Free session cooldown active");
    co_return refused_as(started.error(), Error::Kind::payment_required, 402, "Not enough credits");
  }
  co_return http::json_response({
      {"session_id", started->id},
      {"deepgram_temp_key", std::move(key->key)},
      {"deepgram_key_expires_at", iso(key->expires_at_ms)},
      {"hard_end_at", iso(started->hard_end_at)},
      {"paid_until", iso(started->paid_until)},
      {"session_token", std::move(*token)},
      {"tone_profile", {{"style", "concise"}, {"language", started->setup.language}}},
  });
}

// The session a request without a session id concerns: the token's, else the caller's latest
// live one (not_found when there is none).
Result<std::string> session_of(const Services& s, const Caller& caller) {
  // A session-token caller always gets its own session, even if it has ended.
  if (caller.session) return caller.session->id;
  auto live = store::sessions::find_live(s.db, caller.user.id);
  if (!live) return fail(live.error());
  return live->id;
}

// The caller's session of that id: a session token speaks for its own session only.
bool may_name(const Caller& caller, std::string_view session_id) {
  // An access-token caller may name any id, leaving ownership to the store, which takes the
  // caller's user id.
  return !caller.session || caller.session->id == session_id;
}

constexpr std::string_view not_callers = "Session does not belong to the caller";

Answer session_heartbeat(const Context& ctx, Caller caller, json) {
  // now is read on the coroutine before the job is offloaded.
  auto job = [&ctx, caller = std::move(caller), now = ctx.s.now_ms()]() -> Result<store::Session> {
    auto id = session_of(ctx.s, caller);
    if (!id) return fail(id.error());
    auto session = store::sessions::heartbeat(ctx.s.db, caller.user.id, *id, ctx.s.rules, now);
    // A session the server has ended (here or earlier) keeps no Deepgram key.
    if (session && !session->live()) revoke_session_keys(ctx.keys, ctx.s.db, session->id, now);
    return session;
  };
  auto session = co_await http::offload(std::move(job));
  if (!session)
    co_return refused_as(session.error(), Error::Kind::not_found, 404, "No active session");
  // An ended session is answered with "ended" rather than an error, which is why this route
  // accepts any ended session's token.
  co_return http::json_response(
      {{"status", session->live() ? "active" : "ended"}, {"paid_until", iso(session->paid_until)}});
}

Answer refresh_recognition_key(const Context& ctx, Caller caller, json) {
  const std::int64_t now = ctx.s.now_ms();
  // The refresh is recorded before the key is issued, so a refresh whose key could not be issued
  // has already been counted.
  auto job = [&ctx, caller = std::move(caller), now]() -> Result<IssuedKey> {
    auto id = session_of(ctx.s, caller);
    if (!id) return fail(id.error());
    auto counted =
        store::sessions::record_key_refresh(ctx.s.db, caller.user.id, *id, ctx.s.rules, now);
    if (!counted) return fail(counted.error());
    auto key = issue_key(ctx.keys, *id, now);
    if (key) remember_key(ctx.s.db, *id, *key, now);
    return key;
  };
  auto key = co_await http::offload(std::move(job));
  if (!key) {
    // too_many becomes 429, not_found becomes 404, and every other error passes through.
    if (key.error().kind == Error::Kind::too_many) co_return refusal(429, "Too many key refreshes");
    co_return refused_as(key.error(), Error::Kind::not_found, 404, "No active session");
  }
  co_return http::json_response({{"deepgram_temp_key", std::move(key->key)},
                                 {"deepgram_key_expires_at", iso(key->expires_at_ms)}});
}

// The app's id of a message (a UUID).
constexpr std::size_t max_message_id = 128;

Answer store_messages(const Context& ctx, Caller caller, json body) {
  const std::string* session_id = string_field(body, "session_id");
  auto list = body.find("messages");
  if (session_id == nullptr || list == body.end() || !list->is_array())
    co_return refusal(400, "session_id and messages are required");
  std::vector<store::Message> batch;
  // Every message is validated before ownership is checked, so a malformed batch gets 400 even for
  // another's session. role must be one of two values, question_detected is an optional boolean,
  // and id is an optional string of at most max_message_id bytes.
  for (const json& m : *list) {
    const std::string* role = m.is_object() ? string_field(m, "role") : nullptr;
    const std::string* content = m.is_object() ? string_field(m, "content") : nullptr;
    auto detected = m.is_object() ? m.find("question_detected") : m.end();
    auto client_id = m.is_object() ? m.find("id") : m.end();
    if (role == nullptr || (*role != "interviewer" && *role != "ai_response") ||
        content == nullptr || (detected != m.end() && !detected->is_boolean()))
      co_return refusal(400, "Each message needs a role and a content");
    if (client_id != m.end() && (!client_id->is_string() ||
                                 client_id->get_ref<const std::string&>().size() > max_message_id))
      co_return refusal(400, "A message's id must be a string of at most 128 bytes");
    batch.push_back({*role, *content, detected != m.end() && detected->get<bool>(), 0,
                     client_id != m.end() ? client_id->get<std::string>() : std::string()});
  }
  if (!may_name(caller, *session_id)) co_return refusal(403, not_callers);
  auto job = [&ctx, user_id = caller.user.id, id = *session_id, batch = std::move(batch)] {
    return store::messages::append(ctx.s.db, user_id, id, batch, ctx.s.rules.store_after_end_ms,
                                   ctx.s.now_ms());
  };
  auto stored = co_await http::offload(std::move(job));
  // not_found is answered 403, so a missing session and someone else's look the same.
  if (!stored) co_return refused_as(stored.error(), Error::Kind::not_found, 403, not_callers);
  co_return http::json_response({{"stored", *stored}});
}

Answer session_end(const Context& ctx, Caller caller, json body) {
  const std::string* session_id = string_field(body, "session_id");
  const std::string* reason = string_field(body, "end_reason");
  // Only the two listed end reasons are accepted.
  if (session_id == nullptr || reason == nullptr ||
      (*reason != "user_ended" && *reason != "server_ended"))
    co_return refusal(400, "session_id and a valid end_reason are required");
  if (!may_name(caller, *session_id)) co_return refusal(403, not_callers);
  auto job = [&ctx, user_id = caller.user.id, id = *session_id, reason = *reason] {
    const std::int64_t now = ctx.s.now_ms();
    auto ended = store::sessions::end(ctx.s.db, user_id, id, reason, now);
    // Keys are revoked only after the store has ended the session.
    if (ended) revoke_session_keys(ctx.keys, ctx.s.db, id, now);
    return ended;
  };
  auto ended = co_await http::offload(std::move(job));
  if (!ended) co_return refused_as(ended.error(), Error::Kind::not_found, 403, not_callers);
  co_return http::json_response({{"ok", true}});
}

}  // namespace

void add_routes(http::Router& router, Services& services, RouteOptions options) {
  const config::Config& config = services.config;
  KeySource keys;
  // Secret priority runs options, then config, then the environment, then the development secret.
  // The ttl is given in seconds and stored in milliseconds.
  keys.secret = recognition_secret_for(
      options.recognition_secret.empty() ? config.recognition_secret : options.recognition_secret);
  keys.ttl_ms =
      options.recognition_key_ttl_seconds.value_or(config.recognition_key_ttl_seconds) * 1000;
  deepgram::Account account{.url = config.deepgram_url,
                            .api_key = config.deepgram_api_key,
                            .project_id = config.deepgram_project_id};
  // An account passed in options replaces the configured one. Either is used only when
  // configured(), and signed keys are used otherwise.
  if (options.deepgram) account = *options.deepgram;
  if (account.configured()) keys.deepgram = std::move(account);
  auto ctx = std::make_shared<const Context>(Context{
      services, std::move(keys), std::make_unique<auth::RateLimiter>(options.scrape_limit)});
  router.get("/api/credits", [ctx](const Request& r) { return credits(*ctx, r); });
  router.get("/api/sessions", [ctx](const Request& r) { return sessions_list(*ctx, r); });

  struct Post {
    const char* path;
    Posted handler;
    EndedSessions ended;
    std::size_t body_limit;
  };
  // The heartbeat takes any ended session's token, storing messages and ending take one within the
  // grace time, and all other POST routes refuse ended sessions.
  const Post posts[] = {
      {"/api/scrape-job", scrape_job, EndedSessions::refused, http::default_body_limit},
      {"/api/parse-resume", parse_resume, EndedSessions::refused, resume_body_limit},
      {"/api/delete-resume", delete_resume, EndedSessions::refused, http::default_body_limit},
      {"/api/session-start", session_start, EndedSessions::refused, session_body_limit},
      {"/api/session-heartbeat", session_heartbeat, EndedSessions::any, http::default_body_limit},
      {"/api/refresh-deepgram-key", refresh_recognition_key, EndedSessions::refused,
       http::default_body_limit},
      {"/api/store-messages", store_messages, EndedSessions::within_grace, session_body_limit},
      {"/api/session-end", session_end, EndedSessions::within_grace, http::default_body_limit},
  };
  for (const Post& p : posts) {
    // Each route's lambda holds the shared Context, keeping it alive for as long as the router
    // keeps the route.
    router.post(
        p.path,
        [ctx, handler = p.handler, ended = p.ended](const Request& r) {
          return posted(*ctx, r, ended, handler);
        },
        http::RouteOptions{p.body_limit});
  }
}

}  // namespace talvora::server::api
