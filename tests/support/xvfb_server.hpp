// An Xvfb server of a given size on a free display number, stopped by PID at the end of scope.
#pragma once

#include <string>

#include "support/scoped_process.hpp"

namespace talvora::test {

class XvfbServer {
 public:
  // Throws std::runtime_error when the server does not come up.
  XvfbServer(int width, int height, int depth = 24);
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":<n>", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  ScopedProcess server_;
  std::string display_;
};

}  // namespace talvora::test
