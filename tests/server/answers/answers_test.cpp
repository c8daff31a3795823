// What the routes refuse before a provider sees anything: callers without a credential, bodies that
// are not JSON objects, fields of the wrong type, sizes over the limits. What the offline screen
// analysis makes of real screenshots.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>

#include "answers/offline.hpp"
#include "fixture.hpp"
#include "store/users.hpp"

namespace talvora::test {
namespace {

using nlohmann::json;
using server::answers::OfflineProvider;

constexpr std::string_view kDetect = "/api/detect-question";
constexpr std::string_view kAnswer = "/api/generate-response";
constexpr std::string_view kScreen = "/api/analyze-screen";

// The smallest body generate-response accepts: a question and an empty history.
const char* const kQuestion = R"({"transcription":"Why?","conversation_history":[]})";

// One request and its expected refusal. Each case runs on a new connection.
struct Case {
  std::string name;
  std::string_view target;
  HeaderList headers;
  std::string body;
  int status;
  std::string message;  // of the error; empty: not checked (a 200)
};

// The cases pin down the order of checks. The credential is checked before anything else, so a bad
// body without one is still a 401. The content type is checked before the body is parsed.
TEST(AnswersRoutes, RefuseCallersAndBodiesTheyCannotTake) {
  auto provider = instant_offline();
  AnswersServer server(provider);
  const HeaderList json_only = {{"Content-Type", "application/json"}};
  const HeaderList wrong_token = {{"Authorization", "Bearer someone-else"},
                                  {"Content-Type", "application/json"}};
  // A session token is accepted in place of a bearer token. The media type is matched
  // case-insensitively and may carry parameters.
  const HeaderList session = {{"x-session-token", "caller-session-token"},
                              {"Content-Type", "Application/JSON; charset=utf-8"}};
  const HeaderList text_body = {{"Authorization", "Bearer caller-access-token"},
                                {"Content-Type", "text/plain"}};
  const HeaderList caller = caller_headers();
  // This text is one byte over 32 KiB, enough to exceed the transcript and transcription limits
  // the 413 rows expect.
  const std::string long_text(32 * 1024 + 1, 'a');
  json many = json::array();
  // 51 history items, one more than the route takes according to the "too many items" row.
  for (int i = 0; i < 51; ++i) many.push_back({{"question", "q"}});

  // Duplicate members and invalid UTF-8 both count as malformed JSON, not just unparsable text.
  // "/9j/2Q=" lacks base64 padding, and a line break inside the screenshot is also refused.
  const Case cases[] = {
      {"no credential", kDetect, json_only, R"({"transcript":"Why?"})", 401, "Missing credentials"},
      {"wrong token", kAnswer, wrong_token, kQuestion, 401, "Missing credentials"},
      {"no credential, bad body", kScreen, json_only, "{", 401, "Missing credentials"},
      {"session token, JSON with parameters", kDetect, session, R"({"transcript":"Why?"})", 200,
       ""},
      {"not JSON", kDetect, text_body, R"({"transcript":"Why?"})", 415,
       "Content-Type must be application/json"},
      {"no content type",
       kAnswer,
       {{"Authorization", "Bearer caller-access-token"}},
       kQuestion,
       415,
       "Content-Type must be application/json"},
      {"malformed", kDetect, caller, R"({"transcript":"Why?")", 400, "Malformed JSON body"},
      {"empty", kAnswer, caller, "", 400, "Malformed JSON body"},
      {"duplicate member", kDetect, caller, R"({"transcript":"Why?","transcript":"Hi."})", 400,
       "Malformed JSON body"},
      {"not an object", kScreen, caller, R"(["/9j/2Q=="])", 400, "JSON body must be an object"},
      {"invalid UTF-8", kDetect, caller, "{\"transcript\":\"Wh\xff?\"}", 400,
       "Malformed JSON body"},
      {"transcript too long", kDetect, caller, json{{"transcript", long_text}}.dump(), 413,
       "transcript is too long"},
      {"question too long", kAnswer, caller,
       json{{"transcription", long_text}, {"conversation_history", json::array()}}.dump(), 413,
       "transcription is too long"},
      {"history too long", kAnswer, caller,
       json{{"transcription", "Why?"}, {"conversation_history", many}}.dump(), 413,
       "conversation_history has too many items"},
      {"tone profile of any shape", kAnswer, caller,
       json{{"transcription", "Why?"},
            {"conversation_history", json::array()},
            {"tone_profile", {{"formal", true}}}}
           .dump(),
       200, ""},
      {"no screenshot", kScreen, caller, R"({"previousContext":"x"})", 400,
       "screenshot is required"},
      {"empty screenshot", kScreen, caller, R"({"screenshot":""})", 400, "screenshot is required"},
      {"screenshot not base64", kScreen, caller, R"({"screenshot":"/9j/2Q="})", 400,
       "screenshot is not valid base64"},
      {"screenshot with line breaks", kScreen, caller, R"({"screenshot":"/9j/\n2Q=="})", 400,
       "screenshot is not valid base64"},
      {"screenshot not a JPEG", kScreen, caller, R"({"screenshot":"aGVsbG8="})", 400,
       "screenshot is not a whole JPEG image"},
      {"screen text of the wrong type", kScreen, caller,
       R"({"screenshot":"/9j/2Q==","jobDescription":42})", 400, "jobDescription must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server.port());
    const Reply reply = client.request("POST", c.target, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.message.empty()) {
      // Parsing with exceptions off turns a non-JSON reply into a discarded value. That cannot
      // equal the expected object, so the check fails instead of throwing.
      EXPECT_EQ(json::parse(reply.body, nullptr, false),
                (json{{"error", {{"message", c.message}}}}));
    }
  }
}

TEST(AnswersRoutes, CallersAreIdentifiedAsOnEveryApiRoute) {
  auto provider = instant_offline();
  // Callers::backend uses the server's real identification, so the token must be minted and tied
  // to a stored user.
  AnswersServer server(provider, Callers::backend);
  server::Services& services = server.services();
  const std::int64_t now_ms = services.now_ms();
  server::store::NewUser account;
  account.email = "caller@example.com";
  auto user = server::store::users::create(services.db, account, now_ms);
  ASSERT_TRUE(user.has_value()) << user.error().message;
  server::auth::AccessClaims claims;
  claims.user_id = user->id;
  claims.email = user->email;
  claims.session_id = "session";
  // The claims are in seconds while now_ms is in milliseconds. The token is valid for 600 seconds
  // from now.
  claims.issued_at = now_ms / 1000;
  claims.expires_at = now_ms / 1000 + 600;
  const std::string token = services.tokens.mint(claims);
  const auto post = [&](const HeaderList& credential) {
    HeaderList headers = credential;
    headers.emplace_back("Content-Type", "application/json");
    TestClient client(server.port());
    return client.request("POST", std::string(kDetect), headers, R"({"transcript":"Why?"})");
  };
  EXPECT_EQ(post({{"Authorization", "Bearer " + token}}).status, 200);
  EXPECT_EQ(post({}).status, 401);
  // An extra character breaks the token's signature, so the call is refused like a missing
  // credential.
  EXPECT_EQ(post({{"Authorization", "Bearer " + token + "x"}}).status, 401);
  EXPECT_EQ(post({{"x-session-token", "not-a-session"}}).status, 401);
  // The token is still unexpired, yet disabling its user makes every route refuse it.
  ASSERT_TRUE(server::store::users::disable(services.db, user->id, now_ms).has_value());
  EXPECT_EQ(post({{"Authorization", "Bearer " + token}}).status, 401);
}

// Bodies over a route's limit are refused from the announced length alone; a screenshot of up to
// 12 MiB passes.
TEST(AnswersRoutes, BodiesOverTheRouteLimitAre413) {
  auto provider = instant_offline();
  AnswersServer server(provider);
  struct Announced {
    std::string_view target;
    std::size_t length;
  };
  // Each length is one byte over the route's limit: 256 KiB, 2 MiB and 12 MiB. Only the headers
  // are sent, so the 413 must come from Content-Length alone.
  const Announced over[] = {
      {kDetect, 256 * 1024 + 1}, {kAnswer, 2 * 1024 * 1024 + 1}, {kScreen, 12 * 1024 * 1024 + 1}};
  for (const Announced& a : over) {
    SCOPED_TRACE(std::string(a.target));
    TestClient client(server.port());
    client.send_raw("POST " + std::string(a.target) +
                    " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer caller-access-token\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(a.length) + "\r\n\r\n");
    EXPECT_EQ(client.read_reply().status, 413);
  }

  // A large screenshot (about 11 MiB of base64) is read and answered.
  std::string jpeg_base64 = "/9j/";
  // The length is rounded down to a multiple of 4 so the base64 stays valid. 11 MiB, 11534336
  // characters, already is one. With its markers the body stays under the 12 MiB limit.
  jpeg_base64.append(11 * 1024 * 1024 / 4 * 4, 'A');
  jpeg_base64 += "/9k=";  // ... FF D9
  TestClient client(server.port());
  const Reply reply = client.request("POST", std::string(kScreen), caller_headers(),
                                     json{{"screenshot", jpeg_base64}}.dump());
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  // The offline provider answers every screen request with the notice first.
  EXPECT_TRUE(reply.body.starts_with(OfflineProvider::screen_notice));
}

// Reads a test image whole, in binary. A missing file is reported as a test failure and yields an
// empty string.
std::string ocr_fixture(const std::string& name) {
  std::ifstream in(std::string(TALVORA_OCR_FIXTURE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// sodium_base64_encoded_len counts the terminating NUL. For example, 3 bytes give 4 characters
// plus 1, and the string is cut back to 4.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The offline screen analysis quotes what OCR reads on the screenshot, indentation kept, and the
// role's line that shares most words with it (the longest when nothing was read); a screenshot OCR
// cannot read is said to be so in the text of a stream that still ends as usual.
TEST(AnswersOfflineScreen, QuotesTheScreenshotsTextOrSaysWhyItHasNone) {
  auto provider = instant_offline();
  AnswersServer server(provider);
  const std::string code = ocr_fixture("code_light.jpg");
  // Whole by its markers, so the route passes it on, but its middle is gone.
  const std::string cut = code.substr(0, code.size() / 2) + "\xff\xd9";
  struct Screen {
    const char* name;
    std::string jpeg;
    std::vector<std::string> parts;  // in this order, the first right after the notice
  };
  const Screen screens[] = {
      // Lines tesseract reads without a slip (it misreads a bracket or a digit elsewhere).
      {"code",
       code,
       {"The screen reads:\n> def merge(left, right):\n>     result = []\n>     while left and "
        "right:\n>         if left[0] <= ",
        "\n>         else:\n>             result.",
        "\n>\n>     return result + left + right\n"
        "Relevant to the role: “Merge sorted results from left and right shards”.\n"}},
      {"blank",
       ocr_fixture("blank.jpg"),
       {"No text could be read on the screen.\nRelevant to the role: “Merge sorted results from "
        "left and right shards”.\n"}},
      {"cut short",
       cut,
       {"No text could be read on the screen: the screenshot is truncated or corrupt.\n"
        "Relevant to the role: “Merge sorted results from left and right shards”.\n"}},
  };
  for (const Screen& screen : screens) {
    SCOPED_TRACE(screen.name);
    TestClient client(server.port());
    const Reply reply = client.request(
        "POST", std::string(kScreen), caller_headers(),
        json{{"screenshot", base64(screen.jpeg)},
             {"jobDescription", "Go services\nMerge sorted results from left and right shards"}}
            .dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(reply.body.starts_with(std::string(OfflineProvider::screen_notice) + "\n"))
        << reply.body;
    // at starts just past the notice and its newline. Each later part is searched for after the
    // end of the one before, so the parts must appear in order.
    std::size_t at = OfflineProvider::screen_notice.size() + 1;
    for (const std::string& part : screen.parts) {
      const std::size_t found = reply.body.find(part, at);
      ASSERT_NE(found, std::string::npos) << part << "\nin\n" << reply.body;
      // Only the first part must sit exactly at at. The later ones may have unchecked text before
      // them.
      EXPECT_TRUE(at != OfflineProvider::screen_notice.size() + 1 || found == at) << reply.body;
      at = found + part.size();
    }
    // Every outcome, unreadable ones included, ends with the same approach sentence.
    EXPECT_TRUE(reply.body.ends_with("name the edge cases.")) << reply.body;
  }
}

// Quoting text as read: blank lines around it dropped, those inside kept as bare quote marks,
// trailing white space of a line dropped and its indentation kept.
TEST(AnswersOfflineScreen, QuotesLinesAsRead) {
  // A default request has no job description, so no "Relevant to the role" line appears. The
  // leading and trailing blank lines go, the tab after the colon goes, and the inner blank line
  // becomes a bare ">".
  server::answers::ScreenRequest request;
  const std::string text =
      OfflineProvider::screen_text(request, "\n  \n  for x in y:\t\n\n      f(x)  \n\n");
  EXPECT_EQ(text,
            std::string(OfflineProvider::screen_notice) +
                "\nThe screen reads:\n>   for x in y:\n>\n>       f(x)\nApproach: restate the "
                "task, clarify the input limits, write the simple version first, then "
                "improve it and name the edge cases.");
}

}  // namespace
}  // namespace talvora::test
