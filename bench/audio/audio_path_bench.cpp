// The live transcription path under real-time load: both sources stream through the capture
// callback, the bounded channel, the writer and TLS to the recognition stand-in.
//
// Measures, per source, the time from entering the capture callback to the return of the send()
// that handed the chunk's frame (its last byte) to the kernel, and the process CPU time spent per
// minute of audio.
//
//   audio_path_bench [seconds of audio, default 60]
#include <dlfcn.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "audio_test_support.hpp"
#include "commands/command_table.hpp"
#include "fake_capture_control.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct SendRecord {
  Clock::time_point when;
  ssize_t bytes;
};

constexpr std::size_t kMaxSends = 1 << 20;
std::vector<SendRecord>& send_log() {
  static std::vector<SendRecord> log(kMaxSends);
  return log;
}
std::atomic<std::size_t> send_count{0};
std::atomic<bool> recording{false};

void note_send(ssize_t bytes) {
  if (!recording.load(std::memory_order_relaxed) || bytes <= 0) return;
  const auto now = Clock::now();
  const std::size_t i = send_count.fetch_add(1, std::memory_order_relaxed);
  if (i < kMaxSends) send_log()[i] = {now, bytes};
}

}  // namespace

// Every socket write of this process passes here: the moment a frame's bytes reach the kernel.
extern "C" ssize_t send(int fd, const void* data, size_t size, int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static const Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
  const ssize_t n = real(fd, data, size, flags);
  note_send(n);
  return n;
}
extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  using SendMsg = ssize_t (*)(int, const struct msghdr*, int);
  static const SendMsg real = reinterpret_cast<SendMsg>(dlsym(RTLD_NEXT, "sendmsg"));
  const ssize_t n = real(fd, message, flags);
  note_send(n);
  return n;
}

namespace {

using namespace talvora;
using namespace talvora::testing;
using Source = FakeCaptureLibrary::Source;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Stream {
  const char* label;
  Source source;
  std::size_t chunk_bytes;  // per callback
  std::chrono::microseconds period;
  // TLS records of this size range carry this source's chunks.
  ssize_t min_record;
  ssize_t max_record;
  std::vector<Clock::time_point> entered;
};

void play(FakeCaptureLibrary& fake, Stream& stream, std::size_t chunks) {
  std::vector<std::uint8_t> pcm(stream.chunk_bytes, 0);
  stream.entered.reserve(chunks);
  auto next = Clock::now();
  for (std::size_t i = 0; i < chunks; ++i) {
    for (std::size_t k = 0; k + 1 < pcm.size(); k += 2) pcm[k] = static_cast<std::uint8_t>(i + k);
    stream.entered.push_back(Clock::now());
    fake.emit(stream.source, pcm.data(), static_cast<std::int32_t>(pcm.size()));
    next += stream.period;
    std::this_thread::sleep_until(next);
  }
}

void report(const Stream& stream, const std::vector<SendRecord>& sends) {
  std::vector<double> latency_us;
  std::size_t k = 0;
  for (const auto& s : sends) {
    if (s.bytes < stream.min_record || s.bytes > stream.max_record) continue;
    if (k >= stream.entered.size()) break;
    latency_us.push_back(
        std::chrono::duration<double, std::micro>(s.when - stream.entered[k]).count());
    ++k;
  }
  if (latency_us.empty()) {
    std::printf("%-6s no frames matched\n", stream.label);
    return;
  }
  std::sort(latency_us.begin(), latency_us.end());
  auto at = [&](double q) {
    return latency_us[static_cast<std::size_t>(q * (latency_us.size() - 1))];
  };
  std::printf(
      "%-6s chunks %zu/%zu of %zu bytes: callback -> last byte sent  median %.0f us  "
      "p99 %.0f us  max %.0f us\n",
      stream.label, latency_us.size(), stream.entered.size(), stream.chunk_bytes, at(0.5), at(0.99),
      latency_us.back());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  RecognitionStandIn standin({.args = {"--no-recognize", "--idle-timeout", "30"}});
  setenv("TALVORA_DEV_DEEPGRAM_HOST", standin.host().c_str(), 1);
  setenv("TALVORA_DEV_CA_FILE", standin.ca_file().c_str(), 1);
  setenv("TALVORA_DEV_LIBRARY_DIR", TALVORA_FAKE_LIBRARY_DIR, 1);

  RecordingShell shell;
  AppState state;
  Runtime runtime(2);
  FakeCaptureLibrary fake;
  commands::CommandTable table;
  commands::register_audio_commands(table);
  commands::register_system_audio_commands(table);
  auto call = [&](const char* name, Json args = Json::object()) {
    AppHandle app{&shell, &state, runtime.executor()};
    return boost::asio::co_spawn(runtime.executor(), (*table.find(name))(app, std::move(args)),
                                 boost::asio::use_future)
        .get();
  };
  if (!call("set_deepgram_key", {{"apiKey", RecognitionStandIn::kKey}})) return 1;
  for (const char* start : {"start_mic_capture", "start_system_audio"}) {
    auto started = call(start);
    if (!started) {
      std::fprintf(stderr, "%s failed: %s\n", start, started.error().display().c_str());
      return 1;
    }
  }

  // Microphone: 20 ms buffers; system audio: 10 ms buffers. The two record sizes do not overlap.
  Stream mic{"mic", Source::kMic, 640, std::chrono::microseconds(20000), 600, 760, {}};
  Stream system{"system", Source::kSystem, 320, std::chrono::microseconds(10000), 300, 440, {}};
  const auto mic_chunks = static_cast<std::size_t>(seconds * 50);
  const auto system_chunks = static_cast<std::size_t>(seconds * 100);

  recording = true;
  const double cpu_before = cpu_seconds();
  const auto wall_before = Clock::now();
  std::thread mic_thread([&] { play(fake, mic, mic_chunks); });
  std::thread system_thread([&] { play(fake, system, system_chunks); });
  mic_thread.join();
  system_thread.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  recording = false;

  call("stop_mic_capture");
  call("stop_system_audio");

  std::vector<SendRecord> sends(send_log().begin(),
                                send_log().begin() + std::min(send_count.load(), kMaxSends));
  std::printf("audio path: %.0f s of audio per source, both sources at once\n", seconds);
  report(mic, sends);
  report(system, sends);
  std::printf(
      "CPU: %.3f s over %.1f s wall for both sources = %.3f%% of one core; "
      "%.0f ms CPU per minute of audio per source (includes the pacing threads)\n",
      cpu, wall, 100.0 * cpu / wall, 1000.0 * cpu / (seconds / 60.0) / 2.0);
  return 0;
}
