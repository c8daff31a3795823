// The library's C boundary: start codes and their callback, the registry, the last-error buffer
// and buffer release, against a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "capture_test_support.hpp"
#include "support/pulse_server.hpp"
#include "talvora/capture.h"

namespace talvora::test {
namespace {

using namespace std::chrono_literals;

const char* const kNoInputDevice = "No input device available (PulseAudio returned 0Hz/0ch)";

struct LastError {
  uint8_t* buffer = reinterpret_cast<uint8_t*>(0x1);  // must be overwritten
  int32_t length = -7;
  LastError() { tv_get_last_mic_error(&buffer, &length); }
  ~LastError() { tv_free_buffer(buffer); }
  std::string text() const {
    return buffer ? std::string(reinterpret_cast<char*>(buffer), length) : std::string();
  }
};

// Runs in one process, in order: the last-error text exists only after the first failure.
class CaptureBoundaryTest : public ::testing::Test {
 protected:
  PulseServer pulse_;
  StartResults results_;
  AudioRecorder audio_;
};

TEST_F(CaptureBoundaryTest, MicrophoneStartCodesAndTheLastErrorText) {
  StderrCapture log;
  {
    LastError before_any_failure;
    EXPECT_EQ(before_any_failure.buffer, nullptr);
    EXPECT_EQ(before_any_failure.length, 0);
  }
  tv_free_buffer(nullptr);

  // No sound server: no input device, and exactly one callback with the caller's user data.
  pulse_.stop();
  tv_start_mic(&AudioRecorder::on_audio, &audio_, &StartResults::on_result, &results_);
  EXPECT_EQ(results_.take(), std::vector<int32_t>{TV_START_NO_INPUT_DEVICE});
  EXPECT_TRUE(
      log.contains("[mic] Permission status: 3 (0=notDetermined, 1=restricted, "
                   "2=denied, 3=authorized)\n"));
  EXPECT_TRUE(log.contains("[mic] PulseAudio input format: 0.0Hz, 0ch, 0\n"));
  EXPECT_TRUE(log.contains(std::string("[mic] Failed to start capture: ") + kNoInputDevice + "\n"));
  {
    LastError failure;
    ASSERT_NE(failure.buffer, nullptr);
    EXPECT_EQ(failure.text(), kNoInputDevice);
    EXPECT_EQ(failure.buffer[failure.length], 0);  // terminated, not counted
  }

  // With a server the start succeeds, and the old failure text stays readable (reading does not
  // clear it either).
  pulse_.start();
  tv_start_mic(&AudioRecorder::on_audio, &audio_, &StartResults::on_result, &results_);
  ASSERT_EQ(results_.take(), std::vector<int32_t>{TV_START_OK});
  EXPECT_TRUE(log.contains("[mic] PulseAudio input format: 44100.0Hz, 2ch, 3\n"));
  EXPECT_TRUE(log.contains("[mic] Microphone capture started (PulseAudio)\n"));
  EXPECT_EQ(LastError().text(), kNoInputDevice);

  // A sink's monitor as the default source (the server's fallback without any input) is no
  // microphone.
  tv_stop_mic();
  ASSERT_EQ(pulse_.pactl({"set-default-source", "speakers.monitor"}).exit_code, 0);
  tv_start_mic(&AudioRecorder::on_audio, &audio_, &StartResults::on_result, &results_);
  EXPECT_EQ(results_.take(), std::vector<int32_t>{TV_START_NO_INPUT_DEVICE});
  ASSERT_EQ(pulse_.pactl({"set-default-source", "mic"}).exit_code, 0);
  tv_start_mic(&AudioRecorder::on_audio, &audio_, &StartResults::on_result, &results_);
  ASSERT_EQ(results_.take(), std::vector<int32_t>{TV_START_OK});

  // A second start reports -1 and leaves the running capture alone.
  AudioRecorder second;
  tv_start_mic(&AudioRecorder::on_audio, &second, &StartResults::on_result, &results_);
  EXPECT_EQ(results_.take(), std::vector<int32_t>{TV_START_ALREADY_RUNNING});
  EXPECT_TRUE(log.contains("[mic] Mic capture already running\n"));
  audio_.clear();
  EXPECT_TRUE(audio_.wait_for_samples(1600, 5s));
  EXPECT_EQ(second.sample_count(), 0u);

  tv_stop_mic();
  tv_stop_mic();  // nothing running: still logged
  const std::string text = log.text();
  std::size_t stops = 0;
  for (auto at = text.find("[mic] Microphone capture stopped\n"); at != std::string::npos;
       at = text.find("[mic] Microphone capture stopped\n", at + 1)) {
    ++stops;
  }
  EXPECT_EQ(stops, 3u);  // the one before the monitor check, and the two above
}

TEST_F(CaptureBoundaryTest, SystemAudioStartCodesAndLogLines) {
  StderrCapture log;
  tv_stop_system_audio();  // nothing running: nothing written
  EXPECT_EQ(log.text().find("[tap]"), std::string::npos);

  tv_start_system_audio(&AudioRecorder::on_audio, &audio_, &StartResults::on_result, &results_);
  ASSERT_EQ(results_.take(), std::vector<int32_t>{TV_START_OK});
  for (const char* line : {"[tap] Default output device: speakers\n",
                           "[tap] Monitor source: speakers.monitor, ID: 0\n",
                           "[tap] Tap format: 44100.0Hz, 2ch, 16bit\n",
                           "[tap] System audio capture started (PulseAudio monitor)\n"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  EXPECT_TRUE(log.contains("[tap] Connected to PulseAudio, client ID: "));

  tv_start_system_audio(&AudioRecorder::on_audio, &audio_, &StartResults::on_result, &results_);
  EXPECT_EQ(results_.take(), std::vector<int32_t>{TV_START_ALREADY_RUNNING});
  EXPECT_TRUE(log.contains("[tap] System audio capture already running\n"));
  tv_stop_system_audio();
  EXPECT_TRUE(log.contains("[tap] System audio capture stopped\n"));

  const std::string mic_error_before = LastError().text();

  // Without a default output device: "format read" failure, -3, nothing left on the server.
  ASSERT_EQ(pulse_.pactl({"unload-module", "module-remap-source"}).exit_code, 0);
  ASSERT_EQ(pulse_.pactl({"unload-module", "module-null-sink"}).exit_code, 0);
  tv_start_system_audio(&AudioRecorder::on_audio, &audio_, &StartResults::on_result, &results_);
  EXPECT_EQ(results_.take(), std::vector<int32_t>{TV_START_FORMAT_ERROR});
  EXPECT_TRUE(
      log.contains("[tap] Failed to start capture: Failed to read format (PulseAudio "
                   "error 5)\n"))
      << log.text();
  EXPECT_TRUE(eventually([&] { return library_clients() == 0; }, 5s));

  // Without a server: the connection fails ("connection refused"), -3; the microphone's
  // last-error text is not touched by system-audio failures.
  pulse_.stop();
  tv_start_system_audio(&AudioRecorder::on_audio, &audio_, &StartResults::on_result, &results_);
  EXPECT_EQ(results_.take(), std::vector<int32_t>{TV_START_FORMAT_ERROR});
  EXPECT_TRUE(
      log.contains("[tap] Failed to start capture: Failed to create process tap "
                   "(PulseAudio error 6)\n"));
  EXPECT_EQ(LastError().text(), mic_error_before);
}

TEST_F(CaptureBoundaryTest, ConcurrentStartsRegisterExactlyOneCapture) {
  for (auto [start, stop] : {std::pair{&tv_start_mic, &tv_stop_mic},
                             std::pair{&tv_start_system_audio, &tv_stop_system_audio}}) {
    std::thread first([&, start = start] {
      start(&AudioRecorder::on_audio, &audio_, &StartResults::on_result, &results_);
    });
    start(&AudioRecorder::on_audio, &audio_, &StartResults::on_result, &results_);
    first.join();
    auto codes = results_.take();
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int32_t>{TV_START_ALREADY_RUNNING, TV_START_OK}));
    stop();
  }
  EXPECT_TRUE(eventually([&] { return library_clients() == 0; }, 5s));
}

TEST_F(CaptureBoundaryTest, ScreenCaptureWithNullOutParametersFails) {
  int32_t length = 5;
  EXPECT_EQ(tv_capture_screen(nullptr, &length), TV_CAPTURE_FAILED);
  EXPECT_EQ(length, 5);
}

}  // namespace
}  // namespace talvora::test
