// Streamed answers: pieces go out as the provider makes them, whole characters each; a client that
// leaves stops the provider.
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "answers/offline.hpp"
#include "base/utf8_lossy.hpp"
#include "fixture.hpp"
#include "support/eventually.hpp"

namespace talvora::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using server::answers::AnswerRequest;
using server::answers::DetectRequest;
using server::answers::Ended;
using server::answers::OfflineOptions;
using server::answers::OfflineProvider;
using server::answers::ScreenRequest;
using server::answers::Sink;
using server::answers::Usage;
using server::answers::Verdict;

// A 50 ms first piece and 1 ms between pieces make the server send separate chunks instead of one
// write.
TEST(AnswersStreaming, AnAnswerComesInWholeCharacterPiecesThatMakeItsText) {
  OfflineProvider provider(OfflineOptions{.first_piece_delay = std::chrono::milliseconds(50),
                                          .piece_delay = std::chrono::milliseconds(1)});
  AnswersServer server(provider);
  const json body = {{"transcription", "Wie würdest du das “skalieren”? 日本語で"},
                     {"conversation_history", json::array()},
                     {"resume_summary", "Führte ein Team — 12 Leute → 3 Länder"}};
  // Carries only the fields the body fills, so answer_text(request) is the text the route should
  // stream for this body.
  AnswerRequest request;
  request.transcription = body["transcription"];
  request.resume_summary = body["resume_summary"];

  StreamedPost post(server.port(), "/api/generate-response", body.dump());
  EXPECT_EQ(post.status(), 200);
  EXPECT_EQ(post.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(post.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(post.header("Cache-Control"), "no-cache");
  // Reads the remaining chunks to the end of the reply.
  const std::vector<std::string> chunks = post.rest();
  // More than ten chunks shows the answer went out piece by piece.
  EXPECT_GT(chunks.size(), 10u);
  EXPECT_EQ(joined(chunks), OfflineProvider::answer_text(request));
  EXPECT_EQ(joined(chunks).substr(0, OfflineProvider::answer_notice.size() + 1),
            std::string(OfflineProvider::answer_notice) + "\n");
  // A chunk that utf8_lossy leaves unchanged holds no cut character, so no ü, “ or 日 is split
  // between two chunks.
  for (const std::string& chunk : chunks) EXPECT_EQ(utf8_lossy(chunk), chunk);
}

TEST(AnswersStreaming, AScreenAnalysisOfAnUnreadableShotSaysSoAndQuotesTheContextItHas) {
  auto provider = instant_offline();
  AnswersServer server(provider);
  const json body = {{"screenshot", "/9j/2Q=="},  // FF D8 FF D9: the smallest whole JPEG
                     {"previousContext", "  Two-sum in Python\nThe screen reads: …"},
                     {"jobDescription", "Go\nDistributed systems at scale\nSQL"},
                     {"instructions", "Be brief"}};
  StreamedPost post(server.port(), "/api/analyze-screen", body.dump());
  EXPECT_EQ(post.status(), 200);
  const std::string text = joined(post.rest());
  EXPECT_TRUE(text.starts_with(std::string(OfflineProvider::screen_notice) + "\n")) << text;
  EXPECT_NE(text.find("Continuing from the previous analysis (Two-sum in Python)"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("No text could be read on the screen: the screenshot is not a readable JPEG."),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("Relevant to the role: “Distributed systems at scale”."), std::string::npos)
      << text;
  // The expected text is built from the same previous context and job description plus the
  // bad_request error the route gives this screenshot, so the whole text, notice and messages
  // included, is pinned.
  ScreenRequest request;
  request.previous_context = body["previousContext"];
  request.job_description = body["jobDescription"];
  EXPECT_EQ(text,
            OfflineProvider::screen_text(request, server::fail(server::Error::bad_request(
                                                      "The screenshot is not a readable JPEG"))));
}

// Streams "piece " until a write fails or its stop token is triggered, and says which it saw.
class EndlessProvider final : public server::answers::Provider {
 public:
  // Written by the server's thread and read by the test's, hence the atomics.
  std::atomic<int> written{0};
  std::atomic<bool> write_failed{false};
  std::atomic<bool> stop_seen{false};
  std::atomic<bool> ended{false};

  asio::awaitable<server::Result<Verdict>> detect(DetectRequest) override { co_return Verdict{}; }
  asio::awaitable<server::Result<Ended>> answer(AnswerRequest, Sink& sink, Usage&,
                                                std::stop_token stop) override {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // The cap ends the loop if neither a failed write nor a stop ever comes, so a broken
    // disconnect cannot hang the test forever.
    for (int i = 0; i < 60'000; ++i) {  // 10 minutes at most
      // A failed write is the only exit besides the cap; the test expects it once the client has
      // gone.
      if (!co_await sink.write("piece “é” ")) {
        write_failed = true;
        break;
      }
      ++written;
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    // Read after the loop so the test can tell that the stop token was also triggered when the
    // write failed.
    stop_seen = stop.stop_requested();
    ended = true;
    // Reports stopped however the loop ended.
    co_return Ended::stopped;
  }
  asio::awaitable<server::Result<Ended>> analyze_screen(ScreenRequest, Sink&, Usage&,
                                                        std::stop_token) override {
    co_return Ended::complete;
  }
};

TEST(AnswersStreaming, AClientThatLeavesMidAnswerStopsTheProvider) {
  EndlessProvider provider;
  AnswersServer server(provider);
  {
    StreamedPost post(server.port(), "/api/generate-response",
                      R"({"transcription":"Why?","conversation_history":[]})");
    EXPECT_EQ(post.status(), 200);
    // Each piece arrives as one chunk of its own.
    EXPECT_EQ(post.next_chunk(), "piece “é” ");
    EXPECT_EQ(post.next_chunk(), "piece “é” ");
    post.close();
  }
  // The server may need several more writes to notice the closed connection; eventually polls
  // until the provider has returned or 90 seconds pass.
  EXPECT_TRUE(eventually([&] { return provider.ended.load(); }, std::chrono::seconds(90)));
  EXPECT_TRUE(provider.write_failed);
  EXPECT_TRUE(provider.stop_seen);
  // Fewer writes than the cap proves the disconnect, not the cap, ended the loop.
  EXPECT_LT(provider.written, 60'000);
}

// Records the pieces; refuses every write from the `fail_at`-th on.
class RecordingSink final : public Sink {
 public:
  // Writes count from 1 and the refused one is counted too: RecordingSink(3) keeps writes 1 and 2
  // and refuses the third, leaving writes at 3.
  explicit RecordingSink(int fail_at) : fail_at_(fail_at) {}
  asio::awaitable<bool> write(std::string_view piece) override {
    ++writes;
    if (writes >= fail_at_) co_return false;
    text += piece;
    co_return true;
  }
  int writes = 0;
  std::string text;

 private:
  int fail_at_;
};

// Runs the provider's coroutine on a private io_context; io.run returns once the detached task has
// finished, so `ended` is set unless the task threw. A missing result or error is recorded as a
// failure and reported as complete.
Ended run_answer(OfflineProvider& provider, RecordingSink& sink, std::stop_token stop) {
  asio::io_context io;
  std::optional<server::Result<Ended>> ended;
  auto task = [&]() -> asio::awaitable<void> {
    AnswerRequest request;
    Usage usage;
    request.transcription = "Why?";
    ended = co_await provider.answer(std::move(request), sink, usage, stop);
  };
  asio::co_spawn(io, task(), asio::detached);
  io.run();
  EXPECT_TRUE(ended.has_value() && ended->has_value());
  return ended && *ended ? **ended : Ended::complete;
}

TEST(AnswersOffline, StopsAtTheFirstFailedWriteOrOnceStopped) {
  auto provider = instant_offline();
  // A fail_at the answer never reaches, so every piece is kept.
  RecordingSink complete(1'000'000);
  EXPECT_EQ(run_answer(provider, complete, {}), Ended::complete);
  AnswerRequest request;
  request.transcription = "Why?";
  EXPECT_EQ(complete.text, OfflineProvider::answer_text(request));

  // Refusing the third write must stop the provider right there: writes stays at 3, with no
  // attempt after the refused one.
  RecordingSink failing(3);
  EXPECT_EQ(run_answer(provider, failing, {}), Ended::stopped);
  EXPECT_EQ(failing.writes, 3);

  // A stop requested before the answer starts means not a single write.
  std::stop_source stop;
  stop.request_stop();
  RecordingSink unused(1'000'000);
  EXPECT_EQ(run_answer(provider, unused, stop.get_token()), Ended::stopped);
  EXPECT_EQ(unused.writes, 0);
}

}  // namespace
}  // namespace talvora::test
