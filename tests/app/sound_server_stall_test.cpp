// The capture library's calls keep off the runtime's workers. With the real PulseAudio stopped
// (SIGSTOP), a microphone start waits inside the library for the server's 3 s timeout; all the
// while the running system-audio stream keeps sending what reaches its channel to the
// recognition stand-in, a microphone stop sent meanwhile answers right after that start, and the
// system-audio stop answers without the server. The runtime has a single worker here, so a
// library call that waited on it would hold up every recognition task; the executable's four
// workers only make that rarer to see. The figures are printed for the record, not asserted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "audio_test_support.hpp"
#include "commands/command_table.hpp"
#include "core/app_state.hpp"
#include "support/pulse_server.hpp"

namespace talvora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using commands::CommandResult;
using commands::Json;
using Answer = std::future<CommandResult>;

// The capture commands over the real library, run as the executable runs them: command tasks on
// the runtime (one worker), blocking calls on an executor of their own.
class CaptureCommands {
 public:
  CaptureCommands() {
    commands::register_audio_commands(table_);
    commands::register_system_audio_commands(table_);
  }
  Answer invoke(std::string_view name, Json args = Json::object()) {
    AppHandle app{&shell_, &state_, runtime_.get_executor(), blocking_.get_executor()};
    return asio::co_spawn(runtime_, (*table_.find(name))(app, std::move(args)), asio::use_future);
  }
  AppState& state() { return state_; }

 private:
  test::RecordingShell shell_;
  AppState state_;
  commands::CommandTable table_;
  asio::thread_pool runtime_{1};
  asio::thread_pool blocking_{4};
};

bool answered(const Answer& answer) { return answer.wait_for(0s) == std::future_status::ready; }

// Waits for the answer (the limit only guards against hangs); whether it is a success.
bool ok(Answer answer) {
  if (answer.wait_for(60s) != std::future_status::ready) return false;
  auto result = answer.get();
  EXPECT_TRUE(result) << result.error().display();
  return result.has_value();
}

std::size_t binary_frames(const test::RecognitionStandIn& standin) {
  std::size_t count = 0;
  for (const auto& frame : standin.frames(1)) count += frame.value("type", "") == "binary";
  return count;
}

// Frames of the system-audio stream that carry chunks the test fed (test::numbered_bytes: 0x11
// behind the number); what the idle null sink's monitor delivers is silence.
std::size_t fed_chunks(const test::RecognitionStandIn& standin) {
  std::size_t count = 0;
  for (const auto& frame : standin.frames(1)) {
    count += frame.value("head", "").ends_with("111111111111111111111111");
  }
  return count;
}

// The sound server stopped by its PID for a scope.
class ServerStopped {
 public:
  explicit ServerStopped(const test::PulseServer& pulse) {
    std::ifstream(pulse.directory() + "/runtime/pulse/pid") >> pid_;
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot stop the server");
  }
  ~ServerStopped() { ::kill(pid_, SIGCONT); }
  ServerStopped(const ServerStopped&) = delete;
  ServerStopped& operator=(const ServerStopped&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST(CaptureCalls, MicrophoneStartOnAStoppedSoundServerHoldsUpNoRecognitionStream) {
  test::StderrCapture log;  // the library's lines tell when its microphone start has begun
  test::PulseServer pulse;
  pulse.keep_warm("speakers.monitor");
  test::RecognitionStandIn standin({.args = {"--no-recognize"}});
  setenv("TALVORA_DEV_DEEPGRAM_HOST", standin.host().c_str(), 1);
  setenv("TALVORA_DEV_CA_FILE", standin.ca_file().c_str(), 1);
  setenv("TALVORA_DEV_LIBRARY_DIR", TALVORA_CAPTURE_LIBRARY_DIR, 1);
  CaptureCommands capture;

  ASSERT_TRUE(ok(capture.invoke("set_deepgram_key", {{"apiKey", test::RecognitionStandIn::kKey}})));
  ASSERT_TRUE(ok(capture.invoke("start_system_audio")));
  ASSERT_TRUE(test::eventually([&] { return binary_frames(standin) >= 5; }, 30s))
      << "the monitor's audio does not reach the service";

  ServerStopped stopped(pulse);
  const auto mic_sent = Clock::now();
  auto mic = capture.invoke("start_mic_capture");
  ASSERT_TRUE(log.wait_for("[mic] Permission status", 30s));
  // The library's start is now waiting for the server. A stop sent meanwhile waits for it.
  auto stop_mic = capture.invoke("stop_mic_capture");

  // Chunks at about the capture's pace, into the stream's channel as the audio callback sends
  // them; the first at the service must come before the microphone start answers.
  const auto sender = capture.state().system_audio_sender.get();
  ASSERT_TRUE(sender);
  const auto feed_start = Clock::now();
  std::uint32_t sequence = 0;
  bool first_while_waiting = false;
  ASSERT_TRUE(test::eventually(
      [&] {
        EXPECT_FALSE(sender->try_send(audio::AudioChunk{test::numbered_bytes(sequence++, 640)}));
        const bool reached = fed_chunks(standin) > 0;  // read before the answer: no false pass
        const bool over = answered(mic);
        first_while_waiting = reached && !over;
        return reached || over;
      },
      60s));
  const auto reached_at = Clock::now();
  EXPECT_TRUE(first_while_waiting)
      << "no fed chunk reached the service before the microphone start answered";

  bool stop_first = false;
  ASSERT_TRUE(test::eventually(
      [&] {
        const bool stop_done = answered(stop_mic);
        const bool start_done = answered(mic);
        stop_first = stop_first || (stop_done && !start_done);
        return start_done;
      },
      60s));
  const auto mic_answered = Clock::now();
  EXPECT_FALSE(stop_first) << "the stop answered before the start it came during";
  const auto started = mic.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(),
            "Audio error: No microphone found. Connect an audio input device and try again. (No "
            "input device available (PulseAudio returned 0Hz/0ch))");
  EXPECT_TRUE(ok(std::move(stop_mic)));
  EXPECT_FALSE(capture.state().mic_capturing.get());

  const auto stop_sent = Clock::now();
  EXPECT_TRUE(ok(capture.invoke("stop_system_audio")));
  const auto stop_answered = Clock::now();
  EXPECT_FALSE(capture.state().system_audio_capturing.get());

  const auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "[sound-server-stall] microphone start answered after %lld ms; first of %u fed chunks at "
      "the service %lld ms after feeding began; stop_system_audio answered in %lld ms\n",
      ms(mic_answered - mic_sent), sequence, ms(reached_at - feed_start),
      ms(stop_answered - stop_sent));
}

}  // namespace
}  // namespace talvora
