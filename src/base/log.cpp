/*
 * Sends the parts and a newline to writev as one gather list, retrying on EINTR and resuming after
 * partial writes.
 */
#include "base/log.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace talvora::logs {

namespace {

// Parts beyond fifteen are dropped without notice; one extra slot always holds the newline.
constexpr std::size_t kMaxParts = 15;

void write_line(int fd, std::initializer_list<std::string_view> parts) noexcept {
  char newline = '\n';
  iovec vectors[kMaxParts + 1];
  int count = 0;
  for (std::string_view part : parts) {
    if (count == static_cast<int>(kMaxParts)) break;
    vectors[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  vectors[count++] = {&newline, 1};
  iovec* next = vectors;
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to report to
    auto written = static_cast<std::size_t>(n);
    // Skips the vectors that were fully written. With parts of 4 and 8 bytes, 10 written drops the
    // first part and leaves 6 written into the second.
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

}  // namespace

void out(std::initializer_list<std::string_view> parts) noexcept {
  write_line(STDOUT_FILENO, parts);
}

void err(std::initializer_list<std::string_view> parts) noexcept {
  write_line(STDERR_FILENO, parts);
}

}  // namespace talvora::logs
