// Helpers shared by the live-transcription tests: the recognition stand-in as a child process,
// a recording shell, a runtime with worker threads and a capture of standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "support/eventually.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"

namespace talvora::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Polls cond until it holds or the limit passes (the limit only guards against hangs).
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  return test::eventually(cond, limit);
}

using test::TempDir;

// Runs a program and returns its exit status (stdout and stderr go to /dev/null); -1 when it
// ended by a signal.
int run_program(const std::vector<std::string>& argv);

// The recognition stand-in (devservices/recognition/server.py) on a free loopback port, with a
// throwaway CA made for it. Stopped by its PID when destroyed, and ends with the test process.
class RecognitionStandIn {
 public:
  static constexpr const char* kKey = "test-key-5f2a";

  struct Options {
    std::vector<std::string> args;  // extra command-line arguments
    std::string cert_names;         // subjectAltName list; empty for localhost
  };
  RecognitionStandIn();
  explicit RecognitionStandIn(Options options);
  RecognitionStandIn(const RecognitionStandIn&) = delete;
  RecognitionStandIn& operator=(const RecognitionStandIn&) = delete;

  std::string host() const { return "localhost:" + std::to_string(port_); }
  int port() const { return port_; }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  std::filesystem::path dir() const { return dir_.path(); }

  // Every record written so far.
  std::vector<Json> records() const;
  std::vector<Json> records_of(std::string_view event) const;
  // Text and binary frames received on one connection, in order.
  std::vector<Json> frames(int conn = 1) const;
  bool wait_for_record(std::string_view event, std::size_t count = 1,
                       std::chrono::milliseconds limit = 30s) const;
  // Switches a fault on through the stand-in's control socket ("reset", "refuse 2 503", ...;
  // see devservices/recognition/README.md); returns once it is in effect. Throws on refusal.
  void fault(const std::string& command) const;

 private:
  TempDir dir_;
  test::ScopedProcess server_;
  int port_ = 0;
};

struct EmittedEvent {
  std::string name;
  Json payload;
  std::chrono::steady_clock::time_point at;  // when it was emitted
};

// A shell that records emitted events; the first fail_emits emits fail.
class RecordingShell : public shell::Shell {
 public:
  std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
  shell::ShellResult<void> emit(std::string_view event, const Json& payload) override;
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool is_main_thread() const override { return false; }
  void exit(int) override {}
  shell::ShellResult<void> open_url(const std::string&) override { return {}; }
  std::optional<std::filesystem::path> resource_dir() const override { return resource_dir_; }
  std::vector<std::string> launch_urls() const override { return {}; }
  void on_deep_link(std::function<void(const Json&)>) override {}
  void on_second_instance(
      std::function<void(const std::vector<std::string>&, const std::string&)>) override {}
  void on_window_event(std::function<void(shell::WindowEvent)>) override {}

  void set_resource_dir(std::optional<std::filesystem::path> dir) {
    resource_dir_ = std::move(dir);
  }
  void fail_next_emits(int count);
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit = 30s) const;
  // Waits for the count-th event of that name.
  bool wait_for_event(std::string_view name, std::size_t count = 1,
                      std::chrono::milliseconds limit = 30s) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  int fail_emits_ = 0;
  std::optional<std::filesystem::path> resource_dir_;
};

// The asynchronous runtime: an io_context run by worker threads until destroyed.
class Runtime {
 public:
  explicit Runtime(int threads = 2);
  ~Runtime();
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Redirects standard error (file descriptor 2) into a file while alive; shows what was
// captured when the test failed.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const;
  std::vector<std::string> lines() const;
  std::size_t count(std::string_view needle) const;
  bool wait_for(std::string_view needle, std::size_t count = 1,
                std::chrono::milliseconds limit = 30s) const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

// size bytes whose first four carry `sequence` (the stand-in records the first 16 bytes of every
// binary frame), and the sequence number back from a recorded frame.
std::vector<std::uint8_t> numbered_bytes(std::uint32_t sequence, std::size_t size);
std::uint32_t sequence_of(const Json& frame);

// 16 kHz mono s16 PCM of espeak-ng speaking text (espeak-ng, then sox), without a header.
std::vector<std::uint8_t> spoken_pcm(const std::string& text, const std::filesystem::path& dir);

}  // namespace talvora::testing
