// The offline provider behind the real routes gives what the backend stand-in gives for the same
// bodies: the same verdicts on transcripts, the same answers (after the offline line), the same
// refusals.
#include <functional>

#include <gtest/gtest.h>

#include "answers/offline.hpp"
#include "base/strict_json.hpp"
#include "fixture.hpp"

namespace talvora::test {
namespace {

using nlohmann::json;
using server::answers::OfflineProvider;

// Two question-and-answer turns separated by a blank line; the follow-up cases below pass it as
// recent_context, so the detector has a last question ("What about caching?") for a follow-up to
// refer to.
const char* const kContext =
    "Q: How would you scale the feed?\nA: Shard by user...\n\nQ: What about caching?\nA: A "
    "read-through cache...";

json detect_bodies() {
  json bodies = json::array();
  // An empty context leaves recent_context out altogether, so passing "" is the same as passing
  // nothing; a case that needs the member must give a non-empty string.
  const auto add = [&](std::string transcript, std::string context = {}) {
    json body{{"transcript", std::move(transcript)}};
    if (!context.empty()) body["recent_context"] = std::move(context);
    bodies.push_back(std::move(body));
  };
  // Questions as they are asked, with fillers, without question marks.
  add("So, what is a mutex");
  add("Um, uh, okay, tell me about a time you failed.");
  add("ummm so how would you scale this");
  add("ok so, errr, which one is faster");
  add("Right, now, so, is it O(n)");
  add("That was great. Why did you leave?");
  add("Walk me through your last project");
  add("Let's design a rate limiter.");
  add("Okay so imagine you have two queues.");
  // A tab instead of a space between the words.
  add("Describe\ta conflict");
  add("Wait... what?");
  add("Is it done?!");
  add("I can code it in Go. Can you?");
  // Small talk, announcements and statements.
  add("Can you hear me okay?");
  add("Thanks. How are you doing today?");
  add("How's it going with the project?");
  add("Do you see the bug here");
  add("Is my mic working?");
  add("I'll write a function that sorts the list.");
  add("Let me   build the cache first");
  add("We can\timplement it later");
  add("I worked at a bank. It was fine.");
  add("Why did you leave? I see.");
  add("Whatever you prefer");
  add("Hello, could you explain it");
  add("okay.");
  add("hmm");
  add("   ");
  add("");
  // Cut off mid-sentence.
  add("Tell me about your");
  add("What's the difference between a process and a");
  add("Describe a time");
  add("How would you handle THE");
  // Follow-ups to the last question of the context.
  add("And for a million users.", kContext);
  add("the same for writes", kContext);
  add("and if it fails", kContext);
  add("And for the case where the input is huge and also sorted badly", kContext);
  // The same text as the first follow-up but without a context, so the pair shows what the context
  // alone changes.
  add("And for a million users.");
  // Carriage returns and extra spaces around the last question of the context.
  add("and the other one", "Q: First?\r\nA: x\nQ:  Second one? \r\nA: y");
  // A context whose question lines are empty.
  add("and the other one", "Q:\nQ: ");
  // Text beyond ASCII: capitals, white space, line breaks.
  add("élan matters, does it?");
  add("straße is it?");
  add("ßtraße is it?");
  // A no-break space and an em space stand where ASCII spaces would be.
  add("Hello there.\u00a0What is\u2003a heap");
  // U+2028, the line separator, splits the two sentences.
  add("Done.\u2028how do you test it");
  add("Fine。 What next");
  // U+212A is the Kelvin sign, which lower-cases to an ASCII k.
  add("\u212aubernetes, is it hard");
  // Refused bodies.
  bodies.push_back(json::object());
  bodies.push_back({{"transcript", 5}});
  bodies.push_back({{"transcript", "x"}, {"recent_context", nullptr}});
  bodies.push_back({{"transcript", "x"}, {"recent_context", json::array({"a"})}});
  return bodies;
}

// A minimal body first, then `full`, which fills every optional field with padding, CRLF line
// ends, blank lines, the Kelvin sign and a line separator.
json answer_bodies() {
  const json full = {
      {"transcription", "  How would you   scale\n a Kubernetes cluster  "},
      {"conversation_history",
       json::array({{{"question", "Why us?"}},
                    {{"question", "What did you build at Acme?"}, {"answer", "A scheduler."}}})},
      {"company", "  Globex  "},
      {"resume_summary",
       "Senior engineer.\r\nRan \u212aubernetes clusters, would again\u2028Scaled the billing "
       "cluster  to 3 regions\n\n   \nWrote Go"},
      {"jd_summary", "You will scale our platform.\nKubernetes and cluster experience\nGo"},
      {"extra_instructions", "  Keep it short. "},
      {"tone_profile", {{"style", "calm"}}},
      {"recent_transcript", "so how would you scale a cluster"},
      {"screen_context", "The screen reads:\n> kubectl get nodes\n> 3 nodes ready"},
  };
  return json::array({
      {{"transcription", "Tell me about a project"}, {"conversation_history", json::array()}},
      full,
      // Ties: the longest line wins, the first of equals; short words count for nothing.
      {{"transcription", "the and for with"},
       {"conversation_history", json::array()},
       {"resume_summary", "abc def\nghi jkl\nab"},
       {"jd_summary", "İstanbul office\nistanbul"}},
      {{"transcription", "Istanbul?"},
       {"conversation_history", json::array()},
       {"jd_summary", "İstanbul office, long line here\nistanbul office"}},
      // Refused: the stand-in's statuses and messages.
      {{"conversation_history", json::array()}},
      {{"transcription", "   "}, {"conversation_history", json::array()}},
      {{"transcription", 7}, {"conversation_history", json::array()}},
      {{"transcription", "Why?"}},
      {{"transcription", "Why?"}, {"conversation_history", "none"}},
      {{"transcription", "Why?"}, {"conversation_history", json::array({{{"answer", "x"}}})}},
      {{"transcription", "Why?"}, {"conversation_history", json::array({"Why not?"})}},
      {{"transcription", "Why?"},
       {"conversation_history", json::array({{{"question", "q"}, {"answer", nullptr}}})}},
      {{"transcription", "Why?"}, {"conversation_history", json::array()}, {"company", 3}},
      {{"transcription", "Why?"}, {"conversation_history", json::array()}, {"jd_summary", nullptr}},
      {{"transcription", "Why?"},
       {"conversation_history", json::array()},
       {"screen_context", json::array()}},
  });
}

// Reduces an error reply to what is compared: the /error/message member, the string "(no message)"
// when the JSON has none, or the raw body prefixed with "(not JSON) " when parse_strict_json
// rejects it, so a non-JSON reply still shows in the failure.
json message_of(const std::string& body) {
  auto parsed = parse_strict_json(body);
  return parsed ? parsed->value("/error/message"_json_pointer, json("(no message)"))
                : json("(not JSON) " + body);
}

// Posts each body to `target` and compares the answer with the stand-in's outcome: the same status,
// then `same_success` for a success or the same error message.
void compare_with_standin(std::string_view target, const json& bodies, const json& expected,
                          const std::function<void(const Reply&, const json&)>& same_success) {
  // The i-th outcome belongs to the i-th body, so a count mismatch ends the comparison before any
  // request.
  ASSERT_EQ(expected.size(), bodies.size());
  // The pauses are removed so that dozens of streamed answers finish quickly.
  auto provider = instant_offline();
  AnswersServer server(provider);
  TestClient client(server.port());
  // One server and one client serve every body in turn.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Prints the body with any failure raised inside this iteration.
    SCOPED_TRACE(bodies[i].dump());
    const Reply reply = client.request("POST", target, caller_headers(), bodies[i].dump());
    // A wrong status returns from the comparison at once, since neither the success check nor the
    // message check would mean anything.
    ASSERT_EQ(reply.status, expected[i]["status"]);
    // Only a 200 goes to same_success; any other status compares the error message alone.
    if (reply.status == 200) {
      same_success(reply, expected[i]);
    } else {
      EXPECT_EQ(message_of(reply.body), expected[i]["message"]);
    }
  }
}

TEST(AnswersStandin, DetectionGivesTheStandinsVerdicts) {
  const json bodies = detect_bodies();
  // An empty answer list makes standin_outcomes compute the detection outcomes only.
  compare_with_standin("/api/detect-question", bodies,
                       standin_outcomes(bodies, json::array())["detect"],
                       [](const Reply& reply, const json& expected) {
                         EXPECT_EQ(json::parse(reply.body), expected["json"]);
                       });
}

TEST(AnswersStandin, AnswersAreTheStandinsAfterTheOfflineLine) {
  const json bodies = answer_bodies();
  compare_with_standin("/api/generate-response", bodies,
                       standin_outcomes(json::array(), bodies)["answer"],
                       [](const Reply& reply, const json& expected) {
                         EXPECT_EQ(reply.body, std::string(OfflineProvider::answer_notice) + "\n" +
                                                   expected["text"].get<std::string>());
                       });
}

}  // namespace
}  // namespace talvora::test
