// The default-input check that the microphone makes before it records and that the executable's
// permission probe answers with, against a private PulseAudio daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "linux/pulse_input_probe.hpp"
#include "support/pulse_server.hpp"

namespace talvora::capture::pulse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

pid_t daemon_pid(const test::PulseServer& pulse) {
  pid_t pid = -1;
  std::ifstream(pulse.directory() + "/runtime/pulse/pid") >> pid;
  return pid;
}

TEST(DefaultInput, IsAnInputThatAnswersInTime) {
  test::PulseServer pulse;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool available;
  };
  const Case cases[] = {
      {"a remapped input as the default source", [] {}, true},
      {"an output's monitor as the default source",
       [&] {
         ASSERT_EQ(pulse.pactl({"set-default-source", "speakers.monitor"}).exit_code, 0);
       },
       false},
      {"a server that has stopped answering",
       [&] {
         ASSERT_EQ(pulse.pactl({"set-default-source", "mic"}).exit_code, 0);
         ASSERT_EQ(::kill(daemon_pid(pulse), SIGSTOP), 0);
       },
       false},
      {"no server", [&] { pulse.stop(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const auto asked = Clock::now();
    EXPECT_EQ(default_input_available(1s), c.available);
    // One limit for connecting and both questions together; a limit per step would take 3 s
    // (kServerTimeout) on the stopped server.
    EXPECT_LT(Clock::now() - asked, 2500ms);
  }
}

}  // namespace
}  // namespace talvora::capture::pulse
