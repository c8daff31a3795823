// screen_text on screenshot-like JPEGs (make_fixtures.sh) read by the real tesseract, and on the
// input it must refuse: not a JPEG, cut short, too large by its header.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ocr/screen_text.hpp"

namespace talvora::test {
namespace {

using server::Error;
using server::ocr::Limits;
using server::ocr::screen_text;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TALVORA_OCR_TEST_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The JPEG with the frame header's height and width replaced (SOF0, as ImageMagick writes them).
std::string with_size(std::string jpeg, int width, int height) {
  const std::size_t sof = jpeg.find("\xff\xc0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xff);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xff);
  return jpeg;
}

// What the fixtures show (make_fixtures.sh), line by line: the indentation, and the start of the
// line as tesseract reads it (the rest has the odd misread bracket or digit).
struct ExpectedLine {
  std::size_t indent;
  std::string starts;
};
const ExpectedLine kMerge[] = {
    {0, "def merge(left, right):"},
    {4, "result = []"},
    {4, "while left and right:"},
    {8, "if left[0] <="},
    {12, "result."},
    {8, "else:"},
    {12, "result."},
    {0, ""},
    {4, "return result + left + right"},
};

TEST(OcrScreenText, CodeIsReadLineByLineWithItsIndentation) {
  for (const char* name : {"code_light.jpg", "code_dark.jpg"}) {
    SCOPED_TRACE(name);
    const auto text = screen_text(fixture(name), "eng");
    ASSERT_TRUE(text.has_value()) << text.error().message;
    const std::vector<std::string> lines = lines_of(*text);
    ASSERT_EQ(lines.size(), std::size(kMerge)) << *text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
      EXPECT_EQ(indent, kMerge[i].indent) << line;
      EXPECT_TRUE(line.substr(indent).starts_with(kMerge[i].starts)) << line;
    }
  }
}

TEST(OcrScreenText, ABlankScreenHasNoText) {
  const auto text = screen_text(fixture("blank.jpg"), "eng");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, "");
}

TEST(OcrScreenText, InputItCannotReadIsRefusedWithAClearError) {
  const std::string code = fixture("code_light.jpg");
  struct Case {
    const char* name;
    std::string jpeg;
    std::string language;
    Error expected;
  };
  const Case cases[] = {
      {"empty", "", "eng", Error::bad_request("The screenshot is not a readable JPEG")},
      {"a PNG", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", "eng",
       Error::bad_request("The screenshot is not a readable JPEG")},
      {"only the start and end markers", "\xff\xd8\xff\xd9", "eng",
       Error::bad_request("The screenshot is not a readable JPEG")},
      {"cut short", code.substr(0, code.size() / 2), "eng",
       Error::bad_request("The screenshot is truncated or corrupt")},
      {"wider than 8192", with_size(code, 8193, 100), "eng",
       Error::too_large("The screenshot is too large to read (8193x100)")},
      {"taller than 8192", with_size(code, 100, 60000), "eng",
       Error::too_large("The screenshot is too large to read (100x60000)")},
      {"over 40 megapixels", with_size(code, 8000, 8000), "eng",
       Error::too_large("The screenshot is too large to read (8000x8000)")},
      {"a language that is a path", code, "../eng",
       Error::bad_request("Unknown text recognition language")},
      {"no language", code, "", Error::bad_request("Unknown text recognition language")},
      {"a language without data", code, "qqq",
       Error::unavailable("Text recognition is not available for this language")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = screen_text(c.jpeg, c.language);
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_EQ(text.error(), c.expected);
  }
}

// The deadline stops recognition; the engine it stopped is not handed to the next call, which
// reads as usual.
TEST(OcrScreenText, RecognitionStopsAtTheDeadline) {
  const std::string code = fixture("code_light.jpg");
  Limits limits;
  limits.deadline = std::chrono::milliseconds(1);
  const auto stopped = screen_text(code, "eng", limits);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), Error::unavailable("Reading the screenshot took too long"));
  const auto text = screen_text(code, "eng");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_TRUE(text->starts_with("def merge(left, right):\n")) << *text;
}

// Several calls at once, more than the engines kept idle, read what one call alone reads.
TEST(OcrScreenText, CallsAtOnceReadTheSameAsOneAlone) {
  const std::string light = fixture("code_light.jpg");
  const std::string dark = fixture("code_dark.jpg");
  const auto light_alone = screen_text(light, "eng");
  const auto dark_alone = screen_text(dark, "eng");
  ASSERT_TRUE(light_alone.has_value() && dark_alone.has_value());
  std::vector<server::Result<std::string>> read(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < read.size(); ++i) {
      threads.emplace_back([&, i] { read[i] = screen_text(i % 2 ? dark : light, "eng"); });
    }
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[i], i % 2 ? dark_alone : light_alone);
  }
}

}  // namespace
}  // namespace talvora::test
