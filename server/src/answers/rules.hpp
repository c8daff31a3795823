// The rules of the offline provider: whether a transcript ends with a question, and answers and
// screen analyses made of quotations of what the page sent. They give what the backend's
// development stand-in gives for the same input (its text rules are Python's: Unicode white space,
// ASCII word boundaries and case for the phrase rules).
#pragma once

#include <string>
#include <string_view>

#include "answers/provider.hpp"

namespace talvora::server::answers::rules {

// The question the transcript ends with, cleaned up; empty when it ends with none or is cut off
// mid-sentence. A short follow-up ("And for ten?") names the last "Q: " line of recent_context.
std::string classify(std::string_view transcript, std::string_view recent_context);

// The line of `text` that shares most words (of more than three letters) with `topic`; the
// longest of those on a tie, the first of equals. Its white space runs become single spaces.
std::string best_line(std::string_view text, std::string_view topic);

// The stand-in's answer and screen analysis, without a first line of their own. `seen` is the text
// read from the screenshot (empty when it shows none), quoted line by line with its indentation,
// or why it could not be read, said in a line of its own.
std::string answer_text(const AnswerRequest& request);
std::string screen_text(const ScreenRequest& request, const Result<std::string>& seen);

// Python's str.strip() and " ".join(text.split()).
std::string_view strip(std::string_view text);
std::string collapse_spaces(std::string_view text);

}  // namespace talvora::server::answers::rules
