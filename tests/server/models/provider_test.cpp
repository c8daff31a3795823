// The model-backed provider behind the real answer routes, talking to the model server stand-in:
// what the page receives (the model's text, a clear sentence when the model fails, the rules when
// detection cannot be had in time) and that closing the page's stream closes the model's.
#include "answers/openai_provider.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "answers/prompts.hpp"
#include "answers/rules.hpp"
#include "base/utf8_lossy.hpp"
#include "fixture.hpp"
#include "model_standin.hpp"
#include "support/eventually.hpp"

namespace talvora::test {
namespace {

using nlohmann::json;
using server::answers::OpenAiOptions;
using server::answers::OpenAiProvider;

// Expected end of each answer the model streams in these tests.
const std::string kTail = "über 日本語 ✓ — done.";

class OpenAiAnswers : public ModelStandinSuite {
 protected:
  // Generous first-byte and idle limits, so that only cases which shorten them time out;
  // answer_model picks which server model answers, and the detection test shortens detect_timeout.
  static OpenAiOptions options(std::string answer_model = "standin") {
    OpenAiOptions o;
    o.client.base_url = standin_->base_url();
    o.client.api_key = ModelStandin::key;
    o.client.first_byte = std::chrono::seconds(30);
    o.client.idle = std::chrono::seconds(20);
    o.answer_model = std::move(answer_model);
    o.detect_timeout = std::chrono::milliseconds(1500);
    return o;
  }

  // Reads the page's stream until next_chunk returns nothing, checking that each chunk holds only
  // whole UTF-8 characters.
  static std::string read_all(StreamedPost& post) {
    std::string text;
    while (auto chunk = post.next_chunk()) {
      EXPECT_EQ(utf8_lossy(*chunk), *chunk);
      text += *chunk;
    }
    return text;
  }

  // Non-streamed POST with the caller headers; a body that is not JSON parses to a discarded value
  // instead of throwing, so the status check still reports.
  static json post_json(std::uint16_t port, std::string_view target, const json& body) {
    TestClient client(port);
    const Reply reply = client.request("POST", target, caller_headers(), body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false);
  }
};

TEST_F(OpenAiAnswers, AnAnswerStreamsTheModelsTextForThePromptOfTheRequest) {
  OpenAiProvider provider(options());
  AnswersServer server(provider);
  const json body = {{"transcription", "Why Go?"},
                     {"conversation_history", json::array()},
                     {"company", "Northwind"},
                     {"resume_summary", "Go, 6 years"}};
  StreamedPost post(server.port(), "/api/generate-response", body.dump());
  EXPECT_EQ(post.status(), 200);
  EXPECT_EQ(read_all(post), "Answer to: Company: Northwind\n" + kTail);

  // The same fields as the posted body, with the rest left unset, so the messages sent upstream
  // must equal what answer_messages makes of them.
  server::answers::AnswerRequest request;
  request.transcription = "Why Go?";
  request.company = "Northwind";
  request.resume_summary = "Go, 6 years";
  const json sent = standin_->state()["requests"].back();
  EXPECT_EQ(sent["model"], "standin");
  EXPECT_EQ(sent["messages"], server::answers::prompts::answer_messages(request));
}

TEST_F(OpenAiAnswers, AFailingModelEndsTheStreamWithAClearSentenceAndNothingOfItsOwn) {
  // The page still gets status 200, since the failure arrives inside the stream: first any text so
  // far, then a sentence naming the failure, never the upstream body; the broken stream keeps its
  // "Answer t" before a blank line.
  const struct {
    std::string model;
    std::string text;  // what the page reads
  } cases[] = {
      {"standin-429",
       "The language model is busy right now (too many requests). Please ask again in a moment."},
      {"standin-500",
       "The language model could not answer (error 500). Please ask again in a "
       "moment."},
      {"standin-error", "Answer t\n\nThe language model's answer broke off. Please ask again."},
  };
  for (const auto& c : cases) {
    OpenAiProvider provider(options(c.model));
    AnswersServer server(provider);
    StreamedPost post(
        server.port(), "/api/generate-response",
        json{{"transcription", "Why Go?"}, {"conversation_history", json::array()}}.dump());
    EXPECT_EQ(post.status(), 200) << c.model;
    EXPECT_EQ(read_all(post), c.text) << c.model;
  }
}

TEST_F(OpenAiAnswers, ClosingThePagesStreamClosesTheModelsStream) {
  // An answer that would stream for 80 s: one character every 0.2 s.
  standin_->configure(
      {{"answer", std::string(400, 'x')}, {"token_count", 400}, {"token_delay", 0.2}});
  OpenAiProvider provider(options());
  AnswersServer server(provider);
  StreamedPost post(
      server.port(), "/api/generate-response",
      json{{"transcription", "Why Go?"}, {"conversation_history", json::array()}}.dump());
  ASSERT_EQ(post.status(), 200);
  // The first piece shows that the model's stream is running, and the server then counts it as the
  // one open stream.
  ASSERT_EQ(post.next_chunk(), "x");
  EXPECT_EQ(standin_->state()["open_streams"], 1);
  post.close();
  EXPECT_TRUE(standin_->streams_closed());
  // At one token every 0.2 s, 200 tokens would take 40 s; fewer than 200 sent shows the upstream
  // stream stopped long before its 400 tokens ran out.
  EXPECT_LT(standin_->state()["sent"].size(), 200u);
}

TEST_F(OpenAiAnswers, DetectionTakesTheModelsVerdictOrElseTheRules) {
  const struct {
    std::string model;
    std::string transcript;
    std::string question;  // "rules": what the offline rules say
  } cases[] = {
      // The stand-in's verdict: the last sentence when it ends with '?'.
      {"standin", "Thanks. So, what is a mutex?", "So, what is a mutex?"},
      {"standin", "Thanks, that was clear.", ""},
      {"standin-prose-json", "Right. Why Rust?", "Why Rust?"},
      // No verdict in the reply, an error status, a model too slow for detection: the rules.
      {"standin-no-json", "Tell me about yourself.", "rules"},
      {"standin-500", "Sure. How do you test concurrent code?", "rules"},
      {"standin-slow", "Okay. Why this company?", "rules"},
  };
  // Sixty seconds outlasts the 800 ms detection timeout, so the slow model can only fall back to
  // the rules; the setting holds for every case.
  standin_->configure({{"slow_seconds", 60}});
  for (const auto& c : cases) {
    // The answer model is named unused so that the check at the end can show detection never asked
    // it.
    OpenAiOptions o = options("unused");
    o.detect_model = c.model;
    o.detect_timeout = std::chrono::milliseconds(800);
    OpenAiProvider provider(o);
    AnswersServer server(provider);
    const auto started = std::chrono::steady_clock::now();
    const json verdict =
        post_json(server.port(), "/api/detect-question", {{"transcript", c.transcript}});
    // Under 30 s shows that detection gave up on the slow model at its timeout instead of waiting
    // the full 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.model;
    // For the rules cases, the expected question is what rules::classify makes of the transcript
    // with an empty second argument; isQuestion must be true just when that question is non-empty.
    const std::string question =
        c.question == "rules" ? server::answers::rules::classify(c.transcript, "") : c.question;
    EXPECT_EQ(verdict["isQuestion"], !question.empty()) << c.model << ": " << c.transcript;
    EXPECT_EQ(verdict["question"], question) << c.model << ": " << c.transcript;
  }
  EXPECT_TRUE(standin_->streams_closed());
  // The model asked was the detection model, for JSON.
  for (const json& sent : standin_->state()["requests"]) {
    EXPECT_NE(sent["model"], "unused");
    EXPECT_EQ(sent["response_format"]["type"], "json_object");
  }
}

TEST_F(OpenAiAnswers, AVisionModelIsSentTheScreenshotAsAnImage) {
  OpenAiOptions o = options("unused");
  o.vision_model = "standin";
  OpenAiProvider provider(o);
  AnswersServer server(provider);
  // The screenshot string must reach the model unchanged, inside a JPEG data URL, as the second
  // content part of the second message.
  const json body = {{"screenshot", "/9j/2Q=="}, {"instructions", "Be brief"}};
  StreamedPost post(server.port(), "/api/analyze-screen", body.dump());
  EXPECT_EQ(post.status(), 200);
  EXPECT_EQ(read_all(post), "Answer to: Instructions: Be brief\n" + kTail);
  const json sent = standin_->state()["requests"].back();
  EXPECT_EQ(sent["model"], "standin");
  EXPECT_EQ(sent["messages"][1]["content"][1]["image_url"]["url"],
            "data:image/jpeg;base64,/9j/2Q==");
}

TEST_F(OpenAiAnswers, WithoutAVisionModelTheAnswerModelGetsTheScreenshotsText) {
  std::ifstream in(TALVORA_OCR_FIXTURES "/code_light.jpg", std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(jpeg.empty());
  std::string base64(sodium_base64_ENCODED_LEN(jpeg.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(base64.data(), base64.size(),
                    reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // libsodium's encoded length counts the terminating NUL that bin2base64 writes, so it is dropped
  // here before the string is sent.
  base64.pop_back();
  OpenAiProvider provider(options());
  AnswersServer server(provider);
  StreamedPost post(server.port(), "/api/analyze-screen", json{{"screenshot", base64}}.dump());
  EXPECT_EQ(post.status(), 200);
  EXPECT_EQ(read_all(post), "Answer to: Text read from the screenshot:\n" + kTail);
  const json sent = standin_->state()["requests"].back();
  // Without a vision model, the user content is a plain string rather than a list of parts, and it
  // must hold the fixture's code as read from the image.
  const std::string user = sent["messages"][1]["content"];
  EXPECT_NE(user.find("def merge(left, right):"), std::string::npos) << user;
}

}  // namespace
}  // namespace talvora::test
