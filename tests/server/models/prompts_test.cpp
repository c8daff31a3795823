// The prompt files: their templates, and worked examples (prompt_examples/*.json: a request and
// the exact messages it makes), so that any change to a prompt shows up in review as a change to
// an example.
#include "answers/prompts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace talvora::server::answers {
namespace {

using nlohmann::json;

TEST(OpenAiPrompts, TemplatesFillValuesAndKeepBlocksOnlyForValuesThatAreNotBlank) {
  // blank holds only a space and a newline, which counts as blank, so its block is dropped; a
  // missing name renders empty and drops its block too.
  const std::map<std::string, std::string> values{
      {"name", "Ada"}, {"blank", "  \n"}, {"braces", "{{name}} {{#name}}x{{/name}}"}};
  const struct {
    std::string_view text;
    std::string out;
  } cases[] = {
      {"Hi {{name}}!", "Hi Ada!"},
      {"{{#name}}Name: {{name}}\n{{/name}}end", "Name: Ada\nend"},
      {"{{#blank}}Blank: {{blank}}{{/blank}}end", "end"},
      {"{{#missing}}never{{/missing}}{{missing}}.", "."},
      {"{{braces}}", "{{name}} {{#name}}x{{/name}}"},  // values are never read as templates
  };
  for (const auto& c : cases) EXPECT_EQ(prompts::render(c.text, values), c.out) << c.text;
  // A block opened and never closed throws rather than being copied as text.
  EXPECT_THROW(prompts::render("{{#name}}open", values), std::logic_error);
}

TEST(OpenAiPrompts, EveryPromptInUseIsCompiledInWithASystemAndAUserPart) {
  // Each prompt the routes use must be embedded, and its text must hold the line that begins the
  // user part.
  for (const std::string_view name :
       {prompts::answer_prompt, prompts::detect_prompt, prompts::screen_prompt}) {
    bool found = false;
    for (const prompts::Embedded& prompt : prompts::embedded()) {
      if (prompt.name != name) continue;
      found = true;
      EXPECT_NE(prompt.text.find("\n=== user ===\n"), std::string_view::npos) << name;
    }
    EXPECT_TRUE(found) << name;
  }
}

// Gives an empty string for a missing field, so an example lists only the fields it uses; a field
// present with a non-string value makes value() throw.
std::string str(const json& request, const char* name) { return request.value(name, ""); }

// Rebuilds the request an example describes and returns the messages its prompts function makes;
// any kind other than answer or detect is read as a screen request, which also takes screen_text
// and image_url from the example's top level.
json messages_for(const json& example) {
  const json& r = example["request"];
  const std::string kind = example["kind"];
  if (kind == "answer") {
    AnswerRequest request;
    request.transcription = str(r, "transcription");
    for (const json& item : r.value("conversation_history", json::array())) {
      request.conversation_history.push_back(
          {item.value("question", ""), item.value("answer", "")});
    }
    request.company = str(r, "company");
    request.resume_summary = str(r, "resume_summary");
    request.jd_summary = str(r, "jd_summary");
    request.extra_instructions = str(r, "extra_instructions");
    request.tone_profile = str(r, "tone_profile");
    request.recent_transcript = str(r, "recent_transcript");
    request.screen_context = str(r, "screen_context");
    return prompts::answer_messages(request);
  }
  if (kind == "detect") {
    return prompts::detect_messages({str(r, "transcript"), str(r, "recent_context")});
  }
  ScreenRequest request;
  request.previous_context = str(r, "previous_context");
  request.resume_content = str(r, "resume_content");
  request.job_description = str(r, "job_description");
  request.instructions = str(r, "instructions");
  return prompts::screen_messages(request, str(example, "screen_text"), str(example, "image_url"));
}

TEST(OpenAiPrompts, WorkedExamplesMakeExactlyTheirMessages) {
  std::vector<std::filesystem::path> files;
  // The directory order is unspecified, but each file is checked on its own.
  for (const auto& entry : std::filesystem::directory_iterator(TALVORA_PROMPT_EXAMPLES)) {
    files.push_back(entry.path());
  }
  // At least four examples, so an emptied directory cannot pass.
  EXPECT_GE(files.size(), 4u);
  for (const auto& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const json example = json::parse(text.str());
    json messages = messages_for(example);
    // After a deliberate change to a prompt: TALVORA_UPDATE_PROMPT_EXAMPLES=1 rewrites the
    // examples, whose diff then shows the change in review.
    if (std::getenv("TALVORA_UPDATE_PROMPT_EXAMPLES") != nullptr) {
      // In update mode the file gets the new messages and is not compared; ensure_ascii false
      // keeps non-ASCII text as UTF-8, and the newline ends the file.
      json updated = example;
      updated["messages"] = messages;
      std::ofstream(file) << updated.dump(2, ' ', false) << "\n";
      continue;
    }
    EXPECT_EQ(messages, example["messages"]) << file.filename() << " now makes:\n"
                                             << messages.dump(2);
  }
}

}  // namespace
}  // namespace talvora::server::answers
