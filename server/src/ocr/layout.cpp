#include "ocr/layout.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace talvora::server::ocr {
namespace {

// Deeper indentation than this is a line of another column that tesseract kept in the block.
constexpr double kMaxIndent = 64;
// A block that starts up to this many characters right of a block above or below it in the same
// column is indented code that tesseract made a block of its own (after an empty line, say).
constexpr double kMaxBlockIndent = 24;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

struct Block {
  int left = INT_MAX;
  int right = INT_MIN;
  int indent_from = INT_MAX;  // the left edge its lines' indentation counts from
};

// The usual distance from one line's top to the next one's within a block; 0 when no block has
// two lines.
int line_pitch(std::span<const LineBox> lines) {
  std::vector<int> steps;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const int step = lines[i].top - lines[i - 1].top;
    if (lines[i].block == lines[i - 1].block && step > 0) steps.push_back(step);
  }
  if (steps.empty()) return 0;
  // The lower median: of a step of one line and one over an empty line, the first.
  const auto middle = steps.begin() + static_cast<std::ptrdiff_t>((steps.size() - 1) / 2);
  std::nth_element(steps.begin(), middle, steps.end());
  return *middle;
}

bool overlap(const Block& a, const Block& b) { return a.left <= b.right && b.left <= a.right; }

}  // namespace

std::string lay_out(std::span<const LineBox> all, double advance) {
  std::vector<LineBox> lines;
  for (const LineBox& line : all) {
    if (trimmed(line.text).empty()) continue;
    lines.push_back(line);
    lines.back().text = std::string(trimmed(line.text));
  }
  const int pitch = line_pitch(lines);

  // Each block's extent, then where its indentation counts from: its own left edge, or that of a
  // block of the same column a little to its left.
  std::vector<Block> blocks;
  std::vector<std::size_t> block_of(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 0 || lines[i].block != lines[i - 1].block) blocks.emplace_back();
    block_of[i] = blocks.size() - 1;
    Block& block = blocks.back();
    block.left = std::min(block.left, lines[i].left);
    block.right = std::max(block.right, lines[i].right);
  }
  for (Block& block : blocks) {
    block.indent_from = block.left;
    if (advance <= 0) continue;
    for (const Block& other : blocks) {
      if (overlap(block, other) && other.left < block.indent_from &&
          block.left - other.left <= kMaxBlockIndent * advance) {
        block.indent_from = other.left;
      }
    }
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LineBox& line = lines[i];
    if (i > 0) {
      // A gap of more than one and a half lines reads as an empty line; so does a step to a block
      // that is not the next one down in the same column.
      const LineBox& previous = lines[i - 1];
      const Block& was = blocks[block_of[i - 1]];
      const Block& is = blocks[block_of[i]];
      const bool below = line.top > previous.top && (&was == &is || overlap(was, is));
      const bool gap = pitch > 0 && 2 * (line.top - previous.top) > 3 * pitch;
      out += !below || gap ? "\n\n" : "\n";
    }
    if (advance > 0) {
      const double indent = std::round((line.left - blocks[block_of[i]].indent_from) / advance);
      if (indent > 0) out.append(static_cast<std::size_t>(std::min(indent, kMaxIndent)), ' ');
    }
    out += line.text;
  }
  if (!out.empty()) out += '\n';
  return out;
}

}  // namespace talvora::server::ocr
