// The capture bridge against a scripted capture library: start codes and their texts, the
// sender boxes, the audio callback's drops and log lines, buffers, and finding the library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "audio_test_support.hpp"
#include "base/utf8_lossy.hpp"
#include "capture/native_bridge.hpp"
#include "commands/audio_source.hpp"
#include "fake_capture_control.hpp"

namespace talvora::capture {
namespace {

namespace asio = boost::asio;
using namespace talvora::test;
using Source = FakeCaptureLibrary::Source;

// Each test gets its own stderr capture, runtime and scripted fake library; C++ destroys the
// members in reverse order, so fake_ goes first, then runtime_, then log_.
class NativeBridgeTest : public ::testing::Test {
 protected:
  // Stops both sources whatever the test left running, so a later test's start isn't refused as
  // already running.
  void TearDown() override {
    stop_mic_capture_native();
    stop_system_audio_capture();
  }

  // Wraps the sender in a channel sink, builds the start awaitable for the chosen source, and
  // blocks the test thread until that awaitable finishes on the runtime; the path defaults to the
  // fake library.
  Result<void> start(Source source, audio::AudioSender sender,
                     const std::filesystem::path& path = fake_library_path()) {
    // Without a blocking executor the library's start call runs in place, on the runtime.
    auto task =
        source == Source::kMic
            ? start_mic_capture_native({}, path, commands::channel_sink(std::move(sender)))
            : start_system_audio_capture({}, path, commands::channel_sink(std::move(sender)));
    // With use_future, get() hands back the coroutine's Result, or rethrows what it threw.
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }

  // True when the receiving end sees the end of the channel (every sender gone).
  bool channel_ended(audio::AudioReceiver& receiver) {
    // Drops every chunk and returns only on ChannelEnd; without an end, the coroutine never
    // finishes.
    auto drain = [](audio::AudioReceiver& r) -> asio::awaitable<bool> {
      for (;;) {
        auto item = co_await r.receive();
        if (std::holds_alternative<audio::ChannelEnd>(item)) co_return true;
      }
    };
    auto done = asio::co_spawn(runtime_.executor(), drain(receiver), asio::use_future);
    // The 10 s bound makes a bridge that kept its sender fail the check instead of hanging the
    // test; get() runs only once the future is ready.
    return done.wait_for(10s) == std::future_status::ready && done.get();
  }

  // Holds the stderr lines the log assertions read, including lines written by the log's own
  // thread.
  StderrCapture log_;
  Runtime runtime_;
  // Scripts start codes, the stored last-error text and screen buffers, and counts starts, stops,
  // frees and text reads.
  FakeCaptureLibrary fake_;
};

TEST_F(NativeBridgeTest, EveryMicrophoneStartCodeBecomesItsText) {
  struct Case {
    std::int32_t code;
    const char* last_error;
    std::string text;
  };
  // Only code -3 gets this hint, whether or not a stored text replaces the default format message.
  const std::string format_hint = ". Try a different microphone or check Settings > Sound > Input.";
  // Codes -1 and -4 ignore the stored text; -2 appends it in parentheses; -3 puts it in place of
  // "unsupported mic format"; -5 puts it before an em dash; other codes such as -7 add it after
  // the code sentence. Invalid bytes like 0xFF become the replacement character.
  const Case cases[] = {
      {-1, "ignored", "Mic capture is already running"},
      {-2, nullptr, "No microphone found. Connect an audio input device and try again."},
      {-2, "No input device available (AVAudioEngine returned 0Hz/0ch)",
       "No microphone found. Connect an audio input device and try again. (No input device "
       "available (AVAudioEngine returned 0Hz/0ch))"},
      {-3, nullptr, "Audio format error: unsupported mic format" + format_hint},
      {-3, "rate 0 Hz", "Audio format error: rate 0 Hz" + format_hint},
      {-3, "bad \xFF byte", "Audio format error: bad \xEF\xBF\xBD byte" + format_hint},
      {-4, "ignored",
       "Microphone permission denied. Open Settings > Privacy > Microphone and enable access for "
       "Talvora, then restart the app."},
      {-5, nullptr,
       "Microphone device failed to start. Try disconnecting and reconnecting your microphone."},
      {-5, "engine refused",
       "Microphone device failed to start. engine refused \u2014 Try disconnecting and "
       "reconnecting your microphone."},
      {-7, nullptr, "Mic capture failed (code -7)."},
      {-7, "odd", "Mic capture failed (code -7). odd"},
  };
  // Each case uses a fresh channel so it can check that its own failed start released the bridge's
  // copy of the sender.
  for (const auto& c : cases) {
    fake_.set_start_code(Source::kMic, c.code);
    fake_.set_last_error(c.last_error);
    auto [sender, receiver] = audio::make_audio_channel(runtime_.executor());
    auto result = start(Source::kMic, sender);
    ASSERT_FALSE(result.has_value()) << c.code;
    EXPECT_EQ(result.error().display(), "Audio error: " + c.text);
    // Dropping the test's sender ends the channel only if the bridge has dropped its copy too.
    sender = audio::AudioSender();
    EXPECT_TRUE(channel_ended(receiver)) << "the bridge kept its sender after code " << c.code;
  }
  // Each stored text was read once and handed back to the library for release.
  EXPECT_EQ(fake_.frees(), 7);
  // The failed starts left the source idle: the next start reaches the library and succeeds.
  fake_.set_start_code(Source::kMic, 0);
  // Code 0 now succeeds, which shows that none of the eleven failures left the mic marked as
  // running.
  auto [sender, receiver] = audio::make_audio_channel(runtime_.executor());
  EXPECT_TRUE(start(Source::kMic, sender).has_value());
}

// Unlike the mic, code -1 from the library gets the generic system message here. The "already
// running" text for system audio comes only from the bridge's own check.
TEST_F(NativeBridgeTest, SystemAudioFailuresNameTheCodeAndIgnoreTheMicrophoneText) {
  fake_.set_last_error("a microphone problem");
  // A positive code such as 7 also counts as a failure.
  for (std::int32_t code : {-1, -3, 7}) {
    fake_.set_start_code(Source::kSystem, code);
    auto [sender, receiver] = audio::make_audio_channel(runtime_.executor());
    auto result = start(Source::kSystem, sender);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "Audio error: System audio capture failed to start (code " + std::to_string(code) +
                  "). Check the PulseAudio sound server and the output device in Settings > "
                  "Sound.");
    // As in the mic test, the channel must end once the test drops its own sender.
    sender = audio::AudioSender();
    EXPECT_TRUE(channel_ended(receiver));
  }
  // A last-error text is set but never read: system failures don't consult it.
  EXPECT_EQ(fake_.last_error_reads(), 0);
}

// The bridge itself keeps track of which sources are active. A repeated start is refused before
// the library is called, as the start counts of 1 show.
TEST_F(NativeBridgeTest, AStartWhileTheSourceIsActiveFailsWithoutCallingTheLibrary) {
  auto [mic, mic_rx] = audio::make_audio_channel(runtime_.executor());
  auto [sys, sys_rx] = audio::make_audio_channel(runtime_.executor());
  ASSERT_TRUE(start(Source::kMic, mic).has_value());
  ASSERT_TRUE(start(Source::kSystem, sys).has_value());
  // This reuses the test's sender, which is still held and open.
  auto again = start(Source::kMic, mic);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "Audio error: Mic capture is already running");
  auto sys_again = start(Source::kSystem, sys);
  ASSERT_FALSE(sys_again.has_value());
  EXPECT_EQ(sys_again.error().display(), "Audio error: System audio capture is already running");
  EXPECT_EQ(fake_.starts(Source::kMic), 1);
  EXPECT_EQ(fake_.starts(Source::kSystem), 1);

  // A stop frees the box after the library stopped; the source can start again.
  stop_mic_capture_native();
  // The stop reached the library once.
  EXPECT_EQ(fake_.stops(Source::kMic), 1);
  // The channel ending here proves the stop released the bridge's copy of the sender.
  mic = audio::AudioSender();
  EXPECT_TRUE(channel_ended(mic_rx));
  auto [mic2, mic2_rx] = audio::make_audio_channel(runtime_.executor());
  EXPECT_TRUE(start(Source::kMic, mic2).has_value());
}

// The counts of the dropped-chunk lines that contain `line`.
std::size_t dropped_in(const std::vector<std::string>& lines, std::string_view line) {
  // Adds up the counts of every matching line, so a burst logged as one line or as several gives
  // the same total.
  std::size_t total = 0;
  for (const auto& l : lines) {
    // stoul reads the digits after " (" and stops at the first non-digit, so a line ending in " (1
    // chunk)" adds 1. A matching line with no digits there would throw.
    if (l.starts_with(line)) total += std::stoul(l.substr(line.size() + 2));  // after " ("
  }
  return total;
}

TEST_F(NativeBridgeTest, DroppedChunksAreLoggedAtMostOnceASecondWithTheirCount) {
  auto [sender, receiver] = audio::make_audio_channel(runtime_.executor());
  ASSERT_TRUE(start(Source::kMic, sender).has_value());
  std::vector<std::uint8_t> chunk(640, 7);
  EXPECT_TRUE(fake_.emit(Source::kMic, chunk.data(), 0));  // nothing to deliver
  EXPECT_TRUE(fake_.emit(Source::kMic, nullptr, 640));     // nothing to deliver
  // Nobody reads the receiver, so these fill the channel to capacity, and every later chunk is
  // dropped.
  for (std::size_t i = 0; i < audio::kAudioChannelCapacity; ++i) {
    ASSERT_TRUE(fake_.emit(Source::kMic, chunk.data(), 640));
  }
  ASSERT_TRUE(log_.wait_for("[audio-cb:mic] First callback received \u2014 640 bytes"));

  // A burst of drops: counted by the capture thread, written by the log's own thread.
  constexpr std::string_view kFull = "[audio-cb] Channel full, dropping audio chunk";
  // All 40 chunks find the channel full, so their counts must add up to 40.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(fake_.emit(Source::kMic, chunk.data(), 640));
  ASSERT_TRUE(eventually([&] { return dropped_in(log_.lines(), kFull) == 40; }));
  EXPECT_LE(log_.count(kFull), 2u);  // the first at once, the rest a second later at most

  constexpr std::string_view kClosed = "[audio-cb] Channel closed \u2014 Deepgram connection lost";
  // After the close, the next chunk is reported as lost rather than as full.
  receiver.close();  // the recognition stream is gone
  ASSERT_TRUE(fake_.emit(Source::kMic, chunk.data(), 320));
  ASSERT_TRUE(log_.wait_for(std::string(kClosed) + " (1 chunk)"));

  // The first-callback line comes once per start of each source, with its own label.
  stop_mic_capture_native();
  // Fresh channels, because the first mic channel's receiver is closed.
  auto [mic2, mic2_rx] = audio::make_audio_channel(runtime_.executor());
  auto [sys, sys_rx] = audio::make_audio_channel(runtime_.executor());
  ASSERT_TRUE(start(Source::kMic, mic2).has_value());
  ASSERT_TRUE(start(Source::kSystem, sys).has_value());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(fake_.emit(Source::kMic, chunk.data(), 100));
    ASSERT_TRUE(fake_.emit(Source::kSystem, chunk.data(), 200));
  }
  ASSERT_TRUE(log_.wait_for("[audio-cb:mic] First callback received \u2014 100 bytes"));
  ASSERT_TRUE(log_.wait_for("[audio-cb:system] First callback received \u2014 200 bytes"));
  // Three lines in all: one for the first mic start and one each for the restarted mic and system
  // sources. Two emits per source still give one line each, and the empty emits earlier added
  // none.
  EXPECT_EQ(log_.count("First callback received"), 3u);

  // A notice instead of audio ends the source's stream, behind what was queued before it.
  ASSERT_TRUE(fake_.emit(Source::kSystem, nullptr, TV_AUDIO_NO_DEVICE));
  ASSERT_TRUE(fake_.emit(Source::kSystem, nullptr, TV_AUDIO_SERVER_LOST));  // only the first counts
  // Reads exactly three items from the system stream: its two 200-byte chunks, then one SourceLost
  // for the first notice.
  auto drain = [](audio::AudioReceiver& r) -> asio::awaitable<std::vector<audio::Received>> {
    std::vector<audio::Received> items;
    for (int i = 0; i < 3; ++i) items.push_back(co_await r.receive());
    co_return items;
  };
  auto items = asio::co_spawn(runtime_.executor(), drain(sys_rx), asio::use_future).get();
  EXPECT_TRUE(std::holds_alternative<audio::AudioChunk>(items[0]));
  EXPECT_TRUE(std::holds_alternative<audio::AudioChunk>(items[1]));
  ASSERT_TRUE(std::holds_alternative<audio::SourceLost>(items[2]));
  // This is the text for TV_AUDIO_NO_DEVICE. The later TV_AUDIO_SERVER_LOST notice adds no second
  // item ahead of it.
  EXPECT_EQ(std::get<audio::SourceLost>(items[2]).message,
            "No audio output device is left to record");
  stop_system_audio_capture();
  stop_mic_capture_native();
}

TEST_F(NativeBridgeTest, StartResultIsAwaitedWithoutHoldingTheRuntimeThread) {
  // One thread, so any wait that held it would also block the post below.
  Runtime single(1);
  // Holds the library's answer to the start call until release_results.
  fake_.gate_results(true);
  auto [sender, receiver] = audio::make_audio_channel(single.executor());
  auto started = asio::co_spawn(
      single.executor(),
      start_mic_capture_native({}, fake_library_path(), commands::channel_sink(sender)),
      asio::use_future);
  // The library has been called and is holding its answer.
  ASSERT_TRUE(eventually([&] { return fake_.starts(Source::kMic) == 1; }));
  // The only runtime thread is free while the library has not answered yet.
  auto other = asio::post(single.executor(), asio::use_future([] { return 42; }));
  EXPECT_EQ(other.get(), 42);
  // The start is still waiting for the held answer.
  EXPECT_NE(started.wait_for(0s), std::future_status::ready);
  fake_.release_results();
  EXPECT_TRUE(started.get().has_value());
  // Nothing of this runtime may outlive it: the library's thread and the bridge's sender.
  fake_.join_answers();
  stop_mic_capture_native();
}

TEST_F(NativeBridgeTest, ScreenshotBuffersBecomeTextAndGoBackToTheLibrary) {
  struct Case {
    std::int32_t status;
    std::string bytes;
    std::optional<std::string> text;  // or the error display
    std::string error;
    int frees;
  };
  // A status of 0 with non-empty bytes frees the buffer once, even when the bytes aren't base64. A
  // non-zero status or empty data frees nothing. Only code 2 gets the sentence about the desktop.
  const Case cases[] = {
      {0, "/9j/4AAQSkZJRg==", "/9j/4AAQSkZJRg==", "", 1},
      {0, "ab\xC3(cd", std::nullopt,
       "Screen capture error: Screen capture returned data that is not base64", 1},
      {1, "", std::nullopt, "Screen capture error: Screen capture failed (code 1)", 0},
      {2, "", std::nullopt,
       "Screen capture error: Screen capture failed (code 2): the screenshot was refused or "
       "cancelled on the desktop",
       0},
      {0, "", std::nullopt, "Screen capture error: Screen capture returned empty data", 0},
  };
  for (const auto& c : cases) {
    // Clears the counters so each case's frees are counted on their own.
    fake_.reset();
    fake_.set_screen(c.status, c.bytes);
    auto result = capture_screen_native(fake_library_path());
    if (c.text) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(*result, *c.text);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), c.error);
    }
    EXPECT_EQ(fake_.frees(), c.frees);
  }
}

// All three entry points report the same missing path, each with its own error prefix.
TEST_F(NativeBridgeTest, MissingLibraryFileIsReportedWithItsPath) {
  const std::filesystem::path missing = "/nonexistent/binaries/libTalvora.so";
  auto [sender, receiver] = audio::make_audio_channel(runtime_.executor());
  auto mic = start(Source::kMic, sender, missing);
  ASSERT_FALSE(mic.has_value());
  EXPECT_EQ(mic.error().display(),
            "Audio error: Shared library not found at: /nonexistent/binaries/libTalvora.so");
  // The test still holds the sender, and the failed mic start didn't keep a copy of it, so it can
  // be passed again.
  auto sys = start(Source::kSystem, sender, missing);
  ASSERT_FALSE(sys.has_value());
  EXPECT_EQ(sys.error().display(), mic.error().display());
  auto screen = capture_screen_native(missing);
  ASSERT_FALSE(screen.has_value());
  EXPECT_EQ(screen.error().display(),
            "Screen capture error: Shared library not found at: "
            "/nonexistent/binaries/libTalvora.so");
}

// Valid multi-byte text is kept unchanged; each byte that cannot be part of a valid sequence,
// including NUL, becomes the three-byte replacement character.
TEST(Utf8Lossy, KeepsValidTextAndReplacesEachInvalidByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
       "plain \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two bad bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"x\xE2\x80", "x\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short at the end: two bad bytes
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("nul\0inside", 10), "nul\xEF\xBF\xBDinside"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

TEST(ResolveHelperDylib, ResourceDirectoryFirstThenTheDevelopmentDirectory) {
  TempDir resources, development, empty;
  // Only resources and development get a binaries/libTalvora.so; empty has none, so it stands in
  // for a directory that lacks the file.
  for (auto* dir : {&resources, &development}) {
    std::filesystem::create_directories(dir->path() / "binaries");
    std::ofstream(dir->path() / "binaries" / "libTalvora.so") << "x";
  }
  RecordingShell shell;
  AppState state;
  // The resolver reads the resource directory from the recording shell, which each case sets.
  AppHandle app{&shell, &state, {}};
  struct Case {
    std::optional<std::filesystem::path> resource_dir;
    std::filesystem::path dev_dir;
    std::optional<std::filesystem::path> expected;
  };
  // The resource directory wins when it holds the file. Otherwise, or when there is none, the
  // directory named by TALVORA_DEV_LIBRARY_DIR is tried; if neither has the file, the result is an
  // error.
  const Case cases[] = {
      {resources.path(), development.path(), resources.path() / "binaries/libTalvora.so"},
      {empty.path(), development.path(), development.path() / "binaries/libTalvora.so"},
      {std::nullopt, development.path(), development.path() / "binaries/libTalvora.so"},
      {empty.path(), empty.path(), std::nullopt},
      {std::nullopt, empty.path(), std::nullopt},
  };
  for (const auto& c : cases) {
    shell.set_resource_dir(c.resource_dir);
    // Overwrite is 1, so each case replaces the previous case's value.
    setenv("TALVORA_DEV_LIBRARY_DIR", c.dev_dir.c_str(), 1);
    auto found = resolve_helper_dylib(app);
    if (c.expected) {
      ASSERT_TRUE(found.has_value()) << found.error().display();
      EXPECT_EQ(*found, *c.expected);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().display(), "Audio error: libTalvora.so not found");
    }
  }
  // Removes the variable so that later tests in this process don't see it.
  unsetenv("TALVORA_DEV_LIBRARY_DIR");
}

}  // namespace
}  // namespace talvora::capture
