// Sends this process's standard error (file descriptor 2) into a file while alive, so that tests
// can read the log lines; shows what was captured when the test failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace talvora::test {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const;
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;
  // Lines that contain `needle`.
  std::size_t count(std::string_view needle) const;
  // Waits until `count` lines contain `needle` (false when the limit passes first).
  bool wait_for(std::string_view needle, std::size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit) const {
    return wait_for(needle, 1, limit);
  }

 private:
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace talvora::test
