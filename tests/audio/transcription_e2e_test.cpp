// Speech in, transcript events out: espeak-ng speech pushed through the capture callback in
// real-time sized chunks reaches the recognition stand-in over the real client and comes back
// as events of the right source.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "commands_fixture.hpp"

namespace talvora {
namespace {

using namespace talvora::test;
using Source = FakeCaptureLibrary::Source;

constexpr const char* kMicPhrase = "tell me about yourself";
constexpr const char* kSystemPhrase = "what is your greatest strength";

RecognitionStandIn::Options with_grammar(const TempDir& dir) {
  auto file = dir.path() / "phrases.txt";
  std::ofstream(file) << kMicPhrase << "\n"
                      << kSystemPhrase << "\n"
                      << "why do you want this job\n"
                      << "where do you see yourself in five years\n";
  return {.args = {"--grammar", file.string(), "--interim-every", "0.3"}};
}

class TranscriptionTest : public CommandsFixture {
 protected:
  TranscriptionTest() : CommandsFixture(with_grammar) {}
};

TEST_F(TranscriptionTest, SpeechOfBothSourcesComesBackAsTheirOwnTranscriptEvents) {
  TempDir mic_dir, system_dir;
  std::vector<std::uint8_t> silence(16000, 0);  // half a second
  // Both streams start with the same half second of silence before their speech.
  auto mic = silence, system = silence;
  for (auto [pcm, phrase, dir] :
       {std::tuple{&mic, kMicPhrase, &mic_dir}, std::tuple{&system, kSystemPhrase, &system_dir}}) {
    auto speech = spoken_pcm(phrase, dir->path());
    // Speech must be longer than the half-second silence, or the synthesis produced almost
    // nothing.
    ASSERT_GT(speech.size(), 16000u);
    pcm->insert(pcm->end(), speech.begin(), speech.end());
    // Trailing silence three times as long as the leading half second, so 48000 zero bytes.
    pcm->insert(pcm->end(), 3 * silence.size(), 0);
  }

  // The key is set before either start.
  ASSERT_EQ(call("set_deepgram_key", {{"apiKey", RecognitionStandIn::kKey}}), Json(nullptr));
  ASSERT_EQ(call("start_mic_capture"), Json(nullptr));
  ASSERT_EQ(call("start_system_audio"), Json(nullptr));
  // Both sources feed the bridge at the same time, each from its own thread.
  std::thread mic_thread([&] { play(fake_, Source::kMic, mic); });
  std::thread system_thread([&] { play(fake_, Source::kSystem, system); });
  mic_thread.join();
  system_thread.join();
  ASSERT_EQ(call("stop_mic_capture"), Json(nullptr));
  ASSERT_EQ(call("stop_system_audio"), Json(nullptr));
  // Waits for both reader tasks to exit, so that no event arrives after the checks below read
  // them.
  ASSERT_TRUE(log_.wait_for("[deepgram:mic] Reader task exiting"));
  ASSERT_TRUE(log_.wait_for("[deepgram:system] Reader task exiting"));

  std::map<std::string, std::vector<std::string>> finals;
  std::size_t interim = 0;
  for (const auto& event : shell_.events()) {
    // Every transcript event carries exactly four fields.
    ASSERT_EQ(event.payload.size(), 4u) << event.payload.dump();
    // Finals are grouped by event name: "transcript" for the mic, "system-transcript" for system
    // audio.
    if (event.payload["is_final"].get<bool>()) {
      finals[event.name].push_back(event.payload["text"]);
    } else {
      ++interim;
    }
  }
  EXPECT_EQ(finals["transcript"], std::vector<std::string>{kMicPhrase});
  EXPECT_EQ(finals["system-transcript"], std::vector<std::string>{kSystemPhrase});
  EXPECT_GT(interim, 0u);
  // Every chunk of both sources reached the service.
  std::size_t audio_bytes = 0;
  for (const auto& frame : standin_.records_of("frame")) {
    if (frame["type"] == "binary") audio_bytes += frame["length"].get<std::size_t>();
  }
  // Every byte of both padded streams reached the service as binary frames.
  EXPECT_EQ(audio_bytes, mic.size() + system.size());
  // One "First transcript" line per source.
  EXPECT_EQ(log_.count("First transcript"), 2u);
}

}  // namespace
}  // namespace talvora
