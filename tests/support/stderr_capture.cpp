/*
 * Points descriptor 2 at a file in a private temporary folder for the object's lifetime; every
 * query rereads that file whole, so it sees what threads and children started meanwhile wrote. The
 * destructor puts the old descriptor back and, when the current test has failed, prints the
 * capture there.
 */
#include "support/stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace talvora::test {

StderrCapture::StderrCapture() {
  // Flushing first sends output that stdio still buffers to the old target, not into the capture.
  std::fflush(stderr);
  const int fd =
      open((dir_.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open the file for standard error");
  saved_ = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  if (::testing::Test::HasFailure()) {
    const std::string captured = "--- captured standard error ---\n" + text() + "--- end ---\n";
    (void)!write(STDERR_FILENO, captured.data(), captured.size());
  }
}

std::string StderrCapture::text() const {
  std::ifstream in(dir_.path() / "stderr");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> StderrCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool StderrCapture::contains(std::string_view part) const {
  return text().find(part) != std::string::npos;
}

// Counts matching lines, not matches: a line holding `needle` twice counts once.
std::size_t StderrCapture::count(std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& line : lines()) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

bool StderrCapture::wait_for(std::string_view needle, std::size_t n,
                             std::chrono::milliseconds limit) const {
  return eventually([&] { return count(needle) >= n; }, limit);
}

}  // namespace talvora::test
