// Faults of the recognition service against the real client, the real bridge (fed through the
// scripted capture library) and the capture commands: a dead connection is made again and the
// audio of the outage goes out on the new one, a hung handshake ends, a refused key waits for a
// new one, giving up turns the source off, a stop answers at once in every state, and the page
// hears all of it through "capture-status".
//
// The tests print how long the client took from a fault to "reconnecting" and to "live".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "audio/deepgram_client.hpp"
#include "commands/audio_source.hpp"
#include "commands_fixture.hpp"

namespace talvora {
namespace {

namespace asio = boost::asio;
using namespace talvora::test;
using Source = FakeCaptureLibrary::Source;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 1600;  // 50 ms of 16 kHz mono s16
constexpr const char* kPhrase = "tell me about yourself";

RecognitionStandIn::Options with_grammar(const TempDir& dir) {
  auto file = dir.path() / "phrases.txt";
  std::ofstream(file) << kPhrase << "\n"
                      << "what is your greatest strength\n";
  return {.args = {"--grammar", file.string(), "--interim-every", "0.3"}};
}

// Seconds on the clock the stand-in writes into its records (both are CLOCK_MONOTONIC).
double seconds(Clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

class CaptureFaultsTest : public CommandsFixture {
 protected:
  CaptureFaultsTest() : CommandsFixture(with_grammar) {}
  void TearDown() override {
    feeder_ = {};
    call("stop_mic_capture");
  }

  void set_key(const std::string& key) {
    ASSERT_EQ(call("set_deepgram_key", {{"apiKey", key}}), Json(nullptr));
  }
  void start() {
    set_key(RecognitionStandIn::kKey);
    ASSERT_EQ(call("start_mic_capture"), Json(nullptr));
  }
  // Numbered 50 ms chunks through the capture callback, in real time, until feeder_ is reset.
  void feed() {
    feeder_ = std::jthread([this](std::stop_token stop) {
      auto next = Clock::now();
      while (!stop.stop_requested()) {
        const auto bytes = numbered_bytes(fed_.load(), kChunkBytes);
        const auto at = Clock::now();
        if (fake_.emit(Source::kMic, bytes.data(), kChunkBytes)) {
          std::lock_guard lock(fed_mutex_);
          fed_at_.push_back(at);
          ++fed_;
        }
        next += 50ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  // The first chunk fed at or after `at`.
  std::uint32_t first_fed_after(Clock::time_point at) {
    std::lock_guard lock(fed_mutex_);
    return static_cast<std::uint32_t>(std::lower_bound(fed_at_.begin(), fed_at_.end(), at) -
                                      fed_at_.begin());
  }
  std::size_t binary_frames(int conn) const {
    std::size_t n = 0;
    for (auto& f : standin_.frames(conn)) n += f["type"] == "binary" ? 1 : 0;
    return n;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (auto& e : shell_.events_named("capture-status")) out.push_back(e.payload["state"]);
    return out;
  }
  // The stand-in's time of its latest fault record.
  double fault_time() const { return standin_.records_of("fault").back()["t"].get<double>(); }
  void print_figure(const char* what, double value) {
    std::printf("[figure] %s: %.3f s\n", what, value);
    RecordProperty(what, std::to_string(value));
  }

  std::atomic<std::uint32_t> fed_{0};
  std::mutex fed_mutex_;
  std::vector<Clock::time_point> fed_at_;  // when each chunk was fed
  std::jthread feeder_;
};

struct DeadConnection {
  const char* name;
  std::vector<std::string> faults;  // switched on together
  std::vector<std::string> later;   // switched on 3 s later (the end of an outage)
  const char* failed_attempt;       // a log line the reconnection writes on its way, or ""
};
void PrintTo(const DeadConnection& c, std::ostream* os) { *os << c.name; }

const DeadConnection kDeadConnections[] = {
    {"close", {"close"}, {}, ""},
    {"reset", {"reset"}, {}, ""},
    // The stalled service reads nothing and answers no ping: the silence limit ends it.
    {"stall", {"stall"}, {}, ""},
    {"silent_handshake",
     {"silent-handshake 1", "reset"},
     {},
     "Reconnect attempt 1 failed: Deepgram WS connect failed: timed out after 10 s"},
    {"outage_of_3_s",
     {"refuse 1000 503", "reset"},
     {"refuse 0"},
     "Reconnect attempt 1 failed: Deepgram WS connect failed: "},
};

class DeadConnectionTest : public CaptureFaultsTest,
                           public ::testing::WithParamInterface<DeadConnection> {};

TEST_P(DeadConnectionTest, IsMadeAgainAndEveryChunkCapturedSinceGoesOutOnTheNewOne) {
  const DeadConnection& c = GetParam();
  start();
  feed();
  ASSERT_TRUE(eventually([&] { return binary_frames(1) >= 5; }));
  for (const auto& f : c.faults) standin_.fault(f);
  const double fault_at = fault_time();
  if (!c.later.empty()) {
    std::this_thread::sleep_for(3s);
    for (const auto& f : c.later) standin_.fault(f);
  }
  // The bounds: 30 s of silence at most to notice, 10 s per hung handshake, 15.5 s of back-off.
  ASSERT_TRUE(shell_.wait_for_event("capture-status", 2, 90s)) << log_.text();
  // The stand-in may lag behind the client: its record of the new connection comes when it does.
  ASSERT_TRUE(standin_.wait_for_record("open", 2));
  const int conn = standin_.records_of("open").back()["conn"];
  ASSERT_TRUE(eventually([&] { return binary_frames(conn) >= 5; }));
  EXPECT_TRUE(state_.mic_capturing.get());
  feeder_ = {};
  ASSERT_EQ(call("stop_mic_capture"), Json(nullptr));
  ASSERT_TRUE(standin_.wait_for_record("close-stream"));
  ASSERT_TRUE(log_.wait_for("[deepgram:mic] Writer task exiting"));

  const auto status = shell_.events_named("capture-status");
  ASSERT_EQ(states(), (std::vector<std::string>{"reconnecting", "live"}));
  for (auto& e : status) EXPECT_EQ(e.payload["source"], "mic");
  if (*c.failed_attempt != '\0') EXPECT_EQ(log_.count(c.failed_attempt), 1u) << log_.text();

  // Everything fed from the moment the connection was known dead reached the service, in order
  // and once: what was captured until the new connection was live went out first on it. (What
  // the dead connection had taken before, the service may never have read.)
  std::vector<std::uint32_t> received;
  for (int n = 1; n <= conn; ++n) {
    for (auto& f : standin_.frames(n)) {
      if (f["type"] == "binary") received.push_back(sequence_of(f));
    }
  }
  const std::set<std::uint32_t> unique(received.begin(), received.end());
  EXPECT_EQ(unique.size(), received.size()) << "a chunk went out twice";
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  const std::uint32_t outage_from = first_fed_after(status[0].at);
  const std::uint32_t outage_to = first_fed_after(status[1].at);
  for (std::uint32_t s = outage_from; s < fed_.load(); ++s) {
    EXPECT_TRUE(unique.contains(s)) << "chunk " << s << " was lost";
  }
  std::size_t outage_bytes = 0;
  for (auto& f : standin_.frames(conn)) {
    const auto s = f["type"] == "binary" ? sequence_of(f) : outage_to;
    if (s >= outage_from && s < outage_to) outage_bytes += f["length"].get<std::size_t>();
  }
  EXPECT_EQ(outage_bytes, (outage_to - outage_from) * kChunkBytes);
  std::printf("[figure] %s: %zu bytes captured during the outage reached the service after it\n",
              c.name, outage_bytes);

  // No connection or task stays behind: one reader per connection ended, and the writer.
  EXPECT_TRUE(log_.wait_for("[deepgram:mic] Reader task exiting", conn));
  EXPECT_EQ(log_.count("Writer task exiting"), 1u);

  print_figure((std::string(c.name) + " fault to reconnecting").c_str(),
               seconds(status[0].at) - fault_at);
  print_figure((std::string(c.name) + " fault to live").c_str(), seconds(status[1].at) - fault_at);
}

INSTANTIATE_TEST_SUITE_P(Faults, DeadConnectionTest, ::testing::ValuesIn(kDeadConnections),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureFaultsTest, WordsSpokenAfterAReconnectReachThePage) {
  start();
  const auto speech = spoken_pcm(kPhrase, files_.path());
  standin_.fault("reset");
  ASSERT_TRUE(shell_.wait_for_event("capture-status", 2));
  ASSERT_EQ(states(), (std::vector<std::string>{"reconnecting", "live"}));
  play(fake_, Source::kMic, speech);
  const std::vector<std::uint8_t> silence(640, 0);
  const bool heard = eventually([&] {
    fake_.emit(Source::kMic, silence.data(), 640);  // the end of the utterance
    for (auto& e : shell_.events_named("transcript")) {
      if (e.payload["is_final"] == true && e.payload["text"] == kPhrase) return true;
    }
    return false;
  });
  EXPECT_TRUE(heard) << log_.text();
}

TEST_F(CaptureFaultsTest, ARefusedKeyIsNotTriedAgainButANewOneIs) {
  start();
  standin_.fault("refuse 1 401");
  standin_.fault("reset");
  ASSERT_TRUE(log_.wait_for("[deepgram:mic] Waiting up to 60 s for a new key"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(standin_.records_of("handshake").size(), 2u) << "the refused key was tried again";

  set_key("another-key");  // refused by the service as well
  ASSERT_TRUE(standin_.wait_for_record("handshake", 3));
  ASSERT_TRUE(log_.wait_for("Waiting up to 60 s for a new key", 2));
  set_key(RecognitionStandIn::kKey);
  ASSERT_TRUE(shell_.wait_for_event("capture-status", 2));
  EXPECT_EQ(states(), (std::vector<std::string>{"reconnecting", "live"}));
  const auto handshakes = standin_.records_of("handshake");
  ASSERT_EQ(handshakes.size(), 4u);
  EXPECT_EQ(handshakes[3]["status"], 101);
  EXPECT_EQ(log_.text().find("another-key"), std::string::npos);
}

TEST_F(CaptureFaultsTest, GivingUpTurnsTheSourceOffBeforeLostSoThatAStartWorksAtOnce) {
  start();
  feed();
  ASSERT_TRUE(eventually([&] { return binary_frames(1) >= 2; }));
  standin_.fault("refuse 1000 503");
  standin_.fault("reset");
  const double fault_at = fault_time();
  const auto began = Clock::now();
  ASSERT_TRUE(shell_.wait_for_event("capture-status", 2, 60s));
  ASSERT_EQ(states(), (std::vector<std::string>{"reconnecting", "lost"}));
  const auto lost = shell_.events_named("capture-status")[1];
  EXPECT_TRUE(lost.payload["message"].get<std::string>().starts_with(
      "No connection to Deepgram after 5 attempts: Deepgram WS connect failed: "))
      << lost.payload;
  // The flag was off and the capture stopped when the page heard "lost".
  EXPECT_FALSE(state_.mic_capturing.get());
  EXPECT_FALSE(state_.mic_sender.get().has_value());
  EXPECT_FALSE(fake_.running(Source::kMic));
  EXPECT_EQ(standin_.records_of("handshake").size(), 6u);  // the first and five attempts
  print_figure("five refused attempts: fault to lost", seconds(lost.at) - fault_at);

  // While the channel was full, dropped chunks were logged at most once a second, with counts.
  feeder_ = {};
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  const auto dropped = log_.count("[audio-cb] Channel full, dropping audio chunk (");
  EXPECT_GE(dropped, 1u);
  EXPECT_LE(dropped, static_cast<std::size_t>(elapsed) + 1);

  standin_.fault("refuse 0");
  ASSERT_EQ(call("start_mic_capture"), Json(nullptr));
  EXPECT_TRUE(state_.mic_capturing.get());
  EXPECT_EQ(standin_.records_of("handshake").size(), 7u);
}

// A stop answers at once whatever the stream is doing, and nothing connects after it.
struct StopCase {
  const char* name;
  std::vector<std::string> faults;
  const char* wait_for;       // a log line that shows the state was reached, or ""
  std::size_t fault_records;  // or the number of the stand-in's fault records that shows it
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase kStopCases[] = {
    {"streaming", {}, "[deepgram:mic] First audio chunk sent", 0},
    {"backing_off", {"refuse 1000 503", "reset"}, "Reconnect attempt 1 failed", 0},
    // Both records: the reset, and the new connection's upgrade that goes unanswered.
    {"reconnecting_into_a_silent_handshake", {"silent-handshake 1", "reset"}, "", 2},
    {"waiting_for_a_key", {"refuse 1 401", "reset"}, "Waiting up to 60 s for a new key", 0},
};

class StopTest : public CaptureFaultsTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, AnswersAtOnceAndNothingConnectsAfterIt) {
  const StopCase& c = GetParam();
  start();
  feed();
  ASSERT_TRUE(eventually([&] { return binary_frames(1) >= 2; }));
  for (const auto& f : c.faults) standin_.fault(f);
  if (*c.wait_for != '\0') ASSERT_TRUE(log_.wait_for(c.wait_for)) << log_.text();
  if (c.fault_records > 0) ASSERT_TRUE(standin_.wait_for_record("fault", c.fault_records));
  const auto asked = Clock::now();
  ASSERT_EQ(call("stop_mic_capture"), Json(nullptr));
  const double took = std::chrono::duration<double>(Clock::now() - asked).count();
  print_figure((std::string("stop while ") + c.name).c_str(), took);
  EXPECT_LT(took, 5.0);  // far below every time limit it could otherwise wait for

  ASSERT_TRUE(log_.wait_for("[deepgram:mic] Writer task exiting"));
  const auto handshakes = standin_.records_of("handshake").size();
  const auto accepts = standin_.records_of("tcp-accept").size();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(standin_.records_of("handshake").size(), handshakes);
  EXPECT_EQ(standin_.records_of("tcp-accept").size(), accepts);
  EXPECT_TRUE(shell_.events_named("capture-status").size() <= 1) << "no live or lost after a stop";
  EXPECT_FALSE(state_.mic_capturing.get());
}

INSTANTIATE_TEST_SUITE_P(States, StopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureFaultsTest, AStopCancelsAStartWhoseHandshakeHangs) {
  set_key(RecognitionStandIn::kKey);
  standin_.fault("silent-handshake 1");
  auto started = spawn("start_mic_capture");
  ASSERT_TRUE(standin_.wait_for_record("fault"));
  const auto asked = Clock::now();
  ASSERT_EQ(call("stop_mic_capture"), Json(nullptr));
  const double took = std::chrono::duration<double>(Clock::now() - asked).count();
  auto result = started.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), std::string("Audio error: ") + audio::kConnectCancelled);
  print_figure("stop while the start's handshake hangs", took);
  EXPECT_LT(took, 5.0);  // the connect time limit is 10 s
  EXPECT_FALSE(state_.mic_capturing.get());
  EXPECT_EQ(fake_.starts(Source::kMic), 0);
  // The start had its answer while the service still held the upgrade.
  standin_.fault("release-handshakes");
  EXPECT_EQ(standin_.records_of("fault").back()["held"], 1);

  // Without a stop, the hung handshake ends at the connect time limit.
  standin_.fault("silent-handshake 1");
  const auto tried = Clock::now();
  auto timed_out = call("start_mic_capture");
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().display(),
            "Audio error: Deepgram WS connect failed: timed out after 10 s");
  print_figure("start into a silent handshake",
               std::chrono::duration<double>(Clock::now() - tried).count());
}

// The stream alone, with a short key wait: a refused key and no new one end in "lost".
TEST_F(CaptureFaultsTest, ARefusedKeyWithoutANewOneEndsInLost) {
  state_.deepgram_key.set(RecognitionStandIn::kKey);
  audio::DeepgramOptions options = audio::default_deepgram_options();
  options.key_wait = 1s;
  std::atomic<int> releases{0};
  audio::SourceLink link;
  link.release = [&releases](const void*) -> asio::awaitable<bool> {
    ++releases;
    co_return true;
  };
  AppHandle app{&shell_, &state_, runtime_.executor()};
  auto sender =
      asio::co_spawn(runtime_.executor(),
                     audio::connect_deepgram(commands::stream_host(app), RecognitionStandIn::kKey,
                                             audio::AudioSource::system, options, std::move(link)),
                     asio::use_future)
          .get();
  ASSERT_TRUE(sender.has_value());
  standin_.fault("refuse 1 403");
  standin_.fault("reset");
  ASSERT_TRUE(shell_.wait_for_event("capture-status", 2));
  const auto status = shell_.events_named("capture-status");
  EXPECT_EQ(status[0].payload["source"], "system");
  EXPECT_EQ(status[1].payload["state"], "lost");
  EXPECT_EQ(status[1].payload["message"],
            "Deepgram refused the key and no new key came within 1 s");
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(standin_.records_of("handshake").size(), 2u);
}

}  // namespace
}  // namespace talvora
