// The live transcription path under real-time load: both sources stream through the capture
// callback, the bounded channel, the writer and TLS to the recognition stand-in.
//
// Measures, per source, the time from entering the capture callback to the return of the send()
// that handed the chunk's frame (its last byte) to the kernel, and the CPU time the path costs
// per minute of audio: the process's CPU while streaming minus its CPU while the same pacing
// threads run with no capture started. Chunks are 50 ms (1600 bytes), as the capture library
// delivers them.
//
//   audio_path_bench [seconds of audio per phase, default 60]
//   AUDIO_BENCH_PLAY=conversation.jsonl audio_path_bench 180   (results played back as well)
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
  int fd;
};

constexpr std::size_t kMaxSends = 1 << 16;
std::vector<SendRecord>& send_log() {
  static std::vector<SendRecord> log(kMaxSends);
  return log;
}
std::atomic<std::size_t> send_count{0};
std::atomic<bool> recording{false};

void note_send(int fd, ssize_t bytes) {
  if (!recording.load(std::memory_order_relaxed) || bytes <= 0) return;
  const auto now = Clock::now();
  const std::size_t i = send_count.fetch_add(1, std::memory_order_relaxed);
  if (i < kMaxSends) send_log()[i] = {now, bytes, fd};
}

}  // namespace

// Every socket write of this process passes here: the moment a frame's bytes reach the kernel.
extern "C" ssize_t send(int fd, const void* data, size_t size, int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static const Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
  const ssize_t n = real(fd, data, size, flags);
  note_send(fd, n);
  return n;
}
extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  using SendMsg = ssize_t (*)(int, const struct msghdr*, int);
  static const SendMsg real = reinterpret_cast<SendMsg>(dlsym(RTLD_NEXT, "sendmsg"));
  const ssize_t n = real(fd, message, flags);
  note_send(fd, n);
  return n;
}

namespace {

using namespace talvora;
using namespace talvora::test;
using Source = FakeCaptureLibrary::Source;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr std::size_t kChunkBytes = 1600;  // 50 ms of 16 kHz mono s16
constexpr auto kChunkPeriod = std::chrono::milliseconds(50);
// A chunk's frame is one TLS record of the chunk plus a few dozen bytes; keep-alives are far
// smaller.
constexpr ssize_t kMinChunkRecord = kChunkBytes;

struct Stream {
  const char* label;
  Source source;
  int fd = -1;  // the connection's socket
  std::vector<Clock::time_point> entered;
};

void play(FakeCaptureLibrary& fake, Stream& stream, std::size_t chunks) {
  std::vector<std::uint8_t> pcm(kChunkBytes, 0);
  stream.entered.clear();
  stream.entered.reserve(chunks);
  auto next = Clock::now();
  for (std::size_t i = 0; i < chunks; ++i) {
    for (std::size_t k = 0; k + 1 < pcm.size(); k += 2) pcm[k] = static_cast<std::uint8_t>(i + k);
    stream.entered.push_back(Clock::now());
    fake.emit(stream.source, pcm.data(), static_cast<std::int32_t>(pcm.size()));
    next += kChunkPeriod;
    std::this_thread::sleep_until(next);
  }
}

// Both sources for the given number of chunks; returns the process CPU seconds used.
double run_both(FakeCaptureLibrary& fake, Stream& mic, Stream& system, std::size_t chunks) {
  const double before = cpu_seconds();
  std::thread mic_thread([&] { play(fake, mic, chunks); });
  std::thread system_thread([&] { play(fake, system, chunks); });
  mic_thread.join();
  system_thread.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the last frames go out
  return cpu_seconds() - before;
}

void report(const Stream& stream, const std::vector<SendRecord>& sends) {
  std::vector<double> latency_us;
  std::size_t k = 0;
  for (const auto& s : sends) {
    if (s.fd != stream.fd || s.bytes < kMinChunkRecord) continue;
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
      stream.label, latency_us.size(), stream.entered.size(), kChunkBytes, at(0.5), at(0.99),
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
  const char* threads_env = std::getenv("AUDIO_BENCH_RUNTIME_THREADS");
  Runtime runtime(threads_env != nullptr ? std::atoi(threads_env) : 2);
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
  Stream mic{"mic", Source::kMic, -1, {}};
  Stream system{"system", Source::kSystem, -1, {}};
  const auto chunks = static_cast<std::size_t>(seconds * 1000 / kChunkPeriod.count());
  send_log();  // allocated before anything is measured

  // Phase 1: the pacing threads alone (no capture runs, the library drops the chunks).
  const double idle_cpu = run_both(fake, mic, system, chunks);

  // Phase 2: both sources stream. The microphone connects first, so its socket sends first.
  recording = true;
  if (!call("set_deepgram_key", {{"apiKey", RecognitionStandIn::kKey}})) return 1;
  for (const char* start : {"start_mic_capture", "start_system_audio"}) {
    auto started = call(start);
    if (!started) {
      std::fprintf(stderr, "%s failed: %s\n", start, started.error().display().c_str());
      return 1;
    }
    if (mic.fd < 0) mic.fd = send_log()[0].fd;
  }
  for (std::size_t i = 0; i < send_count.load(); ++i) {
    if (send_log()[i].fd != mic.fd) {
      system.fd = send_log()[i].fd;
      break;
    }
  }
  // With AUDIO_BENCH_PLAY set to a conversation file, the stand-in plays its results onto the two
  // connections while the audio streams, so the receiving half runs too (microphone first: 1).
  if (const char* play = std::getenv("AUDIO_BENCH_PLAY"); play != nullptr) {
    standin.fault(std::string("play ") + play + " mic=1 system=2");
  }
  const double streaming_cpu = run_both(fake, mic, system, chunks);
  recording = false;
  call("stop_mic_capture");
  call("stop_system_audio");

  std::printf("events to the page: %zu\n", shell.events().size());
  std::vector<SendRecord> sends(send_log().begin(),
                                send_log().begin() + std::min(send_count.load(), kMaxSends));
  std::printf(
      "audio path: %.0f s of audio per source, both sources at once, %zu-byte chunks "
      "every %lld ms\n",
      seconds, kChunkBytes, static_cast<long long>(kChunkPeriod.count()));
  report(mic, sends);
  report(system, sends);
  const double path_cpu = std::max(0.0, streaming_cpu - idle_cpu);
  const double per_minute_per_source = path_cpu / (seconds / 60.0) / 2.0;
  std::printf(
      "CPU: streaming %.3f s, pacing alone %.3f s -> path %.3f s for 2 x %.0f s of audio\n"
      "     = %.0f ms per minute of audio per source = %.3f%% of one core per source "
      "(%.3f%% for both)\n",
      streaming_cpu, idle_cpu, path_cpu, seconds, 1000.0 * per_minute_per_source,
      100.0 * per_minute_per_source / 60.0, 200.0 * per_minute_per_source / 60.0);
  return 0;
}
