// The recognition client against the recognition stand-in: what goes over the wire, when the
// tasks end, and what the page and the log see.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "audio/deepgram_client.hpp"
#include "audio_test_support.hpp"
#include "commands/audio_source.hpp"

namespace talvora::audio {
namespace {

namespace asio = boost::asio;
using namespace talvora::test;

// Wraps numbered_bytes into an AudioChunk; the tests read the number back from each received frame
// with sequence_of, so the order on the wire can be checked against the order of sending.
AudioChunk numbered(std::uint32_t sequence, std::size_t size) {
  return AudioChunk{numbered_bytes(sequence, size)};
}

// The type is compared first, so the text member is looked up only for text frames; the payload
// must match whole, not as a prefix.
bool is_text(const Json& frame, std::string_view text) {
  return frame.at("type") == "text" && frame.at("text") == text;
}

// The exact text frames the client sends for a keep-alive and for the end of the stream; received
// frames are compared against these strings whole.
constexpr AudioSource kMic = AudioSource::microphone;
constexpr const char* kKeepAlive = R"({"type":"KeepAlive"})";
constexpr const char* kCloseStream = R"({"type":"CloseStream"})";

class DeepgramClientTest : public ::testing::Test {
 protected:
  explicit DeepgramClientTest(RecognitionStandIn::Options options = {})
      : standin_(std::move(options)) {}

  Result<AudioSender> connect(std::string key, AudioSource source,
                              std::chrono::steady_clock::duration period = std::chrono::seconds(5),
                              std::optional<std::string> ca = {}) {
    DeepgramOptions options{standin_.host(), period, ca ? ca : standin_.ca_file()};
    return asio::co_spawn(
               runtime_.executor(),
               connect_deepgram(commands::stream_host(app()), std::move(key), source, options),
               asio::use_future)
        .get();
  }
  // A connection attempt tied to a source, left running.
  std::future<Result<AudioSender>> start_connect(AudioSource source, SourceLink link) {
    // Same options as connect with the 5 s period, but the attempt also gets a SourceLink and the
    // future is returned unwaited, so the test can raise the stop while the attempt is under way.
    DeepgramOptions options{standin_.host(), std::chrono::seconds(5), standin_.ca_file()};
    return asio::co_spawn(runtime_.executor(),
                          connect_deepgram(commands::stream_host(app()), RecognitionStandIn::kKey,
                                           source, options, std::move(link)),
                          asio::use_future);
  }
  // Answers the upgrades the stand-in holds; how many it held until now.
  int release_held_handshakes() {
    standin_.fault("release-handshakes");
    return standin_.records_of("fault").back()["held"].get<int>();
  }
  // Builds a fresh handle on each call, all pointing at the same shell, state and executor.
  AppHandle app() { return AppHandle{&shell_, &state_, runtime_.executor()}; }

  StderrCapture log_;
  RecognitionStandIn standin_;
  RecordingShell shell_;
  AppState state_;
  // Declared last, so it is destroyed first, before the shell and state that the handles given to
  // the client point at.
  Runtime runtime_;
};

TEST_F(DeepgramClientTest, HandshakeAndFramesAreExactlyAsTheServiceExpects) {
  auto sender = connect(RecognitionStandIn::kKey, kMic);
  // display() renders the failure in the text the page would see.
  ASSERT_TRUE(sender.has_value()) << sender.error().display();
  // 6400 bytes is more than one default write buffer: it must still be a single frame.
  for (auto [seq, size] : {std::pair{0u, 3200u}, {1u, 6400u}, {2u, 100u}}) {
    // try_send yields no error when the chunk was taken; the sizes 3200, 6400 and 100 come back
    // below as frame lengths.
    ASSERT_FALSE(sender->try_send(numbered(seq, size)));
  }
  // Close is queued behind the three chunks, so CloseStream goes out only after them.
  ASSERT_FALSE(sender->try_send(Close{}));
  // Behind Close: refused once the writer has ended, else queued; never sent either way.
  (void)sender->try_send(numbered(3, 3200));
  ASSERT_TRUE(standin_.wait_for_record("close-stream"));
  ASSERT_TRUE(log_.wait_for("[deepgram:mic] Reader task exiting"));

  // Exactly one handshake so far.
  auto handshakes = standin_.records_of("handshake");
  ASSERT_EQ(handshakes.size(), 1u);
  const auto& hs = handshakes[0];
  // 101 is the protocol-switch answer; a refused key gives 401 instead, as a later test checks.
  EXPECT_EQ(hs["status"], 101);
  EXPECT_EQ(hs["path"], "/v1/listen");
  // The query is compared as one string, so the order of parameters matters as well as their
  // values.
  EXPECT_EQ(hs["query"],
            "model=nova-3&encoding=linear16&sample_rate=16000&channels=1&punctuate=true"
            "&interim_results=true&endpointing=300&smart_format=true");
  // The five fixed headers in the order sent; the sixth, Sec-WebSocket-Key, is random and checked
  // separately below.
  const Json expected_headers = Json::array({
      {"Authorization", "Token <accepted key>"},
      {"Host", standin_.host()},
      {"Upgrade", "websocket"},
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Version", "13"},
  });
  // Six headers exactly, so an extra header fails here even when the first five match.
  ASSERT_EQ(hs["headers"].size(), 6u) << hs["headers"].dump();
  for (std::size_t i = 0; i < expected_headers.size(); ++i) {
    EXPECT_EQ(hs["headers"][i], expected_headers[i]) << i;
  }
  EXPECT_EQ(hs["headers"][5][0], "Sec-WebSocket-Key");
  EXPECT_EQ(hs["headers"][5][1].get<std::string>().size(), 24u);  // base64 of 16 random bytes

  // frames(1) holds the frames of the first connection; frames(2) in a later test holds those of a
  // reconnection.
  auto frames = standin_.frames(1);
  // 5 frames: the initial keep-alive, the three chunks and CloseStream; chunk 3, sent behind
  // Close, must not appear.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(is_text(frames[0], kKeepAlive));
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[1 + i]["type"], "binary");
    EXPECT_EQ(sequence_of(frames[1 + i]), i);
  }
  EXPECT_EQ(frames[1]["length"], 3200);
  // The 6400-byte chunk arrives as one frame of length 6400, not split.
  EXPECT_EQ(frames[2]["length"], 6400);
  EXPECT_EQ(frames[3]["length"], 100);
  EXPECT_TRUE(is_text(frames[4], kCloseStream));

  // The client's own log lines in order: the writer exits before the reader, and only the first
  // chunk is logged, with its size.
  const std::vector<std::string> expected_log = {
      "[deepgram:mic] Connected", "[deepgram:mic] Initial KeepAlive sent",
      "[deepgram:mic] First audio chunk sent (3200 bytes)", "[deepgram:mic] Writer task exiting",
      "[deepgram:mic] Reader task exiting"};
  // Only lines with the client's prefix are compared, so other log output does not disturb the
  // check.
  std::vector<std::string> seen;
  for (auto& line : log_.lines()) {
    if (line.starts_with("[deepgram:")) seen.push_back(line);
  }
  EXPECT_EQ(seen, expected_log);
  // The key must not appear anywhere in the log.
  EXPECT_EQ(log_.text().find(RecognitionStandIn::kKey), std::string::npos);

  // Every connection sends a key of its own.
  auto second = connect(RecognitionStandIn::kKey, AudioSource::system);
  ASSERT_TRUE(second.has_value());
  // Waits for the second handshake record before comparing the keys of both.
  ASSERT_TRUE(standin_.wait_for_record("handshake", 2));
  // Compares the Sec-WebSocket-Key values of the two handshakes.
  EXPECT_NE(standin_.records_of("handshake")[1]["headers"][5][1], hs["headers"][5][1]);
}

TEST_F(DeepgramClientTest, CloseIsSentAfterEveryQueuedChunkAndNothingAfterIt) {
  auto sender = connect(RecognitionStandIn::kKey, kMic);
  ASSERT_TRUE(sender.has_value());
  // 200 chunks of 640 bytes are queued before any can go out, then Close; every try_send must
  // accept its chunk.
  constexpr std::uint32_t kQueued = 200;
  for (std::uint32_t i = 0; i < kQueued; ++i) ASSERT_FALSE(sender->try_send(numbered(i, 640)));
  ASSERT_FALSE(sender->try_send(Close{}));
  // These follow Close; their results are ignored because they may be refused or queued, but none
  // may reach the wire.
  for (std::uint32_t i = kQueued; i < kQueued + 20; ++i) sender->try_send(numbered(i, 640));
  ASSERT_TRUE(standin_.wait_for_record("close-stream"));
  ASSERT_TRUE(log_.wait_for("[deepgram:mic] Writer task exiting"));

  auto frames = standin_.frames(1);
  // 202 frames: the initial keep-alive, the 200 chunks in order, then CloseStream last.
  ASSERT_EQ(frames.size(), kQueued + 2);
  for (std::uint32_t i = 0; i < kQueued; ++i) EXPECT_EQ(sequence_of(frames[1 + i]), i);
  EXPECT_TRUE(is_text(frames.back(), kCloseStream));
  // Once the writer has gone, sends fail as closed.
  EXPECT_TRUE(
      eventually([&] { return sender->try_send(numbered(999, 4)) == TrySendError::Closed; }));
}

// The stand-in only records here: without recognition it keeps pace on a loaded machine, so the
// times it records are those of the frames' arrival.
class DeepgramRecordingOnlyTest : public DeepgramClientTest {
 protected:
  DeepgramRecordingOnlyTest() : DeepgramClientTest({.args = {"--no-recognize"}}) {}
};

TEST_F(DeepgramRecordingOnlyTest, KeepAliveGoesOutEveryPeriodAlsoDuringContinuousAudio) {
  auto sender = connect(RecognitionStandIn::kKey, AudioSource::system);
  ASSERT_TRUE(sender.has_value());
  // 11.5 s of continuous audio in 50 ms chunks.
  for (std::uint32_t i = 0; i < 230; ++i) {
    // 1600 bytes is 50 ms of 16 kHz mono 16-bit audio (32000 bytes per second × 0.05); 230 chunks
    // × 50 ms gives the 11.5 s.
    ASSERT_FALSE(sender->try_send(numbered(i, 1600)));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(sender->try_send(Close{}));
  ASSERT_TRUE(standin_.wait_for_record("close-stream"));

  auto frames = standin_.frames(1);
  ASSERT_FALSE(frames.empty());
  // The first frame is the keep-alive sent on connecting; it is left out of the count.
  ASSERT_TRUE(is_text(frames.front(), kKeepAlive));
  std::vector<double> keepalives;
  std::size_t audio_between = 0;
  // Counts audio frames since the last keep-alive; each keep-alive after the first must have audio
  // before it, so keep-alives go out alongside audio instead of waiting for a pause.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (is_text(frames[i], kKeepAlive)) {
      keepalives.push_back(frames[i]["t"].get<double>());
      EXPECT_GT(audio_between, 0u) << "audio did not keep flowing between keep-alives";
      audio_between = 0;
    } else if (frames[i]["type"] == "binary") {
      ++audio_between;
    }
  }
  // 11.5 s of audio at a 5 s period: two keep-alives, each with audio before it. The stand-in's
  // arrival times lag behind on a loaded machine, so they are not compared here.
  EXPECT_EQ(keepalives.size(), 2u);
}

TEST_F(DeepgramClientTest, KeyWithLineBreakFailsBeforeAnyTraffic) {
  // A key holding CR LF; building the request must fail before any socket is opened.
  auto sender = connect("abc\r\nX-Injected: 1", kMic);
  ASSERT_FALSE(sender.has_value());
  EXPECT_TRUE(sender.error().display().starts_with("Audio error: Failed to build WS request: "))
      << sender.error().display();
  // The error text must not echo the key's contents.
  EXPECT_EQ(sender.error().display().find("X-Injected"), std::string::npos);
  // A good connection afterwards is the first thing the stand-in ever sees.
  ASSERT_TRUE(connect(RecognitionStandIn::kKey, kMic).has_value());
  auto records = standin_.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front()["event"], "tcp-accept");
  EXPECT_EQ(standin_.records_of("tcp-accept").size(), 1u);
}

TEST_F(DeepgramClientTest, RefusedOrUntrustedConnectionsFailWithTheConnectText) {
  RecognitionStandIn other_name({.args = {}, .cert_names = "DNS:elsewhere.test"});
  struct Case {
    const char* name;
    std::function<Result<AudioSender>()> attempt;
    const char* detail;
  };
  // Two cases are refused at the handshake with 401; the other two fail in TLS and never reach a
  // handshake.
  const Case cases[] = {
      {"wrong key", [&] { return connect("wrong-key", kMic); }, "401"},
      {"empty key", [&] { return connect("", kMic); }, "401"},
      {"CA not trusted",
       [&] { return connect(RecognitionStandIn::kKey, kMic, 5s, other_name.ca_file()); },
       "certificate verify failed"},
      {"certificate for another host",
       [&] {
         DeepgramOptions options{other_name.host(), 5s, other_name.ca_file()};
         return asio::co_spawn(runtime_.executor(),
                               connect_deepgram(commands::stream_host(app()),
                                                RecognitionStandIn::kKey, kMic, options),
                               asio::use_future)
             .get();
       },
       "hostname mismatch"},
  };
  // Every case must fail with the connect text and carry its case's detail.
  for (const auto& c : cases) {
    auto result = c.attempt();
    ASSERT_FALSE(result.has_value()) << c.name;
    const std::string text = result.error().display();
    EXPECT_TRUE(text.starts_with("Audio error: Deepgram WS connect failed: ")) << text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << c.name << ": " << text;
  }
  EXPECT_EQ(standin_.records_of("handshake").size(), 2u);  // the two refused credentials
  for (auto& hs : standin_.records_of("handshake")) EXPECT_EQ(hs["status"], 401);
  // No attempt reached the Connected log line.
  EXPECT_EQ(log_.count("Connected"), 0u);
}

// The stand-in closes idle connections quickly so that the reader's end shows.
class DeepgramIdleCloseTest : public DeepgramClientTest {
 protected:
  DeepgramIdleCloseTest() : DeepgramClientTest({.args = {"--idle-timeout", "1.5"}}) {}
};

TEST_F(DeepgramIdleCloseTest, LastSenderGoneEndsWriterWithoutCloseStreamAndReaderLater) {
  auto sender = connect(RecognitionStandIn::kKey, kMic);
  ASSERT_TRUE(sender.has_value());
  // Copies of AudioSender share the one stream; the writer keeps running while any copy exists.
  AudioSender copy = *sender;
  for (std::uint32_t i = 0; i < 20; ++i) ASSERT_FALSE(copy.try_send(numbered(i, 320)));
  // Resetting both copies drops the last sender, which ends the writer without sending
  // CloseStream.
  sender = AudioSender();
  copy = AudioSender();
  ASSERT_TRUE(log_.wait_for("[deepgram:mic] Writer task exiting"));
  ASSERT_TRUE(log_.wait_for("[deepgram:mic] Reader task exiting"));
  ASSERT_TRUE(standin_.wait_for_record("gone"));

  auto frames = standin_.frames(1);
  // 21 frames: the keep-alive and all 20 chunks, so chunks already queued are still sent when the
  // last sender goes.
  ASSERT_EQ(frames.size(), 21u);
  for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(sequence_of(frames[1 + i]), i);
  EXPECT_TRUE(standin_.records_of("close-stream").empty());
  EXPECT_EQ(standin_.records_of("idle-close").size(), 1u);  // the service ended it
  EXPECT_EQ(log_.count("WebSocket read error"), 0u);
  auto lines = log_.lines();
  auto writer = std::find(lines.begin(), lines.end(), "[deepgram:mic] Writer task exiting");
  auto reader = std::find(lines.begin(), lines.end(), "[deepgram:mic] Reader task exiting");
  EXPECT_LT(writer, reader);
}

// Result frames the stand-in sends right after the handshake.
// A source and the names the page and the log know it by.
struct NamedSource {
  // Passed to connect as the source under test.
  AudioSource source;
  // Appears in the log prefix "[deepgram:<tag>] " and in the test names.
  const char* tag;
  // Name of the shell event the results are emitted under.
  const char* event;
};
// Lets gtest print a parameter by its tag instead of its bytes.
void PrintTo(const NamedSource& s, std::ostream* os) { *os << s.tag; }

class DeepgramReaderTest : public DeepgramClientTest,
                           public ::testing::WithParamInterface<NamedSource> {
 protected:
  // The static TempDir lives until the program ends, so the file outlives each fixture; each
  // construction rewrites it, as the stream truncates, one frame per line.
  static RecognitionStandIn::Options injecting() {
    static TempDir dir;
    const auto file = dir.path() / "frames.jsonl";
    std::string long_text = "Tell me about yourself ";
    // 23 ASCII characters plus 90 two-byte characters: 113 scalar values, more than the 80 the
    // first-transcript log line keeps.
    for (int i = 0; i < 90; ++i) long_text += "\xC3\xB6";  // ö
    std::ofstream out(file);
    // In order: four frames with nothing to emit, one without confidence that fails to parse, the
    // long final result, then two results that become the two events.
    out << R"({"type":"Metadata","request_id":"r1"})"
        << "\n"
        << R"({"channel":null,"is_final":true})"
        << "\n"
        << R"({"channel":{"alternatives":[]}})"
        << "\n"
        << R"({"channel":{"alternatives":[{"transcript":"","confidence":0.5},{"transcript":"no","confidence":0.9}]}})"
        << "\n"
        << R"({"channel":{"alternatives":[{"transcript":"lacks confidence"}]}})"
        << "\n"
        << R"({"is_final":true,"speech_final":true,"channel":{"alternatives":[{"transcript":")"
        << long_text << R"(","confidence":0.93}]}})"
        << "\n"
        << R"({"channel":{"alternatives":[{"transcript":"what is your greatest strength","confidence":0.8}]}})"
        << "\n"
        << R"({"is_final":true,"channel":{"alternatives":[{"transcript":"third","confidence":1}]}})"
        << "\n";
    return {.args = {"--inject", file.string()}};
  }
  DeepgramReaderTest() : DeepgramClientTest(injecting()) {}
};

TEST_P(DeepgramReaderTest, EmitsEachUsableResultAndSurvivesBadFramesAndFailedEmits) {
  const auto [source, tag, event_name] = GetParam();
  const std::string prefix = std::string("[deepgram:") + tag + "] ";
  // The long final result is the first usable one, so its emit fails; only the two after it arrive
  // as events.
  shell_.fail_next_emits(1);  // the first usable result cannot be delivered
  auto sender = connect(RecognitionStandIn::kKey, source);
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(shell_.wait_for_events(2));

  auto events = shell_.events();
  ASSERT_EQ(events.size(), 2u);
  for (auto& e : events) EXPECT_EQ(e.name, event_name);
  // Payload members come out sorted by name; the interim result has both flags false.
  EXPECT_EQ(
      events[0].payload.dump(),
      R"({"confidence":0.8,"is_final":false,"speech_final":false,"text":"what is your greatest strength"})");
  // The frame's confidence 1 is dumped as 1.0, as it is held as a double.
  EXPECT_EQ(events[1].payload.dump(),
            R"({"confidence":1.0,"is_final":true,"speech_final":false,"text":"third"})");

  // The frame without confidence is logged once as a parse failure and skipped; the reader goes on
  // to the frames after it.
  EXPECT_EQ(log_.count(prefix + "Failed to parse response: missing field `confidence`"), 1u);
  EXPECT_EQ(log_.count(prefix + "Failed to emit event: no listener accepted the event"), 1u);
  std::string shown = "Tell me about yourself ";
  // 80 − 23 = 57 two-byte characters: the log shows the first 80 scalar values, 23 ASCII and 57 ö.
  for (int i = 0; i < 80 - 23; ++i) shown += "\xC3\xB6";
  // The first transcript is logged for the long result even though its emit failed.
  EXPECT_EQ(log_.count(prefix + "First transcript: \"" + shown + "\""), 1u) << log_.text();
  EXPECT_EQ(log_.count("First transcript"), 1u);
  // Metadata, a null channel, empty alternatives and an empty first transcript are not parse
  // failures; they are passed over without a log line.
  EXPECT_EQ(log_.count("Failed to parse"), 1u);  // nothing else was refused or logged
}

// Runs the reader test for both sources; the tag names each instance.
INSTANTIATE_TEST_SUITE_P(Sources, DeepgramReaderTest,
                         ::testing::Values(NamedSource{kMic, "mic", "transcript"},
                                           NamedSource{AudioSource::system, "system",
                                                       "system-transcript"}),
                         [](const auto& info) { return std::string(info.param.tag); });

// A stop ends a connection attempt where it is, without waiting for the service or for the
// connect time limit: the stand-in holds the upgrade unanswered until the test releases it.
TEST_F(DeepgramClientTest, AStopCancelsTheFirstConnectionAtOnceWhereverItIs) {
  struct Case {
    const char* name;
    bool held_upgrade;  // stopped while the stand-in holds the upgrade; else before the attempt
  };
  // Each case uses a fresh SourceLink.
  for (const Case c : {Case{"before the attempt", false}, Case{"during the handshake", true}}) {
    SCOPED_TRACE(c.name);
    // Accepts seen before this case, to show that a stop raised beforehand opens no TCP
    // connection.
    const auto accepts = standin_.records_of("tcp-accept").size();
    SourceLink link;
    // The copy is taken before link is moved into the attempt; raising it is what the attempt
    // sees.
    const OneShot stop = link.stopped;
    if (c.held_upgrade) {
      standin_.fault("silent-handshake 1");
    } else {
      // Raised before the attempt starts.
      stop.raise();
    }
    auto attempt = start_connect(kMic, std::move(link));
    if (c.held_upgrade) {
      ASSERT_TRUE(standin_.wait_for_record("fault", standin_.records_of("fault").size() + 1));
      stop.raise();
    }
    ASSERT_EQ(attempt.wait_for(60s), std::future_status::ready);  // a safety net only
    auto result = attempt.get();
    ASSERT_FALSE(result.has_value());
    // kConnectCancelled is the text a cancelled attempt reports, after the "Audio error: " prefix.
    EXPECT_EQ(result.error().display(), std::string("Audio error: ") + kConnectCancelled);
    if (c.held_upgrade) {
      EXPECT_EQ(release_held_handshakes(), 1) << "the result came only after the service answered";
    } else {
      // No new accept: the stop raised beforehand ended the attempt before it connected.
      EXPECT_EQ(standin_.records_of("tcp-accept").size(), accepts) << "it went on connecting";
    }
  }
  // Once released, the held upgrade is answered with a refusal, the first handshake record, with
  // status 503.
  EXPECT_TRUE(standin_.wait_for_record("handshake"));  // the released upgrade, refused
  EXPECT_EQ(standin_.records_of("handshake").front()["status"], 503);
  // Neither case reached Connected.
  EXPECT_EQ(log_.count("Connected"), 0u);
}

// The same when the connection is being made again after the first one died: the last sender
// dropped (the source stopped) ends the attempt while the service still holds its upgrade.
TEST_F(DeepgramClientTest, TheLastSenderGoneCancelsAReconnectionAtOnce) {
  auto sender = connect(RecognitionStandIn::kKey, kMic);
  ASSERT_TRUE(sender.has_value());
  // Holds the next upgrade, then resets the live connection, so the client's reconnection stalls
  // in its handshake.
  standin_.fault("silent-handshake 1");
  standin_.fault("reset");
  ASSERT_TRUE(standin_.wait_for_record("fault", 2));  // the reset, then the held new upgrade
  *sender = AudioSender();
  // Dropping the only sender while the new upgrade is held must end the writer; 60 s is only an
  // upper bound for the wait.
  ASSERT_TRUE(log_.wait_for("[deepgram:mic] Writer task exiting", 1, 60s)) << log_.text();
  // The held upgrade was still pending, so the writer did not wait for it.
  EXPECT_EQ(release_held_handshakes(), 1);
  // A cancelled reconnection is not counted as a failed attempt.
  EXPECT_EQ(log_.count("Reconnect attempt"), 0u);  // cancelled, not failed
  // Only "reconnecting" was emitted; "live" never came, as the reconnection never completed.
  const auto status = shell_.events_named("capture-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload["state"], "reconnecting");
}

class DeepgramDroppedConnectionTest : public DeepgramClientTest {
 protected:
  DeepgramDroppedConnectionTest() : DeepgramClientTest({.args = {"--drop-after", "3"}}) {}
};

TEST_F(DeepgramDroppedConnectionTest, AReadErrorEndsTheConnectionAndTheStreamGoesOnOverANewOne) {
  auto sender = connect(RecognitionStandIn::kKey, kMic);
  ASSERT_TRUE(sender.has_value());
  ASSERT_FALSE(sender->try_send(numbered(0, 320)));
  ASSERT_FALSE(sender->try_send(numbered(1, 320)));  // the third frame: the stand-in drops TCP
  // Waits for the second capture-status event, "live", which follows "reconnecting".
  ASSERT_TRUE(shell_.wait_for_event("capture-status", 2));
  EXPECT_EQ(log_.count("[deepgram:mic] WebSocket read error: "), 1u);
  // The read error ends the reader once; the writer keeps the stream for the new connection.
  EXPECT_EQ(log_.count("[deepgram:mic] Reader task exiting"), 1u);
  EXPECT_EQ(log_.count("Writer task exiting"), 0u);  // the stream goes on

  // Chunk 2 goes over the new connection.
  ASSERT_FALSE(sender->try_send(numbered(2, 320)));
  ASSERT_FALSE(sender->try_send(Close{}));
  ASSERT_TRUE(standin_.wait_for_record("close-stream"));
  // frames(2) is the new connection: its own initial keep-alive, chunk 2 and CloseStream; chunks 0
  // and 1 went over the first.
  auto frames = standin_.frames(2);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(is_text(frames[0], kKeepAlive));
  EXPECT_EQ(sequence_of(frames[1]), 2u);
  EXPECT_TRUE(is_text(frames[2], kCloseStream));
  auto status = shell_.events_named("capture-status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].payload["state"], "reconnecting");
  EXPECT_EQ(status[1].payload["state"], "live");
  EXPECT_EQ(status[1].payload["source"], "mic");
}

}  // namespace
}  // namespace talvora::audio
