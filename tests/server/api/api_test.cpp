// The backend's "/api/" routes on a real server (loopback, port 0) over a fresh database of each
// backend, driven by a real client: what the page reads on each main path, refusals that change
// nothing, the credit rules, the session token and its grace after the end, and recognition keys
// the recognition stand-in's own check accepts. The clock is the test's.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/caller.hpp"
#include "api/routes.hpp"
#include "auth/access_token.hpp"
#include "backends.hpp"
#include "config/config.hpp"
#include "services.hpp"
#include "store/store.hpp"
#include "test_client.hpp"
#include "test_server.hpp"

namespace talvora::server::api {
namespace {

using nlohmann::json;
using store::test::Backend;
using talvora::test::HeaderList;
using talvora::test::Reply;
using talvora::test::RunningServer;
using talvora::test::TestClient;

constexpr std::int64_t start_ms = 1'800'000'000'000;  // 2027-01-15T08:00:00Z
const std::string recognition_secret = "api-test-recognition-secret";
// The job post gives its data as a JobPosting in JSON-LD; the scrape test expects the organization
// name and the description with its tags removed and &#39; turned into an apostrophe.
const std::string job_page = R"(<!doctype html><html><head>
<meta property="og:site_name" content="Northwind Robotics">
<script type="application/ld+json">
{"@type": "JobPosting", "title": "Platform Engineer",
 "hiringOrganization": {"@type": "Organization", "name": "Northwind Robotics"},
 "description": "<p>Run the fleet&#39;s deploy pipeline.</p>"}
</script></head><body><h1>Platform Engineer</h1></body></html>)";

// Reads the whole file in binary mode; a missing file gives an empty string rather than an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Standard base64 with = padding: each three bytes become four characters, a last single byte
// becomes two characters and "==", a last pair three characters and "=". Four bytes, for example,
// give 4 + 2 + 2 = 8 characters.
std::string base64(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Only whole groups of three here; the one or two bytes left are handled below.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                 (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += abc[(v >> 18) & 63], out += abc[(v >> 12) & 63], out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += abc[(v >> 18) & 63], out += abc[(v >> 12) & 63], out += abc[(v >> 6) & 63], out += '=';
  }
  return out;
}

// A valid session-start body; the mode parameter switches between a full and a free session.
json start_body(std::string mode = "full") {
  return {{"mode", mode},
          {"company", "Northwind"},
          {"job_description", "Platform engineer"},
          {"resume_content", "Zoë, 東京"},
          {"extra_instructions", ""},
          {"language", "en"},
          {"client_instance_id", "instance-1"},
          {"app_version", "1.0.0"}};
}

// What the recognition stand-in's own check says of a key at `now_s`: "ok", "expired", ...
std::string recognition_check(const std::string& key, std::int64_t now_s) {
  // Python's check returns nothing for a valid key, so `or "ok"` prints ok; any other result is
  // printed as it is. Directory, secret, key and time go in unquoted, so none of them may hold
  // spaces or shell characters.
  const std::string command =
      "python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); "
      "import recognition_keys as r; "
      "print(r.check(sys.argv[2], sys.argv[3], float(sys.argv[4])) or \"ok\")' " +
      std::string(TALVORA_STANDIN_COMMON_DIR) + " " + recognition_secret + " " + key + " " +
      std::to_string(now_s);
  // The failure text is one no test expects, so the comparison fails visibly.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class ApiTest : public store::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Without a database nothing else is built; TearDown still runs and resets what was never set.
    if (HasFatalFailure()) return;
    config_.jwt_secret = std::string(40, 'k');
    // Lets the scrape route fetch from the loopback page server started below.
    config_.allow_private_fetch = true;
    config_.recognition_secret = recognition_secret;
    tokens_.emplace(*auth::AccessTokens::create(config_.jwt_secret, config_.public_url));
    // The clock reads now_, so advance moves the server's time too; the atomic is read from the
    // server's threads.
    services_.emplace(
        Services{config_, db(), *tokens_, session_rules(config_), [this] { return now_.load(); }});
    http::Router router;
    // Job-post fetches: ten, then (for the length of any test) no more.
    RouteOptions options;
    // At 1e-6 tokens a second one token takes about 11.6 days to return, so after the burst of ten
    // no fetch is allowed again within a test.
    options.scrape_limit = {.per_second = 1e-6, .burst = 10, .max_keys = 100};
    add_routes(router, *services_, options);
    server_.emplace(std::move(router));
    port_ = server_->start();

    // A second server acting as the job site: only /job exists, so any other path answers as not
    // found.
    http::Router pages;
    pages.get("/job", [](const http::Request&) -> talvora::test::Answer {
      co_return http::text_response(job_page, 200, "text/html; charset=utf-8");
    });
    pages_.emplace(std::move(pages));
    pages_port_ = pages_->start();
  }
  void TearDown() override {
    // The servers stop before the store is torn down, so no request reaches a dropped database.
    server_.reset();
    pages_.reset();
    StoreTest::TearDown();
  }

  void advance(std::int64_t ms) { now_ += ms; }

  // Mints an access token on the test clock; a negative ttl_s gives a token that has already
  // expired.
  std::string bearer(const store::User& user, std::int64_t ttl_s = 3600) {
    auth::AccessClaims claims;
    claims.user_id = user.id;
    claims.email = user.email;
    claims.session_id = "sign-in";
    claims.issued_at = now_ / 1000;
    claims.expires_at = now_ / 1000 + ttl_s;
    return "Bearer " + tokens_->mint(claims);
  }

  Reply call(std::string_view method, std::string_view path, HeaderList headers,
             std::string body = {}) {
    // A new client for each call.
    TestClient client(port_);
    return client.request(method, path, headers, std::move(body));
  }
  // A POST with a JSON body (or `raw` text) and the caller's credential header.
  Reply post(std::string_view path, const HeaderList& credential, const json& body) {
    return post_raw(path, credential, body.dump());
  }
  Reply post_raw(std::string_view path, HeaderList headers, std::string raw,
                 std::string type = "application/json") {
    // headers is taken by value, so adding the content type leaves the caller's list unchanged.
    headers.emplace_back("Content-Type", type);
    return call("POST", path, headers, std::move(raw));
  }
  HeaderList as_user(const store::User& user) { return {{"Authorization", bearer(user)}}; }
  static HeaderList as_session(const std::string& token) { return {{"x-session-token", token}}; }

  static json parsed(const Reply& reply) {
    // A body that is not JSON yields a discarded value instead of throwing, so the checks on it
    // simply fail.
    return json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  }
  // Starts a session; its answer.
  json start(const store::User& user, std::string mode = "full") {
    Reply r = post("/api/session-start", as_user(user), start_body(mode));
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r);
  }
  std::int64_t balance(const store::User& user) {
    // -1 when the balance cannot be read, a value no test expects.
    return store::credits::balance(db(), user.id).value_or(-1);
  }
  std::size_t message_count(const store::User& user, const std::string& session_id) {
    auto list = store::messages::list(db(), user.id, session_id);
    // 0 when the list cannot be read.
    return list ? list->size() : 0;
  }
  bool live(const store::User& user, const std::string& session_id) {
    auto s = store::sessions::find(db(), user.id, session_id);
    // False for a session that does not exist as well as for an ended one.
    return s && s->live();
  }

  config::Config config_;
  std::optional<auth::AccessTokens> tokens_;
  std::optional<Services> services_;
  std::atomic<std::int64_t> now_{start_ms};
  std::optional<RunningServer> server_, pages_;
  std::uint16_t port_ = 0, pages_port_ = 0;
};

TEST_P(ApiTest, EachMainPathAnswersWhatThePageReads) {
  store::User user = make_user(3);
  const HeaderList me = as_user(user);

  Reply credits = call("GET", "/api/credits", me);
  EXPECT_EQ(credits.status, 200);
  EXPECT_EQ(parsed(credits), json::parse(R"({"balance":3,"last_free_session_end":null})"));

  // The spaces around the URL are expected to be trimmed.
  Reply job = post("/api/scrape-job", me,
                   {{"url", " http://127.0.0.1:" + std::to_string(pages_port_) + "/job "}});
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(parsed(job), json::parse(R"({"company":"Northwind Robotics",
                                         "jobDescription":"Run the fleet's deploy pipeline."})"));

  // Résumés: text as the page saves it, a text file and a PDF; each kept under its id.
  const std::string pdf = read_file(TALVORA_E2E_FIXTURES "/resume.pdf");
  const json uploads[] = {
      {{"content", "Zoë — 東京"}, {"file_name", "cv.txt"}, {"resume_id", "r-text"}},
      {{"file_base64", base64("Zoë Ångström 🚀")},
       {"mime_type", "text/plain"},
       {"file_name", "cv.txt"},
       {"resume_id", "r-file"}},
      {{"file_base64", base64(pdf)},
       {"mime_type", "application/pdf"},
       {"file_name", "cv.pdf"},
       {"resume_id", "r-pdf"}}};
  // The text each upload must contain, in the order of uploads; the PDF fixture's text contains
  // "Grace Hopper".
  const std::string texts[] = {"Zoë — 東京", "Zoë Ångström 🚀", "Grace Hopper"};
  for (int i = 0; i < 3; ++i) {
    Reply r = post("/api/parse-resume", me, uploads[i]);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(parsed(r).value("content", "").find(texts[i]), std::string::npos) << r.body;
  }
  // Three résumés are kept because each has its own resume_id.
  EXPECT_EQ(store::resumes::list(db(), user.id)->size(), 3u);
  Reply deleted = post("/api/delete-resume", me, {{"resume_id", "r-file"}});
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(parsed(deleted), json::parse(R"({"deleted":1})"));
  EXPECT_EQ(store::resumes::list(db(), user.id)->size(), 2u);

  // A full session: the fields the page reads, its token doing the session's requests.
  json s = start(user);
  const std::string id = s.value("session_id", "");
  // On the test clock from 08:00: the recognition key lasts 10 minutes, the paid block 30 minutes,
  // and the session ends at the latest after 4 hours.
  EXPECT_EQ(s["deepgram_key_expires_at"], "2027-01-15T08:10:00.000Z");
  EXPECT_EQ(s["paid_until"], "2027-01-15T08:30:00.000Z");
  EXPECT_EQ(s["hard_end_at"], "2027-01-15T12:00:00.000Z");
  EXPECT_EQ(s["tone_profile"], json::parse(R"({"style":"concise","language":"en"})"));
  ASSERT_TRUE(s["session_token"].is_string());
  const HeaderList token = as_session(s["session_token"]);
  // A full start takes one credit: 3 becomes 2.
  EXPECT_EQ(balance(user), 2);

  // One minute on, the heartbeat is still inside the paid block, so paid_until stays at 08:30.
  advance(60'000);
  Reply beat = post("/api/session-heartbeat", token, json::object());
  EXPECT_EQ(parsed(beat),
            json::parse(R"({"status":"active","paid_until":"2027-01-15T08:30:00.000Z"})"));
  Reply key = post("/api/refresh-deepgram-key", token, json::object());
  EXPECT_EQ(key.status, 200);
  // Refreshed at 08:01, the new key lasts until 08:11, ten minutes from the refresh.
  EXPECT_EQ(parsed(key)["deepgram_key_expires_at"], "2027-01-15T08:11:00.000Z");
  Reply stored =
      post("/api/store-messages", token,
           {{"session_id", id},
            {"messages",
             {{{"role", "interviewer"}, {"content", "Why us?"}, {"question_detected", true}},
              {{"role", "ai_response"}, {"content", "Robots."}}}}});
  EXPECT_EQ(parsed(stored), json::parse(R"({"stored":2})"));
  // Ending at 08:02 gives the 120 seconds the list reports.
  advance(60'000);
  Reply ended = post("/api/session-end", token, {{"session_id", id}, {"end_reason", "user_ended"}});
  EXPECT_EQ(parsed(ended), json::parse(R"({"ok":true})"));

  Reply list = call("GET", "/api/sessions", me);
  EXPECT_EQ(parsed(list), json::parse(R"({"sessions":[{"id":")" + id + R"(","company":"Northwind",
      "mode":"full","started_at":"2027-01-15T08:00:00.000Z","ended_at":"2027-01-15T08:02:00.000Z",
      "duration_seconds":120,"ai_requests_count":1}]})"));
}

TEST_P(ApiTest, RecognitionKeysPassTheRecognitionStandInsCheckUntilTheyExpire) {
  store::User user = make_user(1);
  json s = start(user);
  const std::string key = s.value("deepgram_temp_key", "");
  const std::int64_t now_s = start_ms / 1000;
  // The key lasts 600 seconds: still valid at 599, expired at exactly 600.
  EXPECT_EQ(recognition_check(key, now_s + 599), "ok");
  EXPECT_EQ(recognition_check(key, now_s + 600), "expired");
  Reply fresh = post("/api/refresh-deepgram-key", as_session(s["session_token"]), json::object());
  const std::string other = parsed(fresh).value("deepgram_temp_key", "");
  EXPECT_NE(other, key);
  EXPECT_EQ(recognition_check(other, now_s), "ok");
  EXPECT_EQ(recognition_check(other.substr(0, other.size() - 2) + "AA", now_s), "forged");
}

TEST_P(ApiTest, ScrapeFailuresAreAnsweredAsAnErrorTextThePageShows) {
  store::User user = make_user(1);
  // Each failure is a 200 whose only member is "error", the text the page shows.
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"not a url", "Please enter a valid job posting URL"},
      {"ftp://127.0.0.1/job", "Please enter a valid job posting URL"},
      {"http:///job", "Please enter a valid job posting URL"},
      {"http://127.0.0.1:1/closed", "Could not read the job post: The site could not be reached"},
      {"http://127.0.0.1:" + std::to_string(pages_port_) + "/nothing",
       "Could not read the job post: The page was not found"},
  };
  for (const auto& c : cases) {
    Reply r = post("/api/scrape-job", as_user(user), {{"url", c.url}});
    EXPECT_EQ(r.status, 200) << c.url;
    json body = parsed(r);
    EXPECT_EQ(body["error"], c.error) << c.url;
    EXPECT_EQ(body.size(), 1u) << r.body;
  }
  // Without the development setting, this machine's own addresses are not fetched.
  config_.allow_private_fetch = false;
  Reply r = post("/api/scrape-job", as_user(user),
                 {{"url", "http://127.0.0.1:" + std::to_string(pages_port_) + "/job"}});
  EXPECT_EQ(parsed(r)["error"],
            "Could not read the job post: That address is on a private network");
  // A blank URL is refused with 400 instead of an answered error text.
  EXPECT_EQ(post("/api/scrape-job", as_user(user), {{"url", "  "}}).status, 400);
}

TEST_P(ApiTest, JobPostFetchesAreLimitedPerAccount) {
  // Two accounts, because the fetch limit is kept per account.
  store::User user = make_user(1), other = make_user(1);
  const json url = {{"url", "http://127.0.0.1:" + std::to_string(pages_port_) + "/job"}};
  // The ten fetches of the burst.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post("/api/scrape-job", as_user(user), url).status, 200);
  Reply limited = post("/api/scrape-job", as_user(user), url);
  EXPECT_EQ(limited.status, 429);
  EXPECT_TRUE(parsed(limited)["error"]["message"].is_string());
  // The other account still has its own ten fetches.
  EXPECT_EQ(parsed(post("/api/scrape-job", as_user(other), url))["company"], "Northwind Robotics");
}

// Every refusal answers its status with {"error":{"message":...}} and leaves balances, sessions,
// messages and résumés as they were.
TEST_P(ApiTest, RefusalsAnswerTheirStatusAndChangeNothing) {
  // Each account gets two credits so that both can start a full session.
  store::User me = make_user(2), other = make_user(2), disabled = make_user(2);
  json mine = start(me), theirs = start(other);
  const std::string my_id = mine["session_id"], their_id = theirs["session_id"];
  ASSERT_TRUE(store::resumes::insert(db(), other.id, "their-cv", "cv.txt", "text", start_ms));
  ASSERT_TRUE(store::users::disable(db(), disabled.id, start_ms));
  const HeaderList user = as_user(me);
  const HeaderList token = as_session(mine["session_token"]);
  const std::string disabled_token = bearer(disabled);
  // A ttl of -1 gives a token that expired one second before now.
  const std::string expired = bearer(me, -1);
  const json message = {{"role", "interviewer"}, {"content", "Hi"}};
  const std::string full_start = start_body().dump();

  const struct {
    std::string name, path;
    HeaderList headers;
    std::string body;
    int status;
    std::string message;  // empty: not checked
  } cases[] = {
      {"bad JSON", "/api/session-start", user, "{\"mode\":", 400, "Malformed JSON body"},
      {"duplicate member", "/api/session-start", user,
       R"({"mode":"full","mode":"free",)" + full_start.substr(1), 400, "Malformed JSON body"},
      {"not an object", "/api/session-start", user, "[]", 400, ""},
      {"missing field", "/api/session-start", user,
       [&] {
         json b = start_body();
         b.erase("app_version");
         return b.dump();
       }(),
       400, "app_version is required"},
      {"mistyped field", "/api/session-start", user,
       [&] {
         json b = start_body();
         b["company"] = 5;
         return b.dump();
       }(),
       400, "company is required"},
      {"unknown mode", "/api/session-start", user,
       [&] {
         json b = start_body();
         b["mode"] = "paid";
         return b.dump();
       }(),
       400, ""},
      {"session token starting a session", "/api/session-start", token, full_start, 403, ""},
      {"no credential", "/api/session-start", {}, full_start, 401, "Missing credentials"},
      {"not a bearer",
       "/api/credits",
       {{"Authorization", "Basic abc"}},
       "",
       401,
       "Missing credentials"},
      {"expired token",
       "/api/session-start",
       {{"Authorization", expired}},
       full_start,
       401,
       "Token expired"},
      {"forged token",
       "/api/credits",
       {{"Authorization", expired + "x"}},
       "",
       401,
       "Invalid token"},
      {"disabled account",
       "/api/session-start",
       {{"Authorization", disabled_token}},
       full_start,
       401,
       ""},
      {"unknown session token", "/api/session-heartbeat", as_session(std::string(43, 'A')), "{}",
       401, "Invalid or expired session token"},
      {"another account's session: messages", "/api/store-messages", user,
       json{{"session_id", their_id}, {"messages", {message}}}.dump(), 403, ""},
      {"another session than the token's: messages", "/api/store-messages", token,
       json{{"session_id", their_id}, {"messages", {message}}}.dump(), 403, ""},
      {"another account's session: end", "/api/session-end", user,
       json{{"session_id", their_id}, {"end_reason", "user_ended"}}.dump(), 403, ""},
      {"another account's résumé", "/api/delete-resume", user,
       json{{"resume_id", "their-cv"}}.dump(), 404, "No such resume"},
      {"unknown role", "/api/store-messages", user,
       json{{"session_id", my_id}, {"messages", {{{"role", "system"}, {"content", "x"}}}}}.dump(),
       400, ""},
      {"mistyped question flag", "/api/store-messages", user,
       json{{"session_id", my_id},
            {"messages", {{{"role", "interviewer"}, {"content", "x"}, {"question_detected", 1}}}}}
           .dump(),
       400, ""},
      {"a message id that is no string", "/api/store-messages", user,
       json{{"session_id", my_id},
            {"messages", {{{"role", "interviewer"}, {"content", "x"}, {"id", 7}}}}}
           .dump(),
       400, ""},
      {"unknown end reason", "/api/session-end", user,
       json{{"session_id", my_id}, {"end_reason", "bored"}}.dump(), 400, ""},
      {"résumé not base64", "/api/parse-resume", user,
       json{{"file_name", "a.pdf"}, {"file_base64", "%%%"}, {"mime_type", "application/pdf"}}
           .dump(),
       400, ""},
      {"broken PDF", "/api/parse-resume", user,
       json{{"file_name", "a.pdf"},
            {"file_base64", "JVBERi0AAQ=="},
            {"mime_type", "application/pdf"}}
           .dump(),
       422, "Could not extract text from PDF"},
      {"unsupported file", "/api/parse-resume", user,
       json{{"file_name", "a.doc"}, {"file_base64", "AAAA"}, {"mime_type", "application/msword"}}
           .dump(),
       415, ""},
      {"blank résumé", "/api/parse-resume", user,
       json{{"file_name", "a.txt"}, {"content", " \n "}}.dump(), 422, "The resume is empty"},
      {"over-long body", "/api/session-start", user, std::string(3 << 20, ' '), 413, ""},
  };
  // A fingerprint of each account: balance, ledger length, résumé count, and each session with its
  // live or ended state and message count; any change made by a refusal shows as a different
  // string.
  auto state = [&] {
    std::ostringstream out;
    for (const store::User* u : {&me, &other, &disabled}) {
      out << balance(*u) << ' ' << store::credits::ledger(db(), u->id)->size() << ' '
          << store::resumes::list(db(), u->id)->size() << ' ';
      auto sessions = store::sessions::list(db(), u->id);
      for (const auto& s : sessions.value_or(std::vector<store::SessionSummary>{}))
        out << s.id << (s.ended_at ? " ended " : " live ") << message_count(*u, s.id) << ' ';
    }
    return out.str();
  };
  const std::string before = state();
  for (const auto& c : cases) {
    // /api/credits is the one GET among the cases.
    Reply r = c.path == "/api/credits" ? call("GET", c.path, c.headers)
                                       : post_raw(c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    json body = parsed(r);
    EXPECT_TRUE(body["error"]["message"].is_string()) << c.name << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(body["error"]["message"], c.message) << c.name;
    }
    EXPECT_EQ(state(), before) << c.name;
  }
  // A valid body sent as text/plain is refused with 415 for its content type.
  Reply text = post_raw("/api/session-start", user, full_start, "text/plain");
  EXPECT_EQ(text.status, 415);
  EXPECT_EQ(state(), before);
}

TEST_P(ApiTest, CreditRulesThroughTheApi) {
  store::User user = make_user(2);
  // One credit left after the first full start.
  json first = start(user);
  EXPECT_EQ(balance(user), 1);
  json second = start(user);  // at once: the first ends, the second pays its own block
  EXPECT_EQ(balance(user), 0);
  EXPECT_FALSE(live(user, first["session_id"]));
  EXPECT_TRUE(live(user, second["session_id"]));

  // Heartbeats of the ended first session (its token is still accepted) charge nothing.
  Reply old = post("/api/session-heartbeat", as_session(first["session_token"]), json::object());
  EXPECT_EQ(parsed(old)["status"], "ended");
  EXPECT_EQ(balance(user), 0);
  // A session token speaks for its own session only, even one of the same account.
  Reply elsewhere = post("/api/store-messages", as_session(first["session_token"]),
                         {{"session_id", second["session_id"]},
                          {"messages", {{{"role", "interviewer"}, {"content", "x"}}}}});
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(message_count(user, second["session_id"]), 0u);

  // A full start without credits is refused and changes nothing.
  Reply broke = post("/api/session-start", as_user(user), start_body());
  EXPECT_EQ(broke.status, 402);
  EXPECT_EQ(parsed(broke)["error"]["message"], "Not enough credits");
  EXPECT_TRUE(live(user, second["session_id"]));

  // Paid time runs out: unpaid for the grace time, the server ends it.
  store::credits::add(db(), user.id, 1, "test", now_);
  // 30 minutes on it is 08:30, the end of the paid block; the heartbeat pays the next one, until
  // 09:00, taking the balance from 1 to 0.
  advance(30 * 60'000);
  Reply beat = post("/api/session-heartbeat", as_session(second["session_token"]), json::object());
  EXPECT_EQ(parsed(beat),
            json::parse(R"({"status":"active","paid_until":"2027-01-15T09:00:00.000Z"})"));
  EXPECT_EQ(balance(user), 0);
  // A second heartbeat at the same moment does not pay again.
  beat = post("/api/session-heartbeat", as_session(second["session_token"]), json::object());
  EXPECT_EQ(parsed(beat)["paid_until"], "2027-01-15T09:00:00.000Z");  // the same block once
  // At 09:02 the session is two minutes past its paid end with no credit left, and the heartbeat
  // reports it ended.
  advance(32 * 60'000);
  beat = post("/api/session-heartbeat", as_session(second["session_token"]), json::object());
  EXPECT_EQ(parsed(beat)["status"], "ended");

  // The free session, then its cooldown.
  json free = start(user, "free");
  // A free session has no paid time beyond its hard end.
  EXPECT_EQ(free["hard_end_at"], free["paid_until"]);
  Reply end = post("/api/session-end", as_session(free["session_token"]),
                   {{"session_id", free["session_id"]}, {"end_reason", "user_ended"}});
  EXPECT_EQ(end.status, 200);
  Reply credits = call("GET", "/api/credits", as_user(user));
  // The free session started and ended at 09:02.
  EXPECT_EQ(parsed(credits)["last_free_session_end"], "2027-01-15T09:02:00.000Z");
  // Refused 14 minutes after the free session ended, allowed after 15.
  advance(14 * 60'000);
  Reply cooling = post("/api/session-start", as_user(user), start_body("free"));
  EXPECT_EQ(cooling.status, 403);
  EXPECT_EQ(parsed(cooling)["error"]["message"], "Free session cooldown active");
  advance(60'000);
  start(user, "free");
}

TEST_P(ApiTest, SessionTokenWorksDuringTheSessionAndStoresMessagesOnlyWithinTheGrace) {
  store::User user = make_user(1);
  json s = start(user);
  const std::string id = s["session_id"];
  const HeaderList token = as_session(s["session_token"]);
  const json batch = {{"session_id", id},
                      {"messages", {{{"role", "ai_response"}, {"content", "A"}}}}};

  // Key refreshes: five a minute.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(post("/api/refresh-deepgram-key", token, json::object()).status, 200) << i;
  Reply limited = post("/api/refresh-deepgram-key", token, json::object());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(parsed(limited)["error"]["message"], "Too many key refreshes");
  advance(61'000);
  EXPECT_EQ(post("/api/refresh-deepgram-key", token, json::object()).status, 200);

  EXPECT_EQ(post("/api/store-messages", token, batch).status, 200);
  EXPECT_EQ(
      post("/api/session-end", token, {{"session_id", id}, {"end_reason", "user_ended"}}).status,
      200);
  // After the end: the transcript's last batches still arrive, nothing else does.
  EXPECT_EQ(post("/api/refresh-deepgram-key", token, json::object()).status, 401);
  EXPECT_EQ(call("GET", "/api/credits", token).status, 401);
  // Exactly store_after_end_seconds after the end, messages and ends are still taken; one
  // millisecond later they are refused.
  advance(config_.store_after_end_seconds * 1000);
  EXPECT_EQ(post("/api/store-messages", token, batch).status, 200);
  EXPECT_EQ(
      post("/api/session-end", token, {{"session_id", id}, {"end_reason", "user_ended"}}).status,
      200);
  advance(1);
  EXPECT_EQ(post("/api/store-messages", token, batch).status, 401);
  EXPECT_EQ(
      post("/api/session-end", token, {{"session_id", id}, {"end_reason", "user_ended"}}).status,
      401);
  // The heartbeat still tells an app that was away that its session has ended.
  Reply beat = post("/api/session-heartbeat", token, json::object());
  EXPECT_EQ(parsed(beat)["status"], "ended") << beat.body;
  EXPECT_EQ(post("/api/store-messages", as_user(user), batch).status, 401);
  // The batch sent during the session and the one sent within the grace time.
  EXPECT_EQ(message_count(user, id), 2u);
}

// The check the answer routes are given: a live session's token or a valid access token.
TEST_P(ApiTest, CallerCheckTakesALiveSessionOrAnAccessToken) {
  store::User user = make_user(1);
  json s = start(user);
  auto check = caller_check(*services_);
  // Builds a request with one header, or with none when the name is empty.
  auto with = [](std::string name, std::string value) {
    http::Request request;
    if (!name.empty()) request.headers.emplace(std::move(name), std::move(value));
    return request;
  };
  EXPECT_TRUE(check(with("x-session-token", s["session_token"])));
  // The header names are lowercase here, unlike in the other tests' requests.
  EXPECT_TRUE(check(with("authorization", bearer(user))));
  EXPECT_EQ(check(with("", "")).error().kind, Error::Kind::unauthorized);
  // Ending the session directly in the store, not through a route, is enough for its token to be
  // refused.
  ASSERT_TRUE(
      store::sessions::end(db(), user.id, s["session_id"].get<std::string>(), "user_ended", now_));
  EXPECT_EQ(check(with("x-session-token", s["session_token"])).error().kind,
            Error::Kind::unauthorized);
}

// Runs every test of the suite once for each store backend.
TALVORA_ON_BOTH_BACKENDS(ApiTest);

}  // namespace
}  // namespace talvora::server::api
