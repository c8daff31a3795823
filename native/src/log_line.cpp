#include "log_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace talvora::capture {

namespace {

void write_all(const char* next, std::size_t left) noexcept {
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

}  // namespace

void log_line(std::string_view text) noexcept {
  // The line is put together on the stack: nothing is allocated (capture threads log through
  // here) and one write keeps lines of different threads apart. A longer line takes two writes.
  char line[1024];
  if (text.size() < sizeof line) {
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
    write_all(line, text.size() + 1);
    return;
  }
  write_all(text.data(), text.size());
  write_all("\n", 1);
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
