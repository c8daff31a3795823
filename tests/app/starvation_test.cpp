// Blocking work has an executor of its own: while eight keyring calls stall (the real GNOME
// Keyring on a private bus, stopped with SIGSTOP), microphone audio keeps reaching the
// recognition stand-in and "stop_mic_capture" answers, all before any keyring call can answer.
// The figures (delivery lag, time to the stop answer) are printed for the record, not asserted.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "audio_test_support.hpp"
#include "commands/command_table.hpp"
#include "core/blocking.hpp"
#include "fake_capture_control.hpp"
#include "keyring_fixture.hpp"

namespace talvora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using commands::Json;

struct Reply {
  std::atomic<bool> answered{false};
  std::mutex mutex;
  bool ok = false;
  std::string json;
};

class App {
 public:
  App() {
    commands::CommandTable table;
    commands::register_all_commands(table);
    dispatcher_ = std::make_unique<Dispatcher>(std::move(table), executors_.runtime.get_executor());
    dispatcher_->attach(handle());
  }
  AppHandle handle() {
    return {&shell_, &state_, executors_.runtime.get_executor(),
            executors_.blocking.get_executor()};
  }
  std::shared_ptr<Reply> invoke(const std::string& name, const Json& args = Json::object()) {
    auto reply = std::make_shared<Reply>();
    const bool known = dispatcher_->dispatch(name, args, [reply](bool ok, std::string json) {
      std::lock_guard lock(reply->mutex);
      reply->ok = ok;
      reply->json = std::move(json);
      reply->answered = true;
    });
    EXPECT_TRUE(known) << name;
    return reply;
  }
  // Waits for the answer (the limit only guards against hangs) and answers whether it is ok.
  static bool answered_ok(Reply& reply, std::chrono::milliseconds limit = 30s) {
    if (!test::eventually([&] { return reply.answered.load(); }, limit)) return false;
    std::lock_guard lock(reply.mutex);
    EXPECT_TRUE(reply.ok) << reply.json;
    return reply.ok;
  }

 private:
  test::RecordingShell shell_;
  AppState state_;
  Executors executors_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

std::size_t binary_frames(const test::RecognitionStandIn& standin) {
  std::size_t count = 0;
  for (const auto& frame : standin.frames(1)) count += frame.value("type", "") == "binary";
  return count;
}

TEST(BlockingWork, StalledKeyringCallsHoldUpNeitherAudioNorOtherCommands) {
  test::PrivateSessionBus bus;
  test::PrivateKeyring keyring(bus);
  test::RecognitionStandIn standin;
  setenv("TALVORA_DEV_DEEPGRAM_HOST", standin.host().c_str(), 1);
  setenv("TALVORA_DEV_CA_FILE", standin.ca_file().c_str(), 1);
  setenv("TALVORA_DEV_LIBRARY_DIR", TALVORA_FAKE_LIBRARY_DIR, 1);
  test::FakeCaptureLibrary fake;
  App app;

  ASSERT_TRUE(App::answered_ok(*app.invoke(
      "save_auth_tokens", {{"accessToken", "SECRET-A"}, {"refreshToken", "SECRET-R"}})));
  ASSERT_TRUE(App::answered_ok(
      *app.invoke("set_deepgram_key", {{"apiKey", test::RecognitionStandIn::kKey}})));
  ASSERT_TRUE(App::answered_ok(*app.invoke("start_mic_capture")));

  keyring.process().signal(SIGSTOP);
  std::vector<std::shared_ptr<Reply>> stalled;
  for (int i = 0; i < 8; ++i) stalled.push_back(app.invoke("get_auth_tokens"));
  std::this_thread::sleep_for(1s);  // lets all eight reach the stopped keyring

  // Two seconds of microphone audio at its real pace: 100 chunks of 20 ms.
  constexpr std::size_t kChunks = 100;
  const std::vector<std::uint8_t> chunk(640, 7);
  const auto feed_start = Clock::now();
  for (std::size_t i = 0; i < kChunks; ++i) {
    ASSERT_TRUE(fake.emit(test::FakeCaptureLibrary::kMic, chunk.data(), 640));
    std::this_thread::sleep_until(feed_start + (i + 1) * 20ms);
  }
  const auto fed = Clock::now();
  ASSERT_TRUE(test::eventually([&] { return binary_frames(standin) >= kChunks; }, 20s))
      << binary_frames(standin) << " of " << kChunks << " chunks reached the service";
  const auto delivered = Clock::now();

  const auto stop_sent = Clock::now();
  auto stop = app.invoke("stop_mic_capture");
  ASSERT_TRUE(App::answered_ok(*stop, 20s));
  const auto stop_answered = Clock::now();

  for (const auto& reply : stalled) {
    EXPECT_FALSE(reply->answered) << "a keyring call answered while the keyring was stopped";
  }
  keyring.process().signal(SIGCONT);
  for (const auto& reply : stalled) {
    ASSERT_TRUE(App::answered_ok(*reply));
    EXPECT_NE(reply->json.find("SECRET-A"), std::string::npos);
  }

  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::printf(
      "[starvation] 8 keyring calls stalled: %zu chunks of 20 ms fed in %lld ms, all at "
      "the service %lld ms after the last; stop_mic_capture answered in %lld ms\n",
      kChunks, static_cast<long long>(ms(fed - feed_start)),
      static_cast<long long>(ms(delivered - fed)),
      static_cast<long long>(ms(stop_answered - stop_sent)));
}

}  // namespace
}  // namespace talvora
