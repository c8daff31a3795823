// Many start/stop cycles of both audio sources and many screenshots leave nothing behind: no
// memory (LeakSanitizer checks at exit; the test binary is linked with it), no descriptors, no
// threads, no clients or streams on the sound server.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>

#include "capture_test_support.hpp"
#include "support/pulse_server.hpp"
#include "support/xvfb_server.hpp"
#include "talvora/capture.h"

namespace talvora::test {
namespace {

using namespace std::chrono_literals;

std::size_t entries(const char* directory) {
  std::size_t n = 0;
  if (DIR* d = opendir(directory)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

struct ProcessResources {
  std::size_t descriptors = entries("/proc/self/fd");
  std::size_t threads = entries("/proc/self/task");
};

TEST(LeakCheck, AudioStartStopCyclesLeaveNothingBehind) {
  PulseServer pulse;
  AudioRecorder audio;
  StartResults results;
  // One cycle first: what libraries set up once per process is not a leak.
  tv_start_mic(&AudioRecorder::on_audio, &audio, &StartResults::on_result, &results);
  tv_stop_mic();
  tv_start_system_audio(&AudioRecorder::on_audio, &audio, &StartResults::on_result, &results);
  tv_stop_system_audio();
  results.take();
  const ProcessResources before;

  for (int i = 0; i < 500; ++i) {
    tv_start_mic(&AudioRecorder::on_audio, &audio, &StartResults::on_result, &results);
    tv_stop_mic();
  }
  for (int i = 0; i < 500; ++i) {
    tv_start_system_audio(&AudioRecorder::on_audio, &audio, &StartResults::on_result, &results);
    tv_stop_system_audio();
  }
  const auto codes = results.take();
  EXPECT_EQ(codes, std::vector<int32_t>(1000, TV_START_OK));

  const ProcessResources after;
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_TRUE(eventually([&] { return library_clients() == 0; }, 5s));
}

TEST(LeakCheck, ScreenshotsLeaveNothingBehind) {
  XvfbServer xvfb(3840, 2160);
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  uint8_t* text = nullptr;
  int32_t length = 0;
  ASSERT_EQ(tv_capture_screen(&text, &length), TV_CAPTURE_OK);
  tv_free_buffer(text);
  const ProcessResources before;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(tv_capture_screen(&text, &length), TV_CAPTURE_OK);
    tv_free_buffer(text);
  }
  const ProcessResources after;
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.threads, before.threads);
}

}  // namespace
}  // namespace talvora::test
