// How the lines tesseract found are laid out as text: one line a line in reading order, the
// leading spaces of an indented line counted in character widths from its block's left edge, an
// empty line where the screen leaves one and between blocks. Kept apart from the recognition so
// that it can be checked with boxes made up in a test.
#pragma once

#include <span>
#include <string>

namespace talvora::server::ocr {

// A line of text as found on the image: pixels, top-left origin; `text` without its line break.
struct LineBox {
  int block = 0;  // lines of one block share the number
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  std::string text;
};

// `advance` is the width of a character in pixels (monospace code's advance; for other text an
// average); 0 or less when unknown: no indentation is added then.
std::string lay_out(std::span<const LineBox> lines, double advance);

}  // namespace talvora::server::ocr
