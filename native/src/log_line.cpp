#include "log_line.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <unistd.h>

namespace talvora::capture {

void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  const char* next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere else to report to
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

std::string format_rate(double hertz) {
  char text[64];
  if (std::isfinite(hertz) && hertz == std::trunc(hertz) && std::fabs(hertz) < 1e15) {
    const int n = std::snprintf(text, sizeof text, "%.1f", hertz);
    return std::string(text, static_cast<std::size_t>(n));
  }
  const auto result = std::to_chars(text, text + sizeof text, hertz);
  return std::string(text, result.ptr);
}

}  // namespace talvora::capture
