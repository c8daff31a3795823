/*
 * Works out whether a transcript ends with a question and builds answer and screen texts that
 * quote their context. Text is read as UTF-8 code points with Python's rules for white space, word
 * splitting, line splitting and upper case, while the phrase lists match ASCII only,
 * case-insensitively, at ASCII word boundaries. classify takes the transcript's last sentence,
 * drops small talk and announced tasks, tidies it with clean, and keeps it when it ends in '?',
 * opens with an interrogative or a request, or is a short follow-up to the last "Q: " line of the
 * recent context. best_line picks the line that shares the most longer words with a topic, and
 * answer_text and screen_text assemble fixed lines around it.
 */
#include "answers/rules.hpp"

#include <locale.h>
#include <wctype.h>
#include <set>
#include <span>
#include <vector>

namespace talvora::server::answers::rules {
namespace {

// --- Python's view of text: code points, Unicode white space, line boundaries

struct CodePoint {
  char32_t value;
  // 1 to 4 for a sequence; a stray or truncated byte is 1.
  std::size_t size;  // bytes
};

// The code point at `at` of valid UTF-8 (a stray byte reads as itself, one byte long).
CodePoint decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  // The length comes from the lead byte alone: 0xE2 gives 3, and a continuation byte (0x80–0xBF)
  // in lead position gives 1.
  std::size_t size = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  // A sequence cut short by the end of the text reads as its lead byte alone, so the caller still
  // advances and never reads past the end.
  if (at + size > text.size()) return {lead, 1};
  if (size == 1) return {lead, 1};
  // The lead byte keeps 5, 4 or 3 bits for lengths 2, 3 or 4. For "é" (C3 A9): 0xC3 & 0x1F = 0x03,
  // then (0x03 << 6) | (0xA9 & 0x3F) = 0xE9. Continuation bytes are not checked.
  char32_t value = lead & (0x3f >> (size - 1));
  for (std::size_t i = 1; i < size; ++i) value = (value << 6) | (byte(i) & 0x3f);
  return {value, size};
}

// The inverse of decode: 0xE9 becomes C3 A9, and a code point from 0x10000 up takes 4 bytes.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// str.isspace()
bool is_space(char32_t c) {
  // Includes the separators 0x1C–0x1F, which Python treats as white space.
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// str.splitlines() boundaries (\r\n counts as one).
bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e) ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A stray byte counts as one code point, as decode reads it.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); at += decode(text, at).size) ++n;
  return n;
}

// str.split()
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = decode(text, at);
    if (is_space(c.value)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += c.size;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// str.splitlines()
std::vector<std::string_view> split_lines(std::string_view text) {
  // A final line break adds no empty last line, but breaks inside the text keep their empty lines:
  // "a\n\nb\n" gives ["a", "", "b"], and "" gives none.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = decode(text, at);
    if (!is_line_break(c.value)) {
      at += c.size;
      continue;
    }
    lines.push_back(text.substr(start, at - start));
    at += c.size;
    // Only "\r\n" is merged; "\n\r" is two breaks.
    if (c.value == '\r' && at < text.size() && text[at] == '\n') ++at;
    start = at;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// str.upper() of one code point: the full mappings that grow, else the C library's simple one.
std::string upper(char32_t c) {
  // These mappings grow to several characters, which towupper cannot return: "ß" gives "SS".
  switch (c) {
    case 0xdf:
      return "SS";
    case 0x149:
      return "\u02bcN";
    case 0xfb00:
      return "FF";
    case 0xfb01:
      return "FI";
    case 0xfb02:
      return "FL";
    case 0xfb03:
      return "FFI";
    case 0xfb04:
      return "FFL";
    case 0xfb05:
    case 0xfb06:
      return "ST";
    default:
      break;
  }
  std::string out;
  // ASCII is mapped directly, whatever locale is available.
  if (c < 0x80) {
    encode(c >= 'a' && c <= 'z' ? c - 32 : c, out);
    return out;
  }
  // The locale is created once; if "C.UTF-8" cannot be opened, non-ASCII code points are left as
  // they are.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  encode(unicode ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), unicode)) : c, out);
  return out;
}

// --- the phrase rules: ASCII letters compared without case, ASCII word boundaries

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// True where a word byte meets a non-word byte, with the text's ends counting as non-word: in
// "what?" position 4 is a boundary, in "whatever" it is not.
bool boundary(std::string_view text, std::size_t at) {
  const bool before = at > 0 && is_word_byte(text[at - 1]);
  const bool after = at < text.size() && is_word_byte(text[at]);
  return before != after;
}

// `phrase` at `at`, ASCII letters compared without case; the length matched, or npos.
std::size_t phrase_at(std::string_view text, std::size_t at, std::string_view phrase) {
  // Bytes are compared, so only ASCII letters match regardless of case; non-ASCII bytes must match
  // exactly.
  if (at > text.size() || text.size() - at < phrase.size()) return std::string_view::npos;
  for (std::size_t i = 0; i < phrase.size(); ++i) {
    if (ascii_lower(text[at + i]) != ascii_lower(phrase[i])) return std::string_view::npos;
  }
  return phrase.size();
}

// One of `phrases` at `at` ending on a word boundary: the end, or npos.
std::size_t word_at(std::string_view text, std::size_t at,
                    std::span<const std::string_view> phrases) {
  // The first phrase in list order that ends on a boundary wins; the caller is responsible for the
  // boundary at `at` itself.
  for (std::string_view phrase : phrases) {
    const std::size_t n = phrase_at(text, at, phrase);
    if (n != std::string_view::npos && boundary(text, at + n)) return at + n;
  }
  return std::string_view::npos;
}

// A run of ASCII white space at `at`: its end, or npos when there is none.
std::size_t spaces_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_ascii_space(text[end])) ++end;
  return end > at ? end : std::string_view::npos;
}

// Stands for the text read when recognition failed, so best_line gets an empty topic.
constexpr std::string_view kNone = "";

// Small talk that is no interview question, however it is phrased.
constexpr std::string_view kSmallTalk[] = {
    "can you hear me",    "hear me okay",      "audio working",       "is my mic",
    "take a break",       "need a break",      "want a break",        "pause for a moment",
    "how are you doing",  "how are you today", "how's it going",      "how was your",
    "schedule a follow",  "next steps",        "wrap up for today",   "wrap up here",
    "minutes left",       "time left",         "running low on time", "how much time",
    "share my screen",    "let me pull",       "one second",          "hold on a moment",
    "hold on a sec",      "nice to meet",      "good to meet",        "pleasure to meet",
    "thanks for joining", "can you see",       "do you see",          "see my screen",
    "see the screen",
};
// Checked only right after an announcer and white space, so "write" alone does not exclude a
// sentence.
constexpr std::string_view kTaskVerbs[] = {
    "write", "build", "create", "find",   "solve", "implement", "code", "design", "fix",
    "sort",  "check", "merge",  "handle", "add",   "remove",    "make", "scale"};
constexpr std::string_view kAnnouncers[] = {"I'll",    "I'm going to", "let me", "I will",
                                            "we will", "I can",        "we can"};
// Tested only at the start of the cleaned question, after the fillers are gone.
constexpr std::string_view kInterrogatives[] = {
    "what", "why",    "how", "when", "where", "who", "which", "can",  "could", "would",
    "will", "should", "do",  "does", "did",   "is",  "are",   "have", "has"};
// Also tested only at the start: "Tell me about X" is a question even without '?'.
constexpr std::string_view kRequests[] = {
    "tell me",    "describe", "explain",   "walk me through", "take me through", "give me",
    "talk about", "compare",  "implement", "write",           "design",          "build",
    "solve",      "show me",  "let's",     "suppose",         "imagine"};
// "okay" comes before "ok", and each needs a word boundary after it, so "okay" never matches as
// "ok".
constexpr std::string_view kFillers[] = {"so", "okay", "ok", "well", "alright", "right", "now"};
// Words an utterance cannot end on when it is whole: a question cut off after one of them is the
// first part of a longer one, not a question yet.
const std::set<std::string, std::less<>> kDanglingWords = {
    "a",  "an",   "the",   "to",   "about", "through", "for", "with", "from",
    "if", "when", "where", "how",  "your",  "you",     "me",  "my",   "and",
    "or", "but",  "time",  "have", "is",    "are",     "of",  "say"};

// Small talk matches at the start of any word in the sentence, not only at its start; an announcer
// counts only when white space and a task verb follow it: "Let me write that down" is excluded.
bool excluded(std::string_view sentence) {
  for (std::size_t at = 0; at < sentence.size(); ++at) {
    if (at > 0 && is_word_byte(sentence[at - 1])) continue;  // every phrase starts a word
    if (word_at(sentence, at, kSmallTalk) != std::string_view::npos) return true;
    for (std::string_view announcer : kAnnouncers) {
      const std::size_t n = phrase_at(sentence, at, announcer);
      if (n == std::string_view::npos) continue;
      // The announcer must be followed by at least one ASCII space: "let me" directly followed by
      // "write" with no space between them does not count.
      const std::size_t verb = spaces_at(sentence, at + n);
      if (verb != std::string_view::npos &&
          word_at(sentence, verb, kTaskVerbs) != std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

bool interrogative(std::string_view text) {
  return word_at(text, 0, kInterrogatives) != std::string_view::npos;
}

bool request(std::string_view text) {
  return word_at(text, 0, kRequests) != std::string_view::npos;
}

// "the same for …", "and for …", "and if …": a continuation that asks only after a question.
bool follow_up(std::string_view text) {
  // "and" must be followed by ASCII white space, so "android" fails; "And for Java" and "same for
  // Go" pass, "And then what" does not.
  constexpr std::string_view kSameFor[] = {"the same for", "same for"};
  constexpr std::string_view kAndWhat[] = {"the", "your", "for", "if"};
  const auto same_for = [&](std::size_t at) {
    return word_at(text, at, kSameFor) != std::string_view::npos;
  };
  if (same_for(0)) return true;
  const std::size_t and_end = phrase_at(text, 0, "and");
  if (and_end == std::string_view::npos) return false;
  const std::size_t next = spaces_at(text, and_end);
  if (next == std::string_view::npos) return false;
  return same_for(next) || word_at(text, next, kAndWhat) != std::string_view::npos;
}

// Leading fillers ("um, so, okay"): where the text after them starts.
std::size_t after_fillers(std::string_view text) {
  // Loops over fillers, each optionally followed by one ',' or '.' and then spaces: "Um, so, okay
  // what is X" stops at "what". A stem takes repeats of its last letter: "ummm" matches,
  // "umbrella" fails at the boundary and ends the loop.
  std::size_t at = 0;
  for (;;) {
    std::size_t end = word_at(text, at, kFillers);
    if (end == std::string_view::npos) {
      // um+, uh+, er+
      constexpr std::string_view kStems[] = {"um", "uh", "er"};
      for (std::string_view stem : kStems) {
        std::size_t n = phrase_at(text, at, stem);
        if (n == std::string_view::npos) continue;
        std::size_t e = at + n;
        while (e < text.size() && ascii_lower(text[e]) == ascii_lower(stem[1])) ++e;
        if (boundary(text, e)) end = e;
        break;
      }
    }
    if (end == std::string_view::npos) return at;
    // Only one punctuation mark is skipped, so "so,, what" stops at the second comma, which clean
    // then trims.
    if (end < text.size() && (text[end] == ',' || text[end] == '.')) ++end;
    while (end < text.size() && is_ascii_space(text[end])) ++end;
    at = end;
  }
}

// A sentence ends after '.', '!' or '?' followed by Unicode white space, and the mark stays with
// it: "Hi. What is X? " gives ["Hi.", "What is X?"], while "3.5" is not split.
std::vector<std::string_view> sentences(std::string_view transcript) {
  const std::string_view text = strip(transcript);
  std::vector<std::string_view> out;
  const auto keep = [&](std::string_view piece) {
    piece = strip(piece);
    if (!piece.empty()) out.push_back(piece);
  };
  std::size_t start = 0;
  // Reset after each cut, so punctuation before a cut cannot end the next sentence.
  char32_t previous = 0;
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = decode(text, at);
    if (is_space(c.value) && (previous == '.' || previous == '!' || previous == '?')) {
      keep(text.substr(start, at - start));
      while (at < text.size() && is_space(decode(text, at).value)) at += decode(text, at).size;
      start = at;
      previous = 0;
      continue;
    }
    previous = c.value;
    at += c.size;
  }
  keep(text.substr(start));
  return out;
}

// "um so what is a heap" gives "What is a heap?". Upper-casing may change the length: "ß" at the
// start gives "SS".
std::string clean(std::string_view sentence) {
  const std::string spaced = collapse_spaces(sentence);
  std::string_view text = std::string_view(spaced).substr(after_fillers(spaced));
  while (!text.empty() && (text.front() == ' ' || text.front() == ',')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == ',')) text.remove_suffix(1);
  if (text.empty()) return "";
  const CodePoint first = decode(text, 0);
  std::string out = upper(first.value);
  out.append(text.substr(first.size));
  const char last = out.back();
  // `out` is not empty here, because upper always returns at least one character. Only
  // interrogatives get a '?'; requests keep their ending.
  if (interrogative(out) && last != '.' && last != '!' && last != '?') out += '?';
  return out;
}

// Only '\n' splits lines; a '\r' left at a line's end is removed by strip. The last "Q: " line
// wins: "Q: a\nA: b\nQ: c" gives "c".
std::string last_question(std::string_view recent_context) {
  std::string_view found;
  std::size_t start = 0;
  while (start <= recent_context.size()) {
    std::size_t end = recent_context.find('\n', start);
    if (end == std::string_view::npos) end = recent_context.size();
    const std::string_view line = recent_context.substr(start, end - start);
    // A line that is just "Q: " is skipped, so an empty question cannot replace an earlier one.
    if (line.size() > 3 && line.starts_with("Q: ")) found = line.substr(3);
    start = end + 1;
  }
  return std::string(strip(found));
}

// The last word is case-folded for ASCII (and the Kelvin sign) and loses trailing ".,!?", so "Tell
// me about the?" still counts as cut off after "the".
bool ends_dangling(std::string_view transcript) {
  const auto words = split_words(transcript);
  if (words.empty()) return false;
  std::string last;
  for (std::size_t at = 0; at < words.back().size();) {
    const CodePoint c = decode(words.back(), at);
    if (c.value == 0x212a) {  // KELVIN SIGN lower-cases to "k"
      last += 'k';
    } else {
      last.append(words.back().substr(at, c.size));
    }
    at += c.size;
  }
  // Only ASCII is lowered, so a word with other non-ASCII letters never matches the list.
  for (char& c : last) c = ascii_lower(c);
  while (!last.empty() &&
         (last.back() == '.' || last.back() == ',' || last.back() == '!' || last.back() == '?')) {
    last.pop_back();
  }
  return kDanglingWords.contains(last);
}

// The lower-cased [a-z0-9] runs of more than three letters.
std::set<std::string> words_of(std::string_view text) {
  // Words are runs of ASCII letters and digits, kept when longer than 3 bytes: "Built a REST API"
  // gives {"built", "rest"}, as "api" has only 3.
  std::set<std::string> out;
  std::string word;
  const auto end_word = [&] {
    if (word.size() > 3) out.insert(word);
    word.clear();
  };
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = decode(text, at);
    at += c.size;
    if (c.value < 0x80 && std::isalnum(static_cast<int>(c.value))) {
      word += ascii_lower(static_cast<char>(c.value));
    } else if (c.value == 0x212a) {  // KELVIN SIGN → "k"
      word += 'k';
    } else if (c.value == 0x130) {  // İ → "i" and a combining dot, which ends the word
      word += 'i';
      end_word();
    } else {
      end_word();
    }
  }
  end_word();
  return out;
}

// The label, then the text's line that best matches the topic, in curly quotes with a final
// period.
std::string quoted_line(std::string_view label, std::string_view text, std::string_view topic) {
  std::string line(label);
  line += "“";
  line += best_line(text, topic);
  line += "”.";
  return line;
}

// Lines joined by '\n' with none at the end; no lines give "".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The last line of every answer text.
constexpr std::string_view kAnswerShape =
    "Structure it — situation → what you did and why → the result in numbers → what you’d do "
    "differently next time.";
// The last line of every screen text.
constexpr std::string_view kScreenApproach =
    "Approach: restate the task, clarify the input limits, write the simple version first, then "
    "improve it and name the edge cases.";

}  // namespace

// Returns a view into `text`, which must outlive it. From the end, it steps back over continuation
// bytes to the last code point's lead byte: "a" followed by C2 A0 strips to "a".
std::string_view strip(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_space(decode(text, start).value)) {
    start += decode(text, start).size;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xc0) == 0x80) --lead;
    if (!is_space(decode(text, lead).value)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

// "  a \t b\n" gives "a b": every run of Unicode white space becomes one ASCII space.
std::string collapse_spaces(std::string_view text) {
  std::string out;
  for (std::string_view word : split_words(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

// An empty result means "not a question".
std::string classify(std::string_view transcript, std::string_view recent_context) {
  const auto all = sentences(transcript);
  // The dangling check looks at the whole transcript's last word, which is also the last
  // sentence's.
  if (all.empty() || ends_dangling(transcript)) return "";
  const std::string_view last = all.back();
  // Exclusion is tested on the sentence before cleaning, so fillers do not hide small talk.
  if (excluded(last)) return "";
  std::string question = clean(last);
  // A sentence of only fillers and commas cleans to nothing.
  if (question.empty()) return "";
  // "So tell me about yourself" is a request and comes back as "Tell me about yourself", without
  // '?'.
  if (question.back() == '?' || interrogative(question) || request(question)) return question;
  const std::string earlier = last_question(recent_context);
  // A follow-up needs an earlier question and at most 8 words: "And for Java." after "Q: How do
  // you sort?" gives "And for Java? (following up on: How do you sort?)".
  if (earlier.empty() || !follow_up(question) || split_words(question).size() > 8) return "";
  while (!question.empty() && question.back() == '.') question.pop_back();
  return question + "? (following up on: " + earlier + ")";
}

// Picks the non-blank line that shares the most distinct topic words; a tie goes to the longer
// line in code points, and a full tie keeps the earlier line. The line comes back with spaces
// collapsed, and "" when no line is non-blank.
std::string best_line(std::string_view text, std::string_view topic) {
  const std::set<std::string> wanted = words_of(topic);
  std::string best;
  std::size_t best_shared = 0;
  std::size_t best_length = 0;
  bool any = false;
  for (std::string_view raw : split_lines(text)) {
    if (strip(raw).empty()) continue;
    std::string line = collapse_spaces(raw);
    std::size_t shared = 0;
    for (const std::string& word : words_of(line)) shared += wanted.contains(word) ? 1 : 0;
    const std::size_t length = code_points(line);
    // `any` makes the first non-blank line the pick even when it shares no words, so an empty
    // topic yields the longest line.
    if (!any || shared > best_shared || (shared == best_shared && length > best_length)) {
      best = std::move(line);
      best_shared = shared;
      best_length = length;
      any = true;
    }
  }
  return best;
}

// Lines come in a fixed order: question, screen, résumé, role, earlier question, instructions,
// shape; each context is quoted by its best line for the question.
std::string answer_text(const AnswerRequest& request) {
  const std::string question = collapse_spaces(request.transcription);
  const std::string_view company = strip(request.company);
  const std::string_view screen = strip(request.screen_context);
  const std::string_view resume = strip(request.resume_summary);
  const std::string_view role = strip(request.jd_summary);
  const std::string_view instructions = strip(request.extra_instructions);

  std::vector<std::string> lines;
  // "Answering “Q” for X." when a company is given, otherwise "Answering “Q”.".
  lines.push_back("Answering “" + question + "”" +
                  (company.empty() ? std::string(".") : " for " + std::string(company) + "."));
  if (!screen.empty()) lines.push_back(quoted_line("On your screen: ", screen, question));
  if (!resume.empty()) lines.push_back(quoted_line("From your résumé: ", resume, question));
  if (!role.empty()) lines.push_back(quoted_line("The role asks for: ", role, question));
  if (!request.conversation_history.empty()) {
    // Only the last history item's question is used, unstripped; its answer is ignored.
    lines.push_back("Building on the earlier question “" +
                    request.conversation_history.back().question + "”.");
  }
  if (!instructions.empty()) {
    lines.push_back("Keeping to your instructions: " + std::string(instructions));
  }
  lines.emplace_back(kAnswerShape);
  return join_lines(lines);
}

std::string screen_text(const ScreenRequest& request, const Result<std::string>& seen) {
  const std::string_view previous = strip(request.previous_context);
  const std::string_view role = strip(request.job_description);
  std::vector<std::string> lines;
  if (!previous.empty()) {
    // `previous` is stripped and not empty, so its first line exists and is not blank.
    lines.push_back("Continuing from the previous analysis (" +
                    std::string(split_lines(previous).front()) + ")");
  }
  // `read` is empty when recognition failed or read only white space; it is also the topic for the
  // role line below.
  const std::string_view read = seen ? strip(*seen) : kNone;
  if (!seen) {
    // The reason is one of the recognition's own messages, written for the client.
    std::string why = seen.error().message;
    // Only an ASCII capital is lowered, so the message reads as the middle of the sentence.
    if (!why.empty() && why.front() >= 'A' && why.front() <= 'Z') why.front() += 'a' - 'A';
    lines.push_back("No text could be read on the screen: " + why + ".");
  } else if (read.empty()) {
    lines.emplace_back("No text could be read on the screen.");
  } else {
    // Quoted as read, indentation kept (code); empty lines inside stay, as bare quote marks.
    lines.emplace_back("The screen reads:");
    // Split from the unstripped text so the first line's indentation is kept.
    const std::vector<std::string_view> shown = split_lines(*seen);
    std::size_t first = 0;
    std::size_t end = shown.size();
    while (strip(shown[first]).empty()) ++first;  // `read` is not empty: some line is not blank
    while (strip(shown[end - 1]).empty()) --end;
    for (std::size_t i = first; i < end; ++i) {
      std::string_view line = shown[i];
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      // An empty line becomes a bare ">" with no trailing space.
      lines.push_back(line.empty() ? std::string(">") : "> " + std::string(line));
    }
  }
  // After a failed or empty read the topic is empty, so the role's longest line is quoted.
  if (!role.empty()) lines.push_back(quoted_line("Relevant to the role: ", role, read));
  lines.emplace_back(kScreenApproach);
  return join_lines(lines);
}

}  // namespace talvora::server::answers::rules
