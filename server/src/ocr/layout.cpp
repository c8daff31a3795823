#include "ocr/layout.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace talvora::server::ocr {
namespace {

// Deeper indentation than this is a line of another column that tesseract kept in the block.
constexpr double kMaxIndent = 64;

// The usual distance from one line's top to the next one's within a block; 0 when no block has
// two lines.
int line_pitch(std::span<const LineBox> lines) {
  std::vector<int> steps;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const int step = lines[i].top - lines[i - 1].top;
    if (lines[i].block == lines[i - 1].block && step > 0) steps.push_back(step);
  }
  if (steps.empty()) return 0;
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  return steps[steps.size() / 2];
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string lay_out(std::span<const LineBox> lines, double advance) {
  const int pitch = line_pitch(lines);
  std::string out;
  int block_left = INT_MAX;
  const LineBox* previous = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LineBox& line = lines[i];
    const std::string_view text = trimmed(line.text);
    if (text.empty()) continue;
    if (!previous || previous->block != line.block) {
      block_left = INT_MAX;
      for (std::size_t j = i; j < lines.size() && lines[j].block == line.block; ++j) {
        if (!trimmed(lines[j].text).empty()) block_left = std::min(block_left, lines[j].left);
      }
    }
    if (previous) {
      // A new block, or a gap of more than one and a half lines, reads as an empty line.
      const bool gap = pitch > 0 && 2 * (line.top - previous->top) > 3 * pitch;
      out += previous->block != line.block || gap ? "\n\n" : "\n";
    }
    if (advance > 0) {
      const double indent = std::round((line.left - block_left) / advance);
      if (indent > 0) out.append(static_cast<std::size_t>(std::min(indent, kMaxIndent)), ' ');
    }
    out += text;
    previous = &line;
  }
  if (!out.empty()) out += '\n';
  return out;
}

}  // namespace talvora::server::ocr
