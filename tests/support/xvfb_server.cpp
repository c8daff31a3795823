/*
 * Starts Xvfb with the write end of a pipe inherited as its -displayfd, then reads the display
 * number it writes there, a byte at a time up to a newline, waiting at most 10 s per byte; the
 * ScopedProcess member stops the server with this object.
 */
#include "support/xvfb_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace talvora::test {

XvfbServer::XvfbServer(int width, int height, int depth) {
  // Xvfb picks a free display number itself and writes it to -displayfd once it accepts clients.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string screen =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  SpawnOptions options;
  options.inherit_fd = fds[1];
  try {
    server_ = ScopedProcess::spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                    screen, "-noreset", "-nolisten", "tcp"},
                                   options);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // With this copy closed, a server that exits without writing gives end of file at once instead
  // of a 10 s wait.
  close(fds[1]);
  std::string number;
  pollfd readable{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&readable, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
  display_ = ":" + number;
}

}  // namespace talvora::test
