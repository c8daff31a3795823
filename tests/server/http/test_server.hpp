// A real server on a free loopback port with short time limits, and a gate a handler can wait at
// (on the blocking pool) until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "http/server.hpp"

namespace talvora::test {

namespace asio = boost::asio;
using server::Result;
using server::http::Request;
using server::http::Response;
using server::http::StreamWriter;
// What a route's handler returns.
using Answer = asio::awaitable<Result<Response>>;

inline server::http::ServerOptions test_options() {
  server::http::ServerOptions options;
  options.listen = {{"127.0.0.1", 0}};
  options.io_threads = 1;  // one I/O thread: anything that blocks it shows at once
  options.blocking_threads = 2;
  options.cors_origins = {"app://main", "http://localhost:5173"};
  options.header_timeout = std::chrono::milliseconds(500);
  options.idle_timeout = std::chrono::milliseconds(500);
  options.body_timeout = std::chrono::seconds(2);
  options.shutdown_grace = std::chrono::seconds(5);
  return options;
}

struct RunningServer {
  explicit RunningServer(server::http::Router router,
                         server::http::ServerOptions options = test_options())
      : server(std::make_unique<server::http::Server>(std::move(options), std::move(router))) {}

  std::uint16_t start() {
    auto started = server->start();
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
    return server->addresses().at(0).port;
  }

  std::unique_ptr<server::http::Server> server;
};

class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Blocks (on the blocking pool) until opened; false after 30 s.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace talvora::test
