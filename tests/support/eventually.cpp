/*
 * Checks `done` at least once, even with a zero timeout, and gives up only after a failed check
 * past the deadline.
 */
#include "support/eventually.hpp"

#include <thread>

namespace talvora::test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace talvora::test
