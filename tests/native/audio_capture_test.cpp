// Microphone and system audio against a real (private) PulseAudio daemon fed with speech.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "capture_test_support.hpp"
#include "support/pulse_server.hpp"
#include "talvora/capture.h"

namespace talvora::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunkBytes = 1600;  // 50 ms of 16 kHz s16 mono

class AudioCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new std::string(make_temp_directory());
    interviewer_ = new Speech(
        make_speech(*directory_, "interviewer", "Tell me about a project you are proud of."));
    candidate_ = new Speech(
        make_speech(*directory_, "candidate", "I rebuilt our billing system in three months."));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*directory_);
    delete interviewer_;
    delete candidate_;
    delete directory_;
  }

  void SetUp() override {
    pulse_ = std::make_unique<PulseServer>();
    pulse_->keep_warm("speakers.monitor");
    pulse_->keep_warm("micfeed.monitor");
  }
  void TearDown() override {
    tv_stop_mic();
    tv_stop_system_audio();
    pulse_.reset();
  }

  void start_both() {
    tv_start_mic(&AudioRecorder::on_audio, &mic_, &StartResults::on_result, &results_);
    tv_start_system_audio(&AudioRecorder::on_audio, &system_, &StartResults::on_result, &results_);
    ASSERT_EQ(results_.take(), (std::vector<int32_t>{TV_START_OK, TV_START_OK}));
  }

  // Plays both utterances at once: the interviewer through the speakers, the candidate into
  // the microphone.
  void play_both() {
    auto speakers = pulse_->play("speakers", interviewer_->wav_file);
    auto microphone = pulse_->play("micfeed", candidate_->wav_file);
    ASSERT_EQ(speakers.wait(), 0);
    ASSERT_EQ(microphone.wait(), 0);
  }

  static void expect_speech(const AudioRecorder& recorder, const Speech& expected,
                            const Speech& other, const char* what) {
    SCOPED_TRACE(what);
    const auto samples = recorder.samples();
    const Match own = find_speech(samples, expected.reference);
    EXPECT_GT(own.correlation, 0.9);
    EXPECT_NEAR(own.level_db, 0.0, 2.0);
    EXPECT_NEAR(own.span_ms, 0.0, 60.0);
    // The other side's speech did not leak in.
    EXPECT_LT(find_speech(samples, other.reference).correlation, 0.5);
  }

  inline static std::string* directory_ = nullptr;
  inline static Speech* interviewer_ = nullptr;
  inline static Speech* candidate_ = nullptr;
  std::unique_ptr<PulseServer> pulse_;
  AudioRecorder mic_;
  AudioRecorder system_;
  StartResults results_;
};

TEST_F(AudioCaptureTest, BothSourcesDeliverTheirOwnSpeechAt16kHzInFixedChunks) {
  start_both();
  play_both();
  // Let the last of the speech arrive (the sinks' latency), then stop, which flushes.
  mic_.wait_for_samples(mic_.sample_count() + 8000, 5s);
  system_.wait_for_samples(system_.sample_count() + 8000, 5s);
  tv_stop_mic();
  tv_stop_system_audio();

  expect_speech(mic_, *candidate_, *interviewer_, "microphone");
  expect_speech(system_, *interviewer_, *candidate_, "system audio");
  for (const AudioRecorder* recorder : {&mic_, &system_}) {
    const auto lengths = recorder->chunk_lengths();
    ASSERT_FALSE(lengths.empty());
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) ASSERT_EQ(lengths[i], kChunkBytes);
    EXPECT_GT(lengths.back(), 0);
    EXPECT_EQ(lengths.back() % 2, 0);
  }
  // Nothing arrives after the stop functions returned.
  const std::size_t after_stop = mic_.sample_count() + system_.sample_count();
  auto late = pulse_->play("micfeed", candidate_->wav_file);
  late.wait();
  EXPECT_EQ(mic_.sample_count() + system_.sample_count(), after_stop);
  // And nothing of ours stays on the server.
  EXPECT_TRUE(eventually([&] { return library_clients(*pulse_) == 0; }, 5s));
}

TEST_F(AudioCaptureTest, MicrophoneFollowsANewDefaultSource) {
  StderrCapture log;
  ASSERT_EQ(pulse_->pactl({"load-module", "module-null-sink", "sink_name=headset"}).exit_code, 0);
  ASSERT_EQ(pulse_
                ->pactl({"load-module", "module-remap-source", "master=headset.monitor",
                         "source_name=headset_mic"})
                .exit_code,
            0);
  pulse_->keep_warm("headset.monitor");
  start_both();

  ASSERT_EQ(pulse_->pactl({"set-default-source", "headset_mic"}).exit_code, 0);
  ASSERT_TRUE(log.wait_for("[mic] Restarted on new device", 10s)) << log.text();
  EXPECT_TRUE(log.contains("[mic] Audio configuration changed, restarting capture\n"));
  mic_.clear();
  auto headset = pulse_->play("headset", candidate_->wav_file);
  ASSERT_EQ(headset.wait(), 0);
  mic_.wait_for_samples(mic_.sample_count() + 8000, 5s);
  tv_stop_mic();
  EXPECT_GT(find_speech(mic_.samples(), candidate_->reference).correlation, 0.9);

  // A change that leaves the default source alone (the default sink) does not restart.
  const auto restarts = [&] {
    const std::string text = log.text();
    std::size_t n = 0;
    for (auto at = text.find("Restarted on new device"); at != std::string::npos;
         at = text.find("Restarted on new device", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::size_t before = restarts();
  tv_start_mic(&AudioRecorder::on_audio, &mic_, &StartResults::on_result, &results_);
  ASSERT_EQ(results_.take(), std::vector<int32_t>{TV_START_OK});
  ASSERT_EQ(pulse_->pactl({"set-default-sink", "headset"}).exit_code, 0);
  ASSERT_EQ(pulse_->pactl({"set-default-source", "headset_mic"}).exit_code, 0);  // unchanged
  mic_.clear();
  EXPECT_TRUE(mic_.wait_for_samples(16000, 5s));  // still flowing
  EXPECT_EQ(restarts(), before);
}

TEST_F(AudioCaptureTest, ServerDeathLeavesCaptureOffUntilStoppedAndStartedAgain) {
  StderrCapture log;
  start_both();
  ASSERT_TRUE(mic_.wait_for_samples(1600, 5s));

  pulse_->kill();
  EXPECT_TRUE(log.wait_for("[mic] Lost the connection to the sound server (PulseAudio)", 10s));
  EXPECT_TRUE(log.wait_for("[tap] Lost the connection to the sound server (PulseAudio)", 10s));
  EXPECT_TRUE(log.contains("capture stays off until the next stop and start"));

  // A server that comes back is not picked up by itself...
  pulse_->start();
  pulse_->keep_warm("micfeed.monitor");
  const std::size_t before = mic_.sample_count();
  auto unheard = pulse_->play("micfeed", candidate_->wav_file);
  ASSERT_EQ(unheard.wait(), 0);
  EXPECT_EQ(mic_.sample_count(), before);

  // ...but the registry still holds both captures, and a stop and start brings them back.
  tv_start_mic(&AudioRecorder::on_audio, &mic_, &StartResults::on_result, &results_);
  EXPECT_EQ(results_.take(), std::vector<int32_t>{TV_START_ALREADY_RUNNING});
  tv_stop_mic();
  tv_stop_system_audio();
  mic_.clear();
  system_.clear();
  start_both();
  play_both();
  mic_.wait_for_samples(mic_.sample_count() + 8000, 5s);
  system_.wait_for_samples(system_.sample_count() + 8000, 5s);
  tv_stop_mic();
  tv_stop_system_audio();
  expect_speech(mic_, *candidate_, *interviewer_, "microphone after restart");
  expect_speech(system_, *interviewer_, *candidate_, "system audio after restart");
}

}  // namespace
}  // namespace talvora::test
