#include "standin.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "server/support/python_standin.hpp"

namespace talvora::server::content::test {
namespace {

// Writes two lowercase hex digits per byte, high half first: for 'J' (0x4A), c >> 4 is 4 and c &
// 15 is 10, giving "4a".
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

StandinResults run_standin(const std::vector<std::string>& pages,
                           const std::vector<std::string>& pdfs) {
  nlohmann::json request{{"pages", nlohmann::json::array()}, {"pdfs", nlohmann::json::array()}};
  for (const std::string& page : pages) request["pages"].push_back(hex(page));
  for (const std::string& pdf : pdfs) request["pdfs"].push_back(hex(pdf));
  const nlohmann::json answer = talvora::test::run_python(
      TALVORA_CONTENT_TEST_DIR "/standin_text.py", {TALVORA_BACKEND_STANDIN_DIR}, request);
  StandinResults results;
  for (const nlohmann::json& page : answer["pages"]) {
    results.pages.push_back({page["plain"], page["company"], page["description"]});
  }
  for (const nlohmann::json& pdf : answer["pdfs"]) results.pdfs.push_back(pdf);
  results.fixture = answer["fixture"];
  // A short answer is reported here, and the resize below pads it with empty pages; a long one is
  // cut to the same length.
  EXPECT_EQ(results.pages.size(), pages.size());
  results.pages.resize(pages.size());  // a missing answer fails the comparison, not the program
  return results;
}

std::vector<std::string> words(const std::string& text) {
  std::string spaced = text;  // a no-break space separates words too, as Python's split() has it
  // U+00A0 is two bytes in UTF-8, so each match is replaced by one ASCII space; the loop searches
  // again from the start until none is left.
  for (std::size_t at; (at = spaced.find("\u00a0")) != std::string::npos;) {
    spaced.replace(at, 2, " ");
  }
  // Extraction with >> skips any run of spaces, tabs or newlines, so "a \n b" gives the same two
  // words as "a b".
  std::istringstream in(spaced);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

}  // namespace talvora::server::content::test
