// Polling for a condition in tests.
#pragma once

#include <chrono>
#include <functional>

namespace talvora::test {

// Polls `done` every 20 ms until it holds; false when it still does not after `timeout`.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace talvora::test
