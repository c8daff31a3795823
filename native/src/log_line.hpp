// Diagnostics of the capture library: single lines on standard error.
#pragma once

#include <string>
#include <string_view>

namespace talvora::capture {

// Writes `text` and a line break with one write, so lines from different threads never interleave.
// Allocates nothing.
void log_line(std::string_view text) noexcept;

// A sample rate as decimal text that always has a fractional part: 48000 -> "48000.0".
std::string format_rate(double hertz);

}  // namespace talvora::capture
