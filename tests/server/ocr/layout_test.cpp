// Line boxes as tesseract reports them, laid out as text: indentation in character widths, empty
// lines from gaps and from blocks apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ocr/layout.hpp"

namespace talvora::test {
namespace {

using server::ocr::lay_out;
using server::ocr::LineBox;

// A line of block `block` at `left`, on row `row` of a 20-pixel pitch.
LineBox at(int block, int left, int row, std::string text) {
  // Lays a line out as tesseract would report it: the top is 10 + 20·row, the bottom is 24 +
  // 20·row, and the right edge assumes 9 pixels per character. For example, at(1, 76, 1, "y()")
  // spans 76 to 103 across and 30 to 44 down.
  return {block,         left,           10 + 20 * row, left + 9 * static_cast<int>(text.size()),
          24 + 20 * row, std::move(text)};
}

// Each case is a set of boxes, the pixel width of one character, and the exact text expected;
// every expected line ends in a newline.
TEST(OcrLayout, LinesKeepTheirIndentationAndTheScreensEmptyLines) {
  struct Case {
    const char* name;
    std::vector<LineBox> lines;
    // Pixels per indentation space; the case with 0 shows that no width gives no indentation at
    // all.
    double advance;
    std::string expected;
  };
  // Worked through the first case: the block's left is 40, so 76 gives (76 - 40) / 9 = 4 spaces,
  // 114 gives 74 / 9 ≈ 8.2, rounded to 8, and 42 gives 0.2, rounded to 0. The ceiling case asks
  // for 1000 spaces and gets 64.
  const Case cases[] = {
      {"indentation in advances, rounded, from the block's left",
       {at(1, 40, 0, "if x:"), at(1, 76, 1, "y()"), at(1, 114, 2, "z()\n"), at(1, 42, 3, "w()")},
       9,
       "if x:\n    y()\n        z()\nw()\n"},
      {"a gap of two lines is one empty line",
       {at(1, 40, 0, "a = 1"), at(1, 40, 1, "b = 2"), at(1, 40, 3, "c = 3")},
       9,
       "a = 1\nb = 2\n\nc = 3\n"},
      {"an indented block of its own below counts from the block above",
       {at(1, 40, 0, "def f():"), at(1, 76, 1, "x = 1"), at(2, 76, 3, "return x")},
       9,
       "def f():\n    x = 1\n\n    return x\n"},
      {"the next block down, right below, needs no empty line",
       {at(1, 40, 0, "for i in a:"), at(1, 40, 1, "pass"), at(2, 76, 2, "print(i)")},
       9,
       "for i in a:\npass\n    print(i)\n"},
      {"a block in another column starts after an empty line and counts from its own left",
       {at(1, 0, 0, "Explorer"), at(1, 0, 1, "main.py"), at(2, 300, 0, "import os"),
        at(2, 336, 1, "x")},
       9,
       "Explorer\nmain.py\n\nimport os\n    x\n"},
      {"a block far right of a wide one above counts from its own left",
       {{1, 0, 10, 1000, 24, "status bar"}, at(2, 400, 1, "a"), at(2, 418, 2, "b")},
       9,
       "status bar\na\n  b\n"},
      {"lines of only white space are left out",
       {at(1, 40, 0, "a"), at(1, 40, 1, " \n"), at(1, 40, 2, "b")},
       9,
       "a\nb\n"},
      {"no advance, no indentation", {at(1, 40, 0, "a"), at(1, 76, 1, "b")}, 0, "a\nb\n"},
      {"indentation has a ceiling",
       {at(1, 0, 0, "a"), at(1, 9000, 1, "b")},
       9,
       "a\n" + std::string(64, ' ') + "b\n"},
      {"nothing", {}, 9, ""},
  };
  for (const Case& c : cases) {
    // Names the case in any failure, since all cases share one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lay_out(c.lines, c.advance), c.expected);
  }
}

}  // namespace
}  // namespace talvora::test
