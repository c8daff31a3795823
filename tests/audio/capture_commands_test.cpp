// The five capture session commands with the real recognition client (against the stand-in) and
// the real bridge (against the scripted capture library).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "audio_test_support.hpp"
#include "commands/command_table.hpp"
#include "fake_capture_control.hpp"
#include "talvora/capture.h"

namespace talvora::commands {
namespace {

namespace asio = boost::asio;
using namespace talvora::test;
using Source = FakeCaptureLibrary::Source;

struct SourceCommands {
  const char* start;
  const char* stop;
  const char* label;
  Source fake;
  Guarded<bool> AppState::*capturing;
  Guarded<std::optional<audio::AudioSender>> AppState::*sender;
};
// Each capture source is described by its command names, its log label, its fake-library source
// and member pointers into AppState. The same test body can then read either source's flag and
// sender as state_.*s.capturing.
const SourceCommands kMic{"start_mic_capture", "stop_mic_capture",       "mic",
                          Source::kMic,        &AppState::mic_capturing, &AppState::mic_sender};
const SourceCommands kSystem{"start_system_audio",
                             "stop_system_audio",
                             "system",
                             Source::kSystem,
                             &AppState::system_audio_capturing,
                             &AppState::system_audio_sender};

// Members are destroyed in reverse order. So table_, fake_ and runtime_ go before state_ and
// shell_, and standin_ and log_ outlive everything that talks to them or writes to standard error.
class CaptureCommandsTest : public ::testing::Test {
 protected:
  explicit CaptureCommandsTest(RecognitionStandIn::Options options = {})
      : standin_(std::move(options)) {
    setenv("TALVORA_DEV_DEEPGRAM_HOST", standin_.host().c_str(), 1);
    setenv("TALVORA_DEV_CA_FILE", standin_.ca_file().c_str(), 1);
    setenv("TALVORA_DEV_LIBRARY_DIR", TALVORA_FAKE_LIBRARY_DIR, 1);
    register_audio_commands(table_);
    register_system_audio_commands(table_);
  }
  // A failed assertion can leave a source started. Stopping both here is harmless because a stop
  // on an idle source still answers null.
  void TearDown() override {
    call("stop_mic_capture");
    call("stop_system_audio");
  }

  // This finds the handler by name and hands it an AppHandle bound to the caller's executor,
  // returning a future instead of blocking. A test can therefore run commands on its own runtime,
  // or start one command and issue another before the first finishes. An unknown name throws
  // rather than returning an empty future.
  std::future<CommandResult> spawn(std::string_view name, Json args,
                                   asio::any_io_executor executor) {
    const Handler* handler = table_.find(name);
    if (handler == nullptr) throw std::runtime_error("no command " + std::string(name));
    AppHandle app{&shell_, &state_, executor};
    return asio::co_spawn(executor, (*handler)(app, std::move(args)), asio::use_future);
  }
  // This blocks on the two-thread runtime_. The worker threads run the command while the test
  // thread waits.
  CommandResult call(std::string_view name, Json args = Json::object()) {
    return spawn(name, std::move(args), runtime_.executor()).get();
  }
  void set_key(std::string key) {
    ASSERT_EQ(call("set_deepgram_key", {{"apiKey", std::move(key)}}), Json(nullptr));
  }
  // A source counts as idle only when both its flag is off and no sender is stored. A half-undone
  // start fails this check.
  bool idle(const SourceCommands& s) {
    return !(state_.*s.capturing).get() && !(state_.*s.sender).get().has_value();
  }

  StderrCapture log_;
  RecognitionStandIn standin_;
  RecordingShell shell_;
  AppState state_;
  Runtime runtime_;
  FakeCaptureLibrary fake_;
  CommandTable table_;
};

TEST_F(CaptureCommandsTest, WithoutAKeyNoConnectionIsOpened) {
  for (const auto* source : {&kMic, &kSystem}) {
    auto result = call(source->start);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Audio error: No Deepgram API key set");
    EXPECT_TRUE(idle(*source));
  }
  // The key is checked before any connection is made and before the library is started, for both
  // sources.
  EXPECT_TRUE(standin_.records_of("tcp-accept").empty());
  EXPECT_EQ(fake_.starts(Source::kMic) + fake_.starts(Source::kSystem), 0);
}

TEST_F(CaptureCommandsTest, AMissingLibraryIsReportedBeforeTheKeyForSystemAudioOnly) {
  TempDir nowhere;
  // This replaces the fake library directory set by the constructor with an empty one, so the
  // library lookup fails.
  setenv("TALVORA_DEV_LIBRARY_DIR", nowhere.path().c_str(), 1);
  auto system = call("start_system_audio");
  ASSERT_FALSE(system.has_value());
  EXPECT_EQ(system.error().display(), "Audio error: libTalvora.so not found");

  set_key(RecognitionStandIn::kKey);
  system = call("start_system_audio");
  ASSERT_FALSE(system.has_value());
  EXPECT_EQ(system.error().display(), "Audio error: libTalvora.so not found");
  EXPECT_TRUE(standin_.records_of("tcp-accept").empty());  // looked for before connecting

  // The microphone connects first; its fresh connection ends without CloseStream.
  auto mic = call("start_mic_capture");
  ASSERT_FALSE(mic.has_value());
  EXPECT_EQ(mic.error().display(), "Audio error: libTalvora.so not found");
  EXPECT_EQ(standin_.records_of("handshake").size(), 1u);
  EXPECT_TRUE(log_.wait_for("[deepgram:mic] Writer task exiting"));
  EXPECT_TRUE(standin_.records_of("close-stream").empty());
  EXPECT_TRUE(idle(kMic));
  EXPECT_TRUE(idle(kSystem));
}

class CaptureLifecycleTest : public CaptureCommandsTest,
                             public ::testing::WithParamInterface<const SourceCommands*> {};

TEST_P(CaptureLifecycleTest, StartStreamsStopClosesAndRepeatsAreHarmless) {
  const SourceCommands& source = *GetParam();
  set_key(RecognitionStandIn::kKey);
  ASSERT_EQ(call(source.start), Json(nullptr));
  EXPECT_TRUE((state_.*source.capturing).get());
  EXPECT_TRUE((state_.*source.sender).get().has_value());
  ASSERT_EQ(call(source.start), Json(nullptr));  // already running: nothing new
  EXPECT_EQ(fake_.starts(source.fake), 1);

  // Each chunk is 640 bytes, which is 20 ms of 16 kHz mono s16 (16000 samples × 2 bytes × 0.02 s).
  std::vector<std::uint8_t> chunk(640, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fake_.emit(source.fake, chunk.data(), 640));
  ASSERT_EQ(call(source.stop), Json(nullptr));
  EXPECT_TRUE(idle(source));
  EXPECT_FALSE(fake_.running(source.fake));
  ASSERT_TRUE(standin_.wait_for_record("close-stream"));
  auto frames = standin_.frames(1);
  // The five frames are one KeepAlive, the three chunks emitted above, and the CloseStream sent by
  // the stop.
  ASSERT_EQ(frames.size(), 5u);  // KeepAlive, three chunks, CloseStream
  EXPECT_EQ(frames[4]["text"], R"({"type":"CloseStream"})");
  EXPECT_EQ(standin_.records_of("handshake").size(), 1u);
  EXPECT_EQ(log_.count(std::string("[deepgram:") + source.label + "] Connected"), 1u);

  ASSERT_EQ(call(source.stop), Json(nullptr));  // nothing running: still fine
  EXPECT_TRUE(idle(source));
}

// The parameter's label names each instance, so the tests appear as .../mic and .../system.
INSTANTIATE_TEST_SUITE_P(Sources, CaptureLifecycleTest, ::testing::Values(&kMic, &kSystem),
                         [](const auto& info) { return std::string(info.param->label); });

// The stand-in closes idle connections after a second, so a connection's record is complete.
class QuickIdleCloseTest : public CaptureCommandsTest {
 protected:
  QuickIdleCloseTest() : CaptureCommandsTest({.args = {"--idle-timeout", "1"}}) {}
};

TEST_F(QuickIdleCloseTest, RefusedPermissionLeavesTheSourceIdleAndItsConnectionSilent) {
  set_key(RecognitionStandIn::kKey);
  fake_.set_start_code(Source::kMic, TV_START_PERMISSION_DENIED);
  auto result = call("start_mic_capture");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Audio error: Microphone permission denied. Open Settings > Privacy > Microphone and "
            "enable access for Talvora, then restart the app.");
  EXPECT_TRUE(idle(kMic));
  ASSERT_TRUE(log_.wait_for("[deepgram:mic] Writer task exiting"));
  ASSERT_TRUE(standin_.wait_for_record("gone"));
  auto frames = standin_.frames(1);
  // The denied start must not have sent any audio, and the failed start must not have closed the
  // stream politely either.
  ASSERT_EQ(frames.size(), 1u);  // the initial KeepAlive only: no audio, no CloseStream
  EXPECT_EQ(frames[0]["text"], R"({"type":"KeepAlive"})");
  EXPECT_EQ(standin_.records_of("idle-close").size(), 1u);
}

// The empty key is accepted by set_key and reaches the service. The refusal comes back as a
// connect failure, and the library is never started.
TEST_F(CaptureCommandsTest, AnEmptyKeyIsStoredAndRefusedByTheService) {
  set_key("");
  auto result = call("start_system_audio");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().display().starts_with("Audio error: Deepgram WS connect failed: "))
      << result.error().display();
  EXPECT_EQ(fake_.starts(Source::kSystem), 0);
  EXPECT_TRUE(idle(kSystem));
}

TEST_F(CaptureCommandsTest, StartAndStopOfOneSourceNeverInterleave) {
  // One thread runs posted handlers in order. When the empty task posted below completes, the stop
  // coroutine has already run up to its first suspension.
  Runtime single(1);  // one thread: posted work runs in order
  set_key(RecognitionStandIn::kKey);
  // Gating holds the library's start result until release_results, so the start command stays
  // suspended mid-way.
  fake_.gate_results(true);  // the start waits as if for a permission prompt
  auto start = spawn("start_mic_capture", Json::object(), single.executor());
  ASSERT_TRUE(eventually([&] { return fake_.starts(Source::kMic) == 1; }));
  auto stop = spawn("stop_mic_capture", Json::object(), single.executor());
  asio::post(single.executor(), asio::use_future([] {})).get();  // the stop has begun
  // The stop must wait for the start of the same source. Had it interleaved, the library would
  // have seen a stop before the start completed.
  EXPECT_EQ(fake_.stops(Source::kMic), 0) << "the stop ran in the middle of the start";
  EXPECT_NE(stop.wait_for(0s), std::future_status::ready);

  fake_.release_results();
  EXPECT_EQ(start.get(), Json(nullptr));
  EXPECT_EQ(stop.get(), Json(nullptr));
  EXPECT_EQ(fake_.stops(Source::kMic), 1);
  EXPECT_FALSE(fake_.running(Source::kMic));
  EXPECT_TRUE(idle(kMic));
  EXPECT_TRUE(standin_.wait_for_record("close-stream"));
  // The library answers on its own thread through `single`. That thread must finish before
  // `single` is destroyed at the end of the test.
  fake_.join_answers();  // the library's answering thread is done with this runtime
}

class LostConnectionTest : public CaptureCommandsTest {
 protected:
  LostConnectionTest() : CaptureCommandsTest({.args = {"--drop-after", "2"}}) {}
};

TEST_F(LostConnectionTest, ALostConnectionIsMadeAgainWhileTheSourceStaysStarted) {
  set_key(RecognitionStandIn::kKey);
  ASSERT_EQ(call("start_mic_capture"), Json(nullptr));
  std::vector<std::uint8_t> chunk(320, 1);
  // A single 320-byte chunk is enough for --drop-after 2 to cut the first connection.
  ASSERT_TRUE(fake_.emit(Source::kMic, chunk.data(), 320));  // the stand-in drops the link
  ASSERT_TRUE(shell_.wait_for_event("capture-status", 2));
  EXPECT_EQ(shell_.events_named("capture-status")[1].payload["state"], "live");
  EXPECT_EQ(standin_.records_of("handshake").size(), 2u);
  EXPECT_TRUE(state_.mic_capturing.get());
  EXPECT_EQ(fake_.starts(Source::kMic), 1);  // the capture itself went on

  // While the source runs, a second start opens no connection. A stop followed by a start opens a
  // third connection and restarts the library.
  ASSERT_EQ(call("start_mic_capture"), Json(nullptr));  // running: nothing new
  EXPECT_EQ(standin_.records_of("handshake").size(), 2u);
  ASSERT_EQ(call("stop_mic_capture"), Json(nullptr));
  ASSERT_EQ(call("start_mic_capture"), Json(nullptr));
  EXPECT_EQ(standin_.records_of("handshake").size(), 3u);
  EXPECT_EQ(fake_.starts(Source::kMic), 2);
}

}  // namespace
}  // namespace talvora::commands
