// Figures of the capture library:
//  1. a 3840x2160 screenshot to base64 JPEG in-process, against ImageMagick's `import` doing the
//     same job (grab the root window, scale to 1920 wide, JPEG quality 50, base64) in the same run;
//  2. the CPU time our process spends while both audio captures run for a while with speech
//     playing into both sources.
// Usage: capture_bench [--shots N] [--import-runs N] [--cpu-seconds S]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse_server.hpp"
#include "support/scoped_process.hpp"
#include "support/xvfb_server.hpp"
#include "talvora/capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using talvora::test::PulseServer;
using talvora::test::ScopedProcess;
using talvora::test::XvfbServer;

// Wall-clock milliseconds since `start` on the steady clock. Both the in-process screenshot and
// each spawned ImageMagick pipeline are timed with it.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
  double median, min, max;
};

// Takes the values by copy and sorts them. The median is the upper middle element, so with 4
// values it returns index 2. Callers pass at least one value: main runs this section only when
// shots > 0 and clamps import_runs to at least 1.
Stats stats(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

// CPU time of the calling thread only. Work done on other threads, and the X server's own copy in
// its process, stay out of this figure.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// User plus system CPU of the whole process, in seconds. The seconds and microseconds parts are
// summed separately. Every thread counts, so the library's capture threads are included.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Fills the screen with something that is not trivially compressible.
void paint_screen(const std::string& display) {
  // The generated 4K fractal is written to a fixed file in the temp directory. `display` paints it
  // onto the root window of the given display, and the file is deleted once that command has
  // returned.
  const std::string dir = std::filesystem::temp_directory_path() / "talvora-bench-paint.png";
  talvora::test::run_command({"convert", "-size", "3840x2160", "plasma:fractal", dir});
  talvora::test::run_command({"display", "-display", display, "-window", "root", dir});
  std::filesystem::remove(dir);
}

void screenshot_figures(int shots, int import_runs) {
  XvfbServer xvfb(3840, 2160);
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  paint_screen(xvfb.display());

  std::vector<double> ours;
  std::vector<double> ours_cpu;
  std::size_t text_bytes = 0;
  // Runs shots + 1 captures. Iteration 0 is the cold call and is reported on its own; the rest
  // feed the warm statistics. With --shots 50 that is 51 captures and 50 samples.
  for (int i = 0; i <= shots; ++i) {
    uint8_t* text = nullptr;
    int32_t length = 0;
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    // On failure the library writes neither out-parameter, so the bench exits before reading text
    // or length.
    if (tv_capture_screen(&text, &length) != TV_CAPTURE_OK) {
      std::fprintf(stderr, "screenshot failed\n");
      std::exit(1);
    }
    const double elapsed = ms_since(start);
    const double cpu = thread_cpu_ms() - cpu_start;
    // The buffer is the library's malloc allocation and goes back only through tv_free_buffer.
    tv_free_buffer(text);
    // The size is printed only on iteration 0, so the reported byte count is the cold capture's.
    text_bytes = std::size_t(length);
    if (i == 0) {
      std::printf("screenshot 3840x2160 -> 1920x1080 JPEG q50 base64 (%zu bytes)\n", text_bytes);
      std::printf("  libTalvora  first (cold)          %8.1f ms\n", elapsed);
    } else {
      ours.push_back(elapsed);
      ours_cpu.push_back(cpu);
    }
  }
  const Stats warm = stats(ours);
  std::printf("  libTalvora  warm median of %-4d   %8.1f ms  (min %.1f, max %.1f)\n", shots,
              warm.median, warm.min, warm.max);
  std::printf(
      "  libTalvora  CPU of the calling thread, median %.1f ms (the X server's copy "
      "not included)\n",
      stats(ours_cpu).median);

  std::vector<double> theirs;
  // The same job done by ImageMagick: grab the root window, resize to 1920 wide, JPEG quality 50,
  // base64 on one line. The output goes to /dev/null. The timing includes starting sh and every
  // process in the pipe.
  const std::string job =
      "import -silent -window root -resize 1920x -quality 50 jpg:- | base64 -w0";
  for (int i = 0; i < import_runs; ++i) {
    const auto start = Clock::now();
    talvora::test::run_command({"sh", "-c", job + " >/dev/null"});
    theirs.push_back(ms_since(start));
  }
  const Stats im = stats(theirs);
  std::printf("  ImageMagick median of %-4d        %8.1f ms  (min %.1f, max %.1f)\n", import_runs,
              im.median, im.min, im.max);
  // A ratio of medians. For example, a 900 ms import median against a 30 ms warm median prints
  // 30.0x.
  std::printf("  speed-up (median / median)        %8.1fx\n", im.median / warm.median);
}

// Bytes delivered by both captures together. It is atomic because the callbacks run on the
// library's own threads, one per capture.
std::atomic<std::size_t> delivered{0};
void on_audio(const uint8_t*, int32_t length, void*) { delivered += std::size_t(length); }
// Any start code other than TV_START_OK ends the process, so the CPU figure is taken only with
// both captures running.
void on_result(int32_t code, void*) {
  if (code != TV_START_OK) {
    std::fprintf(stderr, "start failed: %d\n", code);
    std::exit(1);
  }
}

void cpu_figures(int seconds) {
  PulseServer pulse;
  const std::string dir = pulse.directory();
  const std::string speech = dir + "/speech.wav";
  talvora::test::run_command({"espeak-ng", "-v", "en-us+klatt2", "-s", "170", "-w", speech,
                              "Tell me about a time you disagreed with your manager and what "
                              "you did about it."});
  // Speech playing into both sources for the whole measurement, from processes of their own so
  // that only the library's work counts in this process.
  const std::string long_speech = dir + "/long.wav";
  // sox appends 0.5 s of silence to the utterance and repeats it seconds/2 + 2 times. For 60 s
  // that count is 32.
  talvora::test::run_command(
      {"sox", speech, long_speech, "pad", "0", "0.5", "repeat", std::to_string(seconds / 2 + 2)});
  ScopedProcess speakers = pulse.play("speakers", long_speech);
  ScopedProcess microphone = pulse.play("micfeed", long_speech);

  tv_start_mic(&on_audio, nullptr, &on_result, nullptr);
  tv_start_system_audio(&on_audio, nullptr, &on_result, nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the start-up
  // CPU and delivered bytes are both read after the one-second settle. The figures below are
  // deltas from this point, so start-up work stays out of both.
  const double cpu_before = cpu_seconds();
  const std::size_t bytes_before = delivered;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The measured wall time is used, not the requested seconds. Both the percentage and the heading
  // divide by or print this value.
  const double wall = ms_since(start) / 1000;
  const double cpu = cpu_seconds() - cpu_before;
  const std::size_t bytes = delivered - bytes_before;
  tv_stop_mic();
  tv_stop_system_audio();

  std::printf("both audio captures for %.0f s with speech playing into both sources\n", wall);
  // 16 kHz mono 16-bit audio is 16000 × 2 = 32000 bytes per second. The count covers both sources,
  // so 60 s with both running shows about 120 s.
  std::printf("  audio delivered                   %8.1f s of 16 kHz mono (both sources)\n",
              double(bytes) / 32000);
  std::printf("  CPU of this process               %8.3f s = %.2f%% of one core\n", cpu,
              100 * cpu / wall);
}

}  // namespace

int main(int argc, char** argv) {
  double load[3] = {};
  // Only the one-minute average is printed. The "2 cores" text is fixed, not queried.
  if (getloadavg(load, 3) > 0) std::printf("load average at start: %.2f (2 cores)\n", load[0]);
  int shots = 50, import_runs = 5, cpu_time = 60;
  // Options are read as name/value pairs; an unknown name is skipped together with its value. atoi
  // turns a non-number into 0, and 0 disables that section.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--shots")) shots = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--import-runs")) import_runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--cpu-seconds")) cpu_time = std::atoi(argv[i + 1]);
  }
  // The library's log lines go to standard error; the figures to standard output.
  if (shots > 0) screenshot_figures(shots, std::max(import_runs, 1));
  // A --cpu-seconds of 0 or less skips the audio section, just as --shots 0 skips the screenshots.
  if (cpu_time > 0) cpu_figures(cpu_time);
  return 0;
}
