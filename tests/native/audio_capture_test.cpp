// Microphone and system audio against a real (private) sound server fed with speech: PulseAudio's
// daemon, or PipeWire's PulseAudio server (TALVORA_TEST_SOUND_SERVER, see test_sound_server.hpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "capture_test_support.hpp"
#include "talvora/capture.h"
#include "test_sound_server.hpp"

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
    pulse_ = TestSoundServer::from_environment();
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

  // A second input: sink "headset", whose monitor is remapped to the source "headset_mic".
  void add_headset() {
    ASSERT_EQ(pulse_->pactl({"load-module", "module-null-sink", "sink_name=headset"}).exit_code, 0);
    ASSERT_EQ(pulse_
                  ->pactl({"load-module", "module-remap-source", "master=headset.monitor",
                           "source_name=headset_mic"})
                  .exit_code,
              0);
    pulse_->keep_warm("headset.monitor");
  }

  // Plays both utterances at once: the interviewer through the speakers, the candidate into
  // the microphone (fed through `mic_sink`).
  void play_both(const std::string& mic_sink = "micfeed") {
    auto speakers = pulse_->play("speakers", interviewer_->wav_file);
    auto microphone = pulse_->play(mic_sink, candidate_->wav_file);
    ASSERT_EQ(speakers.wait(), 0);
    ASSERT_EQ(microphone.wait(), 0);
  }

  // Lets the last of the speech arrive (the sinks' latency), then stops both, which flushes.
  void stop_both_after_speech() {
    mic_.wait_for_samples(mic_.sample_count() + 8000, 5s);
    system_.wait_for_samples(system_.sample_count() + 8000, 5s);
    tv_stop_mic();
    tv_stop_system_audio();
  }

  // The mono speech is spread over a stereo sink and mixed back down to the mono we ask for.
  // PulseAudio's channel mixing gives back the level played; PipeWire's keeps the power of a
  // centred sound instead, so the same speech arrives 3 dB (a factor of the square root of 2)
  // louder there.
  double mixdown_gain_db() const { return pulse_->is_pipewire() ? 3.01 : 0.0; }

  void expect_speech(const AudioRecorder& recorder, const Speech& expected, const Speech& other,
                     const char* what) const {
    SCOPED_TRACE(what);
    const auto samples = recorder.samples();
    const Match own = find_speech(samples, expected.reference);
    EXPECT_GT(own.correlation, 0.9);
    EXPECT_NEAR(own.level_db, mixdown_gain_db(), 2.0);
    EXPECT_NEAR(own.span_ms, 0.0, 60.0);
    // The other side's speech did not leak in.
    EXPECT_LT(find_speech(samples, other.reference).correlation, 0.5);
  }

  inline static std::string* directory_ = nullptr;
  inline static Speech* interviewer_ = nullptr;
  inline static Speech* candidate_ = nullptr;
  std::unique_ptr<TestSoundServer> pulse_;
  AudioRecorder mic_;
  AudioRecorder system_;
  StartResults results_;
};

TEST_F(AudioCaptureTest, BothSourcesDeliverTheirOwnSpeechAt16kHzInFixedChunks) {
  start_both();
  play_both();
  stop_both_after_speech();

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
  EXPECT_TRUE(eventually([&] { return library_clients() == 0; }, 5s));
}

TEST_F(AudioCaptureTest, MicrophoneFollowsANewDefaultSource) {
  StderrCapture log;
  add_headset();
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

// The first field of each line of `pactl list short <what>` that holds `needle`.
std::vector<std::string> indices(const TestSoundServer& pulse, const std::string& what,
                                 const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& line : pulse.list(what)) {
    if (line.find(needle) != std::string::npos) found.push_back(line.substr(0, line.find('\t')));
  }
  return found;
}

// The sources our client records, by source index (a source output's line is "index, source,
// client, driver, format").
std::multiset<std::string> sources_recorded_by(const TestSoundServer& pulse,
                                               const std::string& client) {
  std::multiset<std::string> sources;
  for (const auto& line : pulse.list("source-outputs")) {
    std::istringstream fields(line);
    std::string index, source, owner;
    fields >> index >> source >> owner;
    if (owner == client) sources.insert(source);
  }
  return sources;
}

// Both captures are one client of the sound server, and the microphone follows a new default
// source with a new stream on that client while system audio goes on.
TEST_F(AudioCaptureTest, BothCapturesShareOneClientThatKeepsAcrossADefaultSourceChange) {
  StderrCapture log;
  add_headset();
  const std::string mic = indices(*pulse_, "sources", "\tmic\t").at(0);
  const std::string speakers = indices(*pulse_, "sources", "\tspeakers.monitor\t").at(0);
  const std::string headset_mic = indices(*pulse_, "sources", "\theadset_mic\t").at(0);
  start_both();

  const auto ours = library_client_ids();
  ASSERT_EQ(ours.size(), 1u) << "clients of the library on the server";
  EXPECT_EQ(sources_recorded_by(*pulse_, ours[0]), (std::multiset<std::string>{mic, speakers}));

  ASSERT_EQ(pulse_->pactl({"set-default-source", "headset_mic"}).exit_code, 0);
  ASSERT_TRUE(log.wait_for("[mic] Restarted on new device", 10s)) << log.text();
  EXPECT_EQ(library_client_ids(), ours);
  EXPECT_EQ(sources_recorded_by(*pulse_, ours[0]),
            (std::multiset<std::string>{headset_mic, speakers}));

  mic_.clear();
  system_.clear();
  play_both("headset");
  stop_both_after_speech();
  expect_speech(mic_, *candidate_, *interviewer_, "microphone on the new source");
  expect_speech(system_, *interviewer_, *candidate_, "system audio across the change");
  EXPECT_TRUE(mic_.notices().empty());
  EXPECT_TRUE(system_.notices().empty());
  EXPECT_TRUE(eventually([&] { return library_clients() == 0; }, 5s));
}

// The one client comes with the first capture started and goes with the last one stopped,
// whichever comes first; the capture left running keeps delivering on it.
TEST_F(AudioCaptureTest, TheClientLivesFromTheFirstStartToTheLastStopInEitherOrder) {
  struct Side {
    const char* name;
    void (*start)(AudioChunkCallback, void*, StartResultCallback, void*);
    void (*stop)();
    AudioRecorder* recorder;
  };
  const Side mic{"microphone", &tv_start_mic, &tv_stop_mic, &mic_};
  const Side system{"system audio", &tv_start_system_audio, &tv_stop_system_audio, &system_};
  for (const auto& [first, second] : {std::pair{mic, system}, std::pair{system, mic}}) {
    SCOPED_TRACE(std::string(first.name) + " first");
    first.start(&AudioRecorder::on_audio, first.recorder, &StartResults::on_result, &results_);
    ASSERT_EQ(results_.take(), std::vector<int32_t>{TV_START_OK});
    const auto client = library_client_ids();
    ASSERT_EQ(client.size(), 1u);
    second.start(&AudioRecorder::on_audio, second.recorder, &StartResults::on_result, &results_);
    ASSERT_EQ(results_.take(), std::vector<int32_t>{TV_START_OK});
    EXPECT_EQ(library_client_ids(), client);

    first.stop();
    EXPECT_EQ(library_client_ids(), client);
    second.recorder->clear();
    EXPECT_TRUE(second.recorder->wait_for_samples(16000, 10s)) << second.name << " goes on";
    second.stop();
    EXPECT_TRUE(eventually([&] { return library_clients() == 0; }, 5s));
  }
  EXPECT_TRUE(mic_.notices().empty());
  EXPECT_TRUE(system_.notices().empty());
}

TEST_F(AudioCaptureTest, ServerDeathLeavesCaptureOffUntilStoppedAndStartedAgain) {
  StderrCapture log;
  start_both();
  ASSERT_TRUE(mic_.wait_for_samples(1600, 5s));

  pulse_->kill();
  EXPECT_TRUE(log.wait_for("[mic] Lost the connection to the sound server (PulseAudio)", 10s));
  EXPECT_TRUE(log.wait_for("[tap] Lost the connection to the sound server (PulseAudio)", 10s));
  EXPECT_TRUE(log.contains("capture stays off until the next stop and start"));
  // Both tell their caller that they deliver no more.
  for (AudioRecorder* recorder : {&mic_, &system_}) {
    EXPECT_TRUE(recorder->wait_for_notice(10s));
    EXPECT_EQ(recorder->notices(), std::vector<int32_t>{TV_AUDIO_SERVER_LOST});
  }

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
  stop_both_after_speech();
  expect_speech(mic_, *candidate_, *interviewer_, "microphone after restart");
  expect_speech(system_, *interviewer_, *candidate_, "system audio after restart");
}

}  // namespace
}  // namespace talvora::test

namespace talvora::test {
namespace {

// The module index of the first loaded module whose line holds `needle`.
std::string module_index(const TestSoundServer& pulse, const std::string& needle) {
  for (const auto& line : pulse.list("modules")) {
    if (line.find(needle) != std::string::npos) return line.substr(0, line.find('\t'));
  }
  return {};
}

// Windows of 50 ms in which `frequency` holds at least a fifth of the energy.
std::size_t windows_with_tone(const std::vector<int16_t>& samples, double frequency) {
  std::size_t n = 0;
  for (std::size_t at = 0; at + 800 <= samples.size(); at += 800) {
    n += tone_share(samples.data() + at, 800, frequency) > 0.2 ? 1 : 0;
  }
  return n;
}

// System audio follows the default output. Outputs play tones of their own (speakers 440 Hz,
// headphones 250 Hz) and the microphone, a source that is not a monitor, plays 1000 Hz: the
// server's own fallback would move a recording of a vanished monitor onto it.
TEST(SystemAudioFollowing, MovesToTheNewDefaultOutputNeverToTheMicrophoneAndEndsWithoutOutput) {
  using namespace std::chrono_literals;
  const auto server = TestSoundServer::from_environment();
  TestSoundServer& pulse = *server;
  StderrCapture log;
  // No sink may carry the microphone: drop the test server's remapped one, make a tone source.
  ASSERT_EQ(pulse.pactl({"unload-module", module_index(pulse, "module-remap-source")}).exit_code,
            0);
  ASSERT_EQ(pulse.pactl({"unload-module", module_index(pulse, "sink_name=micfeed")}).exit_code, 0);
  ASSERT_EQ(pulse.pactl({"load-module", "module-null-sink", "sink_name=headphones"}).exit_code, 0);
  pulse.add_tone_source("tone_mic", 1000);
  ASSERT_EQ(pulse.pactl({"set-default-source", "tone_mic"}).exit_code, 0);
  ASSERT_EQ(pulse.pactl({"set-default-sink", "speakers"}).exit_code, 0);
  pulse.play_tone("speakers", 440);
  pulse.play_tone("headphones", 250);
  const std::size_t threads_before = thread_count();

  AudioRecorder system;
  StartResults results;
  tv_start_system_audio(&AudioRecorder::on_audio, &system, &StartResults::on_result, &results);
  ASSERT_EQ(results.take(), std::vector<int32_t>{TV_START_OK});
  ASSERT_TRUE(system.wait_for_samples(16000, 10s));
  EXPECT_GT(windows_with_tone(system.samples(), 440), 10u);

  // The default output disappears (a headset unplugged): recording goes on from the new one.
  ASSERT_EQ(pulse.pactl({"unload-module", module_index(pulse, "sink_name=speakers")}).exit_code, 0);
  ASSERT_TRUE(log.wait_for("[tap] Following the default output device: headphones", 10s))
      << log.text();
  const std::size_t followed_at = system.sample_count();
  ASSERT_TRUE(system.wait_for_samples(followed_at + 16000, 10s));
  const auto after = system.samples();
  EXPECT_GT(windows_with_tone({after.begin() + followed_at, after.end()}, 250), 10u);

  // The last output goes too. PulseAudio is left without one: the capture ends and says so.
  // PipeWire's server puts a stand-in in its place (module-always-sink's "auto_null"), and the
  // capture follows that.
  ASSERT_EQ(pulse.pactl({"unload-module", module_index(pulse, "sink_name=headphones")}).exit_code,
            0);
  if (pulse.is_pipewire()) {
    ASSERT_TRUE(log.wait_for("[tap] Following the default output device: auto_null", 10s))
        << log.text();
    EXPECT_TRUE(system.notices().empty());
  } else {
    ASSERT_TRUE(system.wait_for_notice(10s)) << log.text();
    EXPECT_EQ(system.notices(), std::vector<int32_t>{TV_AUDIO_NO_DEVICE});
    EXPECT_TRUE(log.contains("[tap] No output device left; system audio capture ends\n"));
    const std::size_t at_end = system.sample_count();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(system.sample_count(), at_end);
  }

  // Not one window of the whole recording carried the microphone's tone.
  EXPECT_EQ(windows_with_tone(system.samples(), 1000), 0u);

  tv_stop_system_audio();
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }, 5s))
      << thread_count() << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace talvora::test
