#include "audio_test_support.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace talvora::test {

namespace fs = std::filesystem;

namespace {

// Lines that fail to parse are skipped rather than thrown on, because parse with exceptions off
// yields a discarded value, so a line the server is still writing is left out.
std::vector<Json> read_jsonl(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));  // a half-written last line
  }
  return out;
}

}  // namespace

// Waits up to an hour and returns what wait returns; callers treat 0 as success.
int run_program(const std::vector<std::string>& argv) {
  // The helper ends with the test process even on a crash.
  return test::ScopedProcess::spawn(argv, {.end_with_parent = true}).wait(std::chrono::hours(1));
}

RecognitionStandIn::RecognitionStandIn() : RecognitionStandIn(Options{}) {}

RecognitionStandIn::RecognitionStandIn(Options options) {
  const std::string source = TALVORA_RECOGNITION_STANDIN_DIR;
  std::vector<std::string> make_cert = {"/bin/sh", source + "/make_cert.sh", dir_.path().string()};
  if (!options.cert_names.empty()) make_cert.push_back(options.cert_names);
  if (run_program(make_cert) != 0) throw std::runtime_error("make_cert.sh failed");
  const fs::path port_file = dir_.path() / "port";
  // Port 0 lets the server choose. It writes the chosen port to port_file, which the constructor
  // polls for up to 30 s before reading it into port_.
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   source + "/server.py",
                                   "--cert",
                                   (dir_.path() / "server.pem").string(),
                                   "--key",
                                   (dir_.path() / "server.key").string(),
                                   "--port",
                                   "0",
                                   "--port-file",
                                   port_file.string(),
                                   "--api-key",
                                   kKey,
                                   "--record",
                                   (dir_.path() / "record.jsonl").string(),
                                   "--control",
                                   (dir_.path() / "control").string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // Standard error stays the test's own; the server ends with the test process even on a crash.
  server_ = test::ScopedProcess::spawn(argv, {.keep_stderr = true, .end_with_parent = true});
  bool ready = eventually([&] { return fs::exists(port_file); }, 30s);
  if (!ready) throw std::runtime_error("recognition stand-in did not start");
  std::ifstream(port_file) >> port_;
}

// The file is read afresh on every call, so each call sees what the server has written so far;
// records_of, frames and wait_for_record all build on it.
std::vector<Json> RecognitionStandIn::records() const {
  return read_jsonl(dir_.path() / "record.jsonl");
}

std::vector<Json> RecognitionStandIn::records_of(std::string_view event) const {
  std::vector<Json> out;
  for (auto& r : records()) {
    if (r.value("event", "") == event) out.push_back(r);
  }
  return out;
}

// Records without a conn field count as connection 0.
std::vector<Json> RecognitionStandIn::frames(int conn) const {
  std::vector<Json> out;
  for (auto& r : records()) {
    if (r.value("event", "") == "frame" && r.value("conn", 0) == conn) out.push_back(r);
  }
  return out;
}

bool RecognitionStandIn::wait_for_record(std::string_view event, std::size_t count,
                                         std::chrono::milliseconds limit) const {
  return eventually([&] { return records_of(event).size() >= count; }, limit);
}

// An answer other than "ok" throws, with the answer in the message; this includes an empty answer
// after a failed connect or write.
void RecognitionStandIn::fault(const std::string& command) const {
  const std::string path = (dir_.path() / "control").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address was zeroed, so refusing a path as long as sun_path keeps the copied path terminated.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("control path too long");
  path.copy(address.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  std::string answer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char c = 0;
      while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
    }
  }
  close(fd);
  if (answer != "ok") throw std::runtime_error("stand-in fault \"" + command + "\": " + answer);
}

// The work guard keeps io_.run from returning while the context has nothing queued, so the threads
// stay up until the destructor.
Runtime::Runtime(int threads) : work_(io_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Resetting the guard and then stopping the context makes every run return, even with handlers
// still queued, before the threads are joined.
Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

// Example: sequence 1 and size 640 give the four bytes of 1 in host order, followed by 636 bytes
// of 0x11. A size under 4 copies only that many bytes of the number.
std::vector<std::uint8_t> numbered_bytes(std::uint32_t sequence, std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0x11);
  std::memcpy(bytes.data(), &sequence, std::min(size, sizeof sequence));
  return bytes;
}

// Reading bytes 3 down to 0 rebuilds a little-endian number, so a head of "01000000" gives 1.
std::uint32_t sequence_of(const Json& frame) {
  const std::string head = frame.at("head");  // hex of the first bytes
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value * 256 + std::stoul(head.substr(i * 2, 2), nullptr, 16);
  return value;
}

// Converts to raw 16 kHz mono 16-bit signed samples. Either program failing throws, and both files
// in dir are overwritten on each call.
std::vector<std::uint8_t> spoken_pcm(const std::string& text, const fs::path& dir) {
  const auto wav = (dir / "speech.wav").string();
  const auto raw = (dir / "speech.raw").string();
  if (run_program({"/usr/bin/espeak-ng", "-v", "en-us+klatt2", "-s", "170", "-w", wav, text}) != 0)
    throw std::runtime_error("espeak-ng failed");
  if (run_program({"/usr/bin/sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e",
                   "signed-integer", "-t", "raw", raw}) != 0)
    throw std::runtime_error("sox failed");
  std::ifstream in(raw, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace talvora::test
