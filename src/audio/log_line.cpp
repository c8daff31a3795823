#include "audio/log_line.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace talvora::audio {

void log_line(std::string_view text) noexcept {
  // One writev per line: no allocation (the audio callback logs through here) and no
  // interleaving with lines of other threads.
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&newline, 1}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    ssize_t n = ::writev(STDERR_FILENO, next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto written = static_cast<std::size_t>(n);
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
}

}  // namespace talvora::audio
