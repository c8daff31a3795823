// The streaming client against the model server stand-in, one mode each: the text, the failure
// with its cause, the time limits, and a stop that leaves no request open upstream.
#include "models/chat_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/utf8_lossy.hpp"
#include "model_standin.hpp"

namespace talvora::server::models {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::ModelStandin;

// Expected end of every successful answer here; its characters of two and three UTF-8 bytes are
// the ones a cut between pieces could split.
const std::string kTail = "über 日本語 ✓ — done.";

// What one run collected: each piece the text callback received, in order, and the final result;
// text() joins the pieces, so comparing it checks that nothing was lost or repeated between
// pieces.
struct Outcome {
  std::vector<std::string> pieces;
  ChatResult result;
  std::string text() const {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
  }
};

class ModelsClient : public test::ModelStandinSuite {
 protected:
  // base_url gets a trailing slash here while the provider tests pass it without one, so both
  // forms are used; pool points at pool_, so these options must not outlive the fixture.
  ClientOptions options() {
    ClientOptions o;
    o.base_url = standin_->base_url() + "/";
    o.api_key = ModelStandin::key;
    o.pool = &pool_;
    return o;
  }

  // Streams `model`'s answer to "Hello?"; `keep` says after each piece whether to go on, and
  // `stop` may be triggered from elsewhere.
  Outcome run(const ClientOptions& o, const std::string& model,
              std::function<bool(const std::vector<std::string>&)> keep = {},
              std::stop_token stop = {}) {
    Outcome outcome;
    // The piece is recorded before keep is asked, so the piece that makes keep return false is
    // still counted; an empty keep means always go on, and returning false asks stream_chat to
    // stop.
    TextCallback on_text = [&outcome, keep](std::string_view piece) -> asio::awaitable<bool> {
      outcome.pieces.emplace_back(piece);
      co_return !keep || keep(outcome.pieces);
    };
    const json body = chat_body(model, json::array({{{"role", "user"}, {"content", "Hello?"}}}));
    // A fresh io_context per run: io.run() on this thread returns once the spawned coroutine has
    // finished, and done.get() then yields its result or rethrows what it threw.
    asio::io_context io;
    auto call = [&]() -> asio::awaitable<ChatResult> {
      co_return co_await stream_chat(o, body, on_text, stop);
    };
    std::future<ChatResult> done = asio::co_spawn(io, call, asio::use_future);
    io.run();
    outcome.result = done.get();
    return outcome;
  }

  asio::thread_pool pool_{2};
};

TEST_F(ModelsClient, TextArrivesInWholeCharactersWithItsUsageAndTheRequestIsWhatPeersExpect) {
  // Both models must give the same text; the reset before each one makes state() reflect only that
  // model's run.
  for (const std::string model : {"standin", "standin-trickle"}) {
    standin_->reset();
    const Outcome outcome = run(options(), model);
    ASSERT_TRUE(outcome.result.has_value()) << model << ": " << outcome.result.error().describe();
    EXPECT_EQ(outcome.text(), "Answer to: Hello?\n" + kTail) << model;
    // More than five pieces shows the answer arrived streamed rather than in one piece.
    EXPECT_GT(outcome.pieces.size(), 5u) << model;
    // A piece equal to its utf8_lossy form holds only whole characters, even when the pieces are
    // small.
    for (const std::string& piece : outcome.pieces) EXPECT_EQ(utf8_lossy(piece), piece) << model;
    EXPECT_EQ(outcome.result->finish_reason, "stop");
    EXPECT_EQ(outcome.result->usage.prompt_tokens, 42);
    EXPECT_EQ(outcome.result->usage.completion_tokens, 17);
    EXPECT_FALSE(outcome.result->stopped);
    // The last request the server received must ask for streaming, with usage included, for the
    // model that was named.
    const json request = standin_->state()["requests"].back();
    EXPECT_EQ(request["stream"], true);
    EXPECT_EQ(request["stream_options"]["include_usage"], true);
    EXPECT_EQ(request["model"], model);
  }
}

TEST_F(ModelsClient, ErrorStatusesAreFailuresWithTheStatusAndNeitherKeyNorUpstreamBody) {
  // Each case is a model or key that the server answers with an error status, that status, and a
  // phrase the user text must contain; the wrong key also starts with sk-, so the checks below
  // catch a leak of either key.
  const struct {
    std::string model;
    std::string key;
    int status;
    std::string says;
  } cases[] = {
      {"standin-429", ModelStandin::key, 429, "busy"},
      {"standin-500", ModelStandin::key, 500, "error 500"},
      {"standin", "sk-wrong-key-abcdef", 401, "credentials"},
      {"no-such-model", ModelStandin::key, 404, "error 404"},
  };
  for (const auto& c : cases) {
    ClientOptions o = options();
    o.api_key = c.key;
    const Outcome outcome = run(o, c.model);
    ASSERT_FALSE(outcome.result.has_value()) << c.model;
    const Failure& failure = outcome.result.error();
    EXPECT_EQ(failure.cause, Failure::Cause::status) << c.model;
    EXPECT_EQ(failure.status, c.status) << c.model;
    EXPECT_NE(failure.user_text().find(c.says), std::string::npos) << failure.user_text();
    // A status failure comes before any text, so the callback never ran.
    EXPECT_TRUE(outcome.pieces.empty()) << c.model;
    // Neither the user-facing text nor the describe() text may carry the upstream body's wording
    // or any key.
    for (const std::string& text : {failure.user_text(), failure.describe()}) {
      EXPECT_EQ(text.find("upstream-only"), std::string::npos) << text;
      EXPECT_EQ(text.find("Incorrect API key"), std::string::npos) << text;
      EXPECT_EQ(text.find(c.key), std::string::npos) << text;
      EXPECT_EQ(text.find("sk-"), std::string::npos) << text;
    }
  }
}

TEST_F(ModelsClient, BrokenStreamsFailAfterTheTextBeforeTheBreak) {
  // One model breaks its stream with an error event and the other with unparsable data, both after
  // two tokens; the text before the break still reaches the callback, and the connection must be
  // closed upstream.
  const struct {
    std::string model;
    Failure::Cause cause;
  } cases[] = {
      {"standin-error", Failure::Cause::stream_error},
      {"standin-malformed", Failure::Cause::malformed},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(options(), c.model);
    ASSERT_FALSE(outcome.result.has_value()) << c.model;
    EXPECT_EQ(outcome.result.error().cause, c.cause) << c.model;
    EXPECT_EQ(outcome.text(), "Answer t") << c.model;  // the two tokens before the break
    EXPECT_EQ(outcome.result.error().describe().find("upstream-only"), std::string::npos);
    EXPECT_TRUE(standin_->streams_closed()) << c.model;
  }
}

TEST_F(ModelsClient, TimeLimitsEndSilentRequestsAndCloseThemUpstream) {
  // Sixty seconds keeps the slow model silent far past the 700 ms limits below; the setting lasts
  // for the whole test, since reset runs only in SetUp.
  standin_->configure({{"slow_seconds", 60}});
  const struct {
    std::string model;
    Failure::Cause cause;
    std::string text;
  } cases[] = {
      {"standin-slow", Failure::Cause::first_byte_timeout, ""},
      {"standin-stall", Failure::Cause::idle_timeout, "Answer t"},
  };
  for (const auto& c : cases) {
    ClientOptions o = options();
    // Both limits are set in each case: the slow model sends nothing, so the first-byte limit ends
    // it with no text; the stalling model sends two tokens and then nothing, so the idle limit
    // ends it after "Answer t".
    o.first_byte = std::chrono::milliseconds(700);
    o.idle = std::chrono::milliseconds(700);
    const Outcome outcome = run(o, c.model);
    ASSERT_FALSE(outcome.result.has_value()) << c.model;
    EXPECT_EQ(outcome.result.error().cause, c.cause) << c.model;
    EXPECT_EQ(outcome.text(), c.text) << c.model;
    EXPECT_NE(outcome.result.error().user_text().find("too long"), std::string::npos);
    EXPECT_TRUE(standin_->streams_closed()) << c.model;
  }
  ClientOptions o = options();
  // Only the overall deadline is shortened here, so it is the deadline, not either default limit,
  // that must end the stall.
  o.deadline = std::chrono::milliseconds(700);
  const Outcome outcome = run(o, "standin-stall");
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().cause, Failure::Cause::deadline);
}

TEST_F(ModelsClient, AStopEndsTheUpstreamRequestAtOnce) {
  // From the callback (the page's write failed) and from the stop token (another thread).
  const Outcome refused =
      run(options(), "standin-stall", [](const auto& pieces) { return pieces.size() < 2; });
  // keep returned true after the first piece (1 < 2) and false after the second (2 < 2); a stop
  // counts as a result with stopped set, not as a failure.
  ASSERT_TRUE(refused.result.has_value());
  EXPECT_TRUE(refused.result->stopped);
  EXPECT_TRUE(standin_->streams_closed());

  std::stop_source stop;
  std::thread stopper;
  const Outcome stopped = run(
      options(), "standin-stall",
      [&](const auto& pieces) {
        // Once two pieces are in, a separate thread requests the stop; the stall keeps a third
        // piece from arriving first, hence exactly "Answer t".
        if (pieces.size() == 2) stopper = std::thread([&stop] { stop.request_stop(); });
        return true;
      },
      stop.get_token());
  // Joined only after run() has returned, when the stopping thread has done its work.
  stopper.join();
  ASSERT_TRUE(stopped.result.has_value());
  EXPECT_TRUE(stopped.result->stopped);
  EXPECT_EQ(stopped.text(), "Answer t");
  EXPECT_TRUE(standin_->streams_closed());
}

TEST_F(ModelsClient, AServerThatIsNotThereIsAConnectionFailure) {
  ClientOptions o = options();
  o.base_url = "http://127.0.0.1:9/v1";  // discard: nothing listens
  const Outcome outcome = run(o, "standin");
  ASSERT_FALSE(outcome.result.has_value());
  // The error is only a failed connection, with no status.
  EXPECT_EQ(outcome.result.error().cause, Failure::Cause::connection);
  EXPECT_NE(outcome.result.error().user_text().find("could not be reached"), std::string::npos);
}

}  // namespace
}  // namespace talvora::server::models
