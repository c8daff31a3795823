// Helpers shared by the live-transcription tests: the recognition stand-in as a child process and
// a runtime with worker threads (the recording shell and the capture of standard error are in
// tests/support).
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

#include "support/eventually.hpp"
#include "support/recording_shell.hpp"
#include "support/scoped_process.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace talvora::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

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

// size bytes whose first four carry `sequence` (the stand-in records the first 16 bytes of every
// binary frame), and the sequence number back from a recorded frame.
std::vector<std::uint8_t> numbered_bytes(std::uint32_t sequence, std::size_t size);
std::uint32_t sequence_of(const Json& frame);

// 16 kHz mono s16 PCM of espeak-ng speaking text (espeak-ng, then sox), without a header.
std::vector<std::uint8_t> spoken_pcm(const std::string& text, const std::filesystem::path& dir);

}  // namespace talvora::test
