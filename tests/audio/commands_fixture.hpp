// The capture commands wired to the real recognition client (against a recognition stand-in)
// and the real bridge (against the scripted capture library), for tests that drive them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "audio_test_support.hpp"
#include "commands/command_table.hpp"
#include "fake_capture_control.hpp"

namespace talvora::test {

// Plays pcm through the capture callback at the pace a 20 ms capture buffer would deliver it.
inline void play(FakeCaptureLibrary& fake, FakeCaptureLibrary::Source source,
                 const std::vector<std::uint8_t>& pcm) {
  constexpr std::size_t kChunk = 640;  // 20 ms of 16 kHz mono s16
  auto next = std::chrono::steady_clock::now();
  for (std::size_t offset = 0; offset < pcm.size(); offset += kChunk) {
    const auto size = std::min(kChunk, pcm.size() - offset);
    fake.emit(source, pcm.data() + offset, static_cast<std::int32_t>(size));
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
}

class CommandsFixture : public ::testing::Test {
 protected:
  // `standin_options` may write files into the fixture's own folder.
  explicit CommandsFixture(
      const std::function<RecognitionStandIn::Options(const TempDir&)>& standin_options)
      : standin_(standin_options(files_)) {
    setenv("TALVORA_DEV_DEEPGRAM_HOST", standin_.host().c_str(), 1);
    setenv("TALVORA_DEV_CA_FILE", standin_.ca_file().c_str(), 1);
    setenv("TALVORA_DEV_LIBRARY_DIR", TALVORA_FAKE_LIBRARY_DIR, 1);
    commands::register_audio_commands(table_);
    commands::register_system_audio_commands(table_);
  }

  std::future<commands::CommandResult> spawn(std::string_view name, Json args = Json::object()) {
    AppHandle app{&shell_, &state_, runtime_.executor()};
    return boost::asio::co_spawn(runtime_.executor(), (*table_.find(name))(app, std::move(args)),
                                 boost::asio::use_future);
  }
  commands::CommandResult call(std::string_view name, Json args = Json::object()) {
    return spawn(name, std::move(args)).get();
  }

  StderrCapture log_;
  TempDir files_;
  RecognitionStandIn standin_;
  RecordingShell shell_;
  AppState state_;
  Runtime runtime_;
  FakeCaptureLibrary fake_;
  commands::CommandTable table_;
};

}  // namespace talvora::test
