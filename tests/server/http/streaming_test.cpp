// Streamed answers: each piece reaches the client as the handler writes it, and a client that
// goes away makes the handler's writes fail so that it can stop.
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/offload.hpp"
#include "support/eventually.hpp"
#include "test_client.hpp"
#include "test_server.hpp"

namespace talvora::test {
namespace {

// The handler writes "first ", waits at the gate, then writes "second" (again and again while
// `repeat` holds and the writes succeed).
struct Probe {
  Gate gate;
  bool repeat = false;
  std::atomic<bool> first_written{false};
  std::atomic<int> writes_after_gate{0};
  std::atomic<bool> last_write_ok{true};
  std::atomic<bool> finished{false};
};

server::http::Router stream_routes(Probe& probe) {
  server::http::Router router;
  router.get("/stream", [&probe](const Request&) -> Answer {
    auto body = [&probe](StreamWriter& out) -> asio::awaitable<void> {
      probe.first_written = co_await out.write("first ");
      co_await server::http::offload([&probe] { probe.gate.wait(); });
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < 500; ++i) {
        bool ok = co_await out.write("second");
        ++probe.writes_after_gate;
        probe.last_write_ok = ok;
        if (!ok || !probe.repeat) break;
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
      }
      probe.finished = true;
    };
    co_return server::http::streamed_response(std::move(body));
  });
  return router;
}

TEST(HttpStreaming, PiecesArriveInOrderAsTheyAreWritten) {
  Probe probe;
  RunningServer running(stream_routes(probe));
  TestClient client(running.start());

  Reply head = client.start_stream("/stream");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8");
  // The handler waits at the gate, so "second" cannot have been written yet.
  EXPECT_EQ(client.next_chunk(), "first ");
  EXPECT_EQ(probe.writes_after_gate, 0);
  probe.gate.open();
  EXPECT_EQ(client.next_chunk(), "second");
  EXPECT_EQ(client.next_chunk(), std::nullopt);
  EXPECT_TRUE(probe.last_write_ok);
  // The connection stays usable after the stream's end.
  EXPECT_EQ(client.request("GET", "/healthz").status, 200);
}

TEST(HttpStreaming, AClientThatLeavesMakesTheNextWriteFail) {
  Probe probe;
  probe.repeat = true;
  RunningServer running(stream_routes(probe));
  TestClient client(running.start());

  client.start_stream("/stream");
  EXPECT_EQ(client.next_chunk(), "first ");
  client.close();
  probe.gate.open();
  ASSERT_TRUE(eventually([&] { return probe.finished.load(); }));
  EXPECT_FALSE(probe.last_write_ok);
  // On loopback the client's close has reached the server's socket when close() returns; the
  // writer looks at the socket before writing, so the very first write fails (a plain write would
  // still land in the socket's buffer, and only a later one would fail).
  EXPECT_EQ(probe.writes_after_gate, 1);
}

}  // namespace
}  // namespace talvora::test
