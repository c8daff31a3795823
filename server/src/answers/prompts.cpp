/*
 * Builds chat messages from the embedded prompt files. file looks a prompt up by name, messages
 * splits it at the user marker and renders each half with render, and the three public builders
 * gather the request's fields, stripped, into the map of values. A missing file, a file without a
 * user marker or an unclosed block throws std::logic_error.
 */
#include "answers/prompts.hpp"

#include <algorithm>
#include <stdexcept>

#include "answers/rules.hpp"

namespace talvora::server::answers::prompts {

using nlohmann::json;

namespace {

constexpr std::string_view user_marker = "\n=== user ===\n";

// Linear search over the embedded files by exact name.
std::string_view file(std::string_view name) {
  const auto all = embedded();
  const auto found =
      std::find_if(all.begin(), all.end(), [name](const Embedded& e) { return e.name == name; });
  if (found == all.end()) throw std::logic_error("no prompt file " + std::string(name));
  return found->text;
}

// A name that has no value renders as blank.
std::string value_of(const std::map<std::string, std::string>& values, std::string_view name) {
  const auto found = values.find(std::string(name));
  return found == values.end() ? std::string() : found->second;
}

// [{system}, {user}] from a prompt file; the user message's content is `user` when given.
json messages(std::string_view name, const std::map<std::string, std::string>& values,
              json user = nullptr) {
  const std::string_view text = file(name);
  const std::size_t marker = text.find(user_marker);
  if (marker == std::string_view::npos) {
    throw std::logic_error("prompt file " + std::string(name) + " has no user part");
  }
  std::string system = render(text.substr(0, marker), values);
  std::string rendered = render(text.substr(marker + user_marker.size()), values);
  while (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
  // Without parts, the user content is the rendered string. With parts (the array from
  // screen_messages), the rendered text goes into the first part's "text", so that part must be
  // the text one.
  if (user.is_null())
    user = std::move(rendered);
  else
    user.front()["text"] = std::move(rendered);
  return json::array({{{"role", "system"}, {"content", std::move(system)}},
                      {{"role", "user"}, {"content", std::move(user)}}});
}

}  // namespace

std::string render(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out;
  std::size_t at = 0;
  // Text before each "{{" is copied as is and the tag up to the next "}}" is replaced. A "{{" with
  // no later "}}" ends the loop, and the rest is copied unchanged.
  while (at < text.size()) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("}}", open);
    if (close == std::string_view::npos) break;
    out += text.substr(at, open - at);
    const std::string_view tag = text.substr(open + 2, close - open - 2);
    at = close + 2;
    // For {{#name}}, the body up to the first {{/name}} is rendered recursively when the value is
    // not blank after strip, and dropped otherwise; with resume = "  ", for example, the resume
    // block vanishes. A nested block of the same name ends at the first closing tag.
    if (!tag.empty() && tag.front() == '#') {
      const std::string end = "{{/" + std::string(tag.substr(1)) + "}}";
      const std::size_t block_end = text.find(end, at);
      if (block_end == std::string_view::npos) {
        throw std::logic_error("prompt block {{" + std::string(tag) + "}} is not closed");
      }
      if (!rules::strip(value_of(values, tag.substr(1))).empty()) {
        out += render(text.substr(at, block_end - at), values);
      }
      at = block_end + end.size();
    } else {
      // The value is appended and never rescanned, so a value that holds {{x}} stays literal.
      out += value_of(values, tag);
    }
  }
  out += text.substr(std::min(at, text.size()));
  return out;
}

json answer_messages(const AnswerRequest& request) {
  std::string history;
  // Each turn gives a "Q:" line and, when its answer is not blank, an "A:" line; the final newline
  // is then dropped. Two turns with one answer give "Q: a\nA: b\nQ: c".
  for (const HistoryItem& item : request.conversation_history) {
    history += "Q: " + std::string(rules::strip(item.question)) + "\n";
    if (!rules::strip(item.answer).empty()) {
      history += "A: " + std::string(rules::strip(item.answer)) + "\n";
    }
  }
  if (!history.empty()) history.pop_back();
  return messages(answer_prompt,
                  {{"company", std::string(rules::strip(request.company))},
                   {"job_description", std::string(rules::strip(request.jd_summary))},
                   {"resume", std::string(rules::strip(request.resume_summary))},
                   {"tone", std::string(rules::strip(request.tone_profile))},
                   {"instructions", std::string(rules::strip(request.extra_instructions))},
                   {"screen_context", std::string(rules::strip(request.screen_context))},
                   {"history", history},
                   {"recent_transcript", std::string(rules::strip(request.recent_transcript))},
                   {"question", std::string(rules::strip(request.transcription))}});
}

json detect_messages(const DetectRequest& request) {
  return messages(detect_prompt,
                  {{"recent_context", std::string(rules::strip(request.recent_context))},
                   {"transcript", std::string(rules::strip(request.transcript))}});
}

json screen_messages(const ScreenRequest& request, std::string_view screen_text,
                     std::string_view image_url) {
  const std::map<std::string, std::string> values{
      {"previous_context", std::string(rules::strip(request.previous_context))},
      {"resume", std::string(rules::strip(request.resume_content))},
      {"job_description", std::string(rules::strip(request.job_description))},
      {"instructions", std::string(rules::strip(request.instructions))},
      {"screen_text", std::string(rules::strip(screen_text))},
      {"image", image_url.empty() ? "" : "yes"}};
  if (image_url.empty()) return messages(screen_prompt, values);
  // The text part starts empty; messages fills it with the rendered user template.
  json parts = json::array({{{"type", "text"}, {"text", ""}},
                            {{"type", "image_url"}, {"image_url", {{"url", image_url}}}}});
  return messages(screen_prompt, values, std::move(parts));
}

}  // namespace talvora::server::answers::prompts
