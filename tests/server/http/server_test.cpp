// The HTTP core through a real client on loopback: routing, errors, limits, time limits, CORS,
// health checks, metrics, the blocking pool and a graceful stop.
#include <atomic>
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/offload.hpp"
#include "support/eventually.hpp"
#include "test_client.hpp"
#include "test_server.hpp"

namespace talvora::test {
namespace {

using server::Error;

// Echoes back what the server handed the handler: the body size, the first "q" query value (or
// "-"), the header asked for as "x-thing" (or "-"), and whether the peer text begins with the
// loopback address. The cases below match substrings of this JSON.
Answer echo(const Request& request) {
  co_return server::http::json_response(
      {{"size", request.body.size()},
       {"q", request.param("q").value_or("-")},
       {"thing", request.header("x-thing").value_or("-")},
       {"loopback_peer", request.peer.starts_with("127.0.0.1:")}});
}

// Builds the router most tests share. Each route drives one server path: plain text, one handler
// on GET and POST (which yields "Allow: GET, POST"), a larger per-route body limit, an Error
// turned into a status, a throw in the handler, a throw in offloaded work, and a redirect.
server::http::Router routes() {
  server::http::Router router;
  router.get("/hello",
             [](const Request&) -> Answer { co_return server::http::text_response("hello"); });
  router.get("/echo", echo);
  router.post("/echo", echo);
  // 20 << 20 is 20 MiB, so /upload takes the 5 MiB body in BodyLimitIsPerRoute, while /echo keeps
  // the 64 KiB limit those cases show.
  router.post("/upload", echo, {.body_limit = 20 << 20});
  // Error::conflict becomes status 409, with its message carried in the JSON error body.
  router.get("/busy",
             [](const Request&) -> Answer { co_return server::fail(Error::conflict("busy")); });
  // The unreachable co_return makes this lambda a coroutine, so the throw happens inside the
  // awaited handler. The server answers 500 with the generic body, not the exception's text.
  router.get("/throws", [](const Request&) -> Answer {
    throw std::runtime_error("boom");
    co_return server::http::text_response("never");
  });
  router.get("/offload-throws", [](const Request&) -> Answer {
    // The throwing job runs on the blocking pool. Its exception comes back as a failed result, and
    // fail() forwards it, giving the same 500 and body as a direct throw.
    auto result = co_await server::http::offload([]() -> int { throw std::runtime_error("boom"); });
    if (!result) co_return server::fail(result.error());
    co_return server::http::text_response("never");
  });
  router.get("/away",
             [](const Request&) -> Answer { co_return server::http::redirect_response("/hello"); });
  return router;
}

// Exact bodies of the router's own errors. Every error body has the shape
// {"error":{"message":...}}.
const std::string not_allowed = R"({"error":{"message":"Method not allowed"}})";
const std::string not_found = R"({"error":{"message":"Not found"}})";
const std::string internal = R"({"error":{"message":"internal error"}})";

// The client is reused for every case, so each answer, including the 405, the 404s and the 500
// after a throw, must leave the connection kept alive for the next request.
TEST(HttpServer, RoutesAndErrorsOnOneKeptAliveConnection) {
  RunningServer running(routes());
  TestClient client(running.start());
  struct Case {
    std::string method, target;
    HeaderList headers;
    int status;
    std::string body;  // the whole body, or with a leading '~' a part of it
  };
  // Notes on the cases: "/hello/" is 404 because a trailing slash does not match, and POST /hello
  // is 405 because only GET is registered. In the query, percent-decoding plus '+' as space turn
  // the first q into "a b c=", so the first of the repeated values wins and a bare "flag" is
  // tolerated. "X-THING" in upper case still reaches the handler's "x-thing" lookup. /healthz
  // answers without being in the router.
  const Case cases[] = {
      {"GET", "/hello", {}, 200, "hello"},
      {"POST", "/hello", {}, 405, not_allowed},
      {"GET", "/nowhere", {}, 404, not_found},
      {"GET", "/hello/", {}, 404, not_found},
      {"GET", "/echo?q=a%20b+c%3D&q=second&flag", {}, 200, "~\"q\":\"a b c=\""},
      {"POST", "/echo", {{"X-THING", "yes"}}, 200, "~\"thing\":\"yes\""},
      {"GET", "/echo", {}, 200, "~\"loopback_peer\":true"},
      {"GET", "/busy", {}, 409, R"({"error":{"message":"busy"}})"},
      {"GET", "/throws", {}, 500, internal},
      {"GET", "/offload-throws", {}, 500, internal},
      {"GET", "/healthz", {}, 200, R"({"status":"ok"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // POSTs carry a one-byte body so they have content to send; GETs send none.
    Reply reply = client.request(c.method, c.target, c.headers, c.method == "POST" ? "x" : "");
    EXPECT_EQ(reply.status, c.status);
    if (c.body.starts_with('~')) {
      EXPECT_NE(reply.body.find(c.body.substr(1)), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
    // Error answers are JSON, including the 404 and 405 the router makes itself.
    if (c.status >= 400) EXPECT_EQ(reply.header("Content-Type"), "application/json");
  }
  // PUT has no route; the 405 lists both registered methods for the path, in this order.
  EXPECT_EQ(client.request("PUT", "/echo").header("Allow"), "GET, POST");
  Reply redirect = client.request("GET", "/away");
  // redirect_response answers 303 with the target in Location.
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.header("location"), "/hello");
}

// One server per case, because the health check is registered before start and captures that
// case's outcome. A failing check gives 503, its message prefixed with the check's name, and
// "status":"unavailable".
TEST(HttpServer, HealthChecksDecideHealthz) {
  struct Case {
    Result<void> outcome;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{}, 200, R"({"status":"ok"})"},
      {server::fail(Error::unavailable("no answer")), 503,
       R"({"error":{"message":"database: no answer"},"status":"unavailable"})"},
  };
  for (const Case& c : cases) {
    RunningServer running{server::http::Router()};
    // The lambda holds a reference into `cases`, which outlives every server built in this loop.
    running.server->add_health_check({"database", [&c] { return c.outcome; }});
    TestClient client(running.start());
    Reply reply = client.request("GET", "/healthz");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

// A fresh client per case, because a 413 closes the connection. The /echo cases sit on either side
// of the limit: 65,536 bytes pass and 65,537 are refused.
TEST(HttpServer, BodyLimitIsPerRoute) {
  RunningServer running(routes());
  std::uint16_t port = running.start();
  struct Case {
    std::string target;
    std::size_t size;
    int status;
  };
  const Case cases[] = {
      {"/echo", 64 * 1024, 200},
      {"/echo", 64 * 1024 + 1, 413},
      {"/upload", 5 << 20, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.size));
    TestClient client(port);
    Reply reply = client.request("POST", c.target, {}, std::string(c.size, 'b'));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      // The size echoed back shows the whole body reached the handler.
      EXPECT_NE(reply.body.find("\"size\":" + std::to_string(c.size)), std::string::npos);
    } else {
      EXPECT_EQ(reply.body, R"({"error":{"message":"Request body too large"}})");
    }
  }
}

// The server answers 413 from the header alone and closes: were it reading the announced 10 MiB,
// there would be no answer until the body's time limit and then only a closed connection.
TEST(HttpServer, OversizeBodyIsRefusedWithoutReadingIt) {
  RunningServer running(routes());
  std::uint16_t port = running.start();
  // Two ways to announce too much. HTTP chunk sizes are hexadecimal, so "100000" announces a 1 MiB
  // chunk. The 0x10100 bytes sent are 65,792, which is 256 past the 64 KiB limit.
  const std::string announced[] = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n",
      // chunked: the size is known only while reading; this chunk passes the limit (and the
      // client sends a little more than the limit, then waits for the answer)
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
          std::string(0x10100, 'b'),
  };
  for (const std::string& head : announced) {
    TestClient client(port);
    // send_raw then read_reply, since request() would send a complete, well-formed body.
    client.send_raw(head);
    Reply reply = client.read_reply();
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.header("Connection"), "close");
    // Besides saying "close", the server must really close; closed_by_server drops any bytes still
    // arriving.
    EXPECT_TRUE(client.closed_by_server());
  }
}

// With test_options the header and idle limits are 500 ms, well within closed_by_server's 30 s
// wait.
TEST(HttpServer, StalledOrOversizeHeadersAndIdleConnectionsAreClosed) {
  RunningServer running(routes());
  std::uint16_t port = running.start();
  {
    SCOPED_TRACE("a connection that sends nothing");
    TestClient client(port);
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    SCOPED_TRACE("a header that never ends");
    TestClient client(port);
    // The header lacks its closing blank line, so only the header time limit can end this
    // connection.
    client.send_raw("GET /hello HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    SCOPED_TRACE("an idle kept-alive connection");
    TestClient client(port);
    // After one answer the kept-alive connection sits idle until the idle limit closes it.
    EXPECT_EQ(client.request("GET", "/hello").status, 200);
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    SCOPED_TRACE("a header over 16 KiB");
    TestClient client(port);
    // 17 KiB of one header value passes the 16 KiB header limit, so the answer is 431 before the
    // server closes.
    client.send_raw("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'h') +
                    "\r\n\r\n");
    EXPECT_EQ(client.read_reply().status, 431);
    EXPECT_TRUE(client.closed_by_server());
  }
}

// The allowed origins come from test_options. A preflight needs an Origin plus
// Access-Control-Request-Method. An allowed origin gets 204 even for an unknown path, and any
// other origin gets 403. Plain requests keep their normal status, including 404 and 409, and
// Access-Control-Allow-Origin is echoed only for listed origins.
TEST(HttpServer, CorsForAllowedOriginsOnly) {
  RunningServer running(routes());
  TestClient client(running.start());
  struct Case {
    std::string method, target, origin;
    bool preflight;
    int status;
    bool allowed;  // Access-Control-Allow-Origin is the origin itself, with Vary: Origin
  };
  const Case cases[] = {
      {"OPTIONS", "/echo", "app://main", true, 204, true},
      {"OPTIONS", "/echo", "http://localhost:5173", true, 204, true},
      {"OPTIONS", "/echo", "https://evil.example", true, 403, false},
      {"OPTIONS", "/nowhere", "app://main", true, 204, true},
      {"GET", "/hello", "app://main", false, 200, true},
      {"GET", "/hello", "https://evil.example", false, 200, false},
      {"GET", "/hello", "", false, 200, false},
      {"GET", "/nowhere", "app://main", false, 404, true},
      {"GET", "/busy", "app://main", false, 409, true},
      {"OPTIONS", "/hello", "app://main", false, 405, true},  // no requested method: no preflight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " from '" + c.origin + "'");
    HeaderList headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (c.preflight) {
      headers.emplace_back("Access-Control-Request-Method", "POST");
      headers.emplace_back("Access-Control-Request-Headers", "content-type");
    }
    Reply reply = client.request(c.method, c.target, headers);
    EXPECT_EQ(reply.status, c.status);
    // Reply::header gives "" for a missing header, so "" here means the header is absent.
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
    EXPECT_EQ(reply.header("Vary"), c.allowed ? "Origin" : "");
    // Only a granted preflight carries the method, header and max-age grants.
    bool granted = c.preflight && c.status == 204;
    EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), granted ? "GET, POST, OPTIONS" : "");
    EXPECT_EQ(reply.header("Access-Control-Allow-Headers"),
              granted ? "Content-Type, Authorization, x-session-token, apikey" : "");
    EXPECT_EQ(reply.header("Access-Control-Max-Age"), granted ? "600" : "");
  }
}

// Parses the text exposition format strictly enough to catch a malformed line, and returns the
// samples by "name{labels}".
std::map<std::string, double> parse_metrics(const std::string& text) {
  static const std::regex help(R"(# HELP [a-zA-Z_:][a-zA-Z0-9_:]* .+)");
  static const std::regex type(R"(# TYPE [a-zA-Z_:][a-zA-Z0-9_:]* (counter|gauge|histogram))");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})?) ([-+0-9.eE]+|\+Inf))");
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    // Any line other than HELP, TYPE or a sample fails the test, including a blank line inside the
    // text.
    if (std::regex_match(line, help) || std::regex_match(line, type)) continue;
    EXPECT_TRUE(std::regex_match(line, match, sample)) << "not a sample line: " << line;
    // A failed match leaves `match` empty, so nothing is stored. Keys are the text exactly as
    // printed, so lookups must use the server's label order and quoting.
    if (!match.empty()) samples[match[1]] = std::stod(match[5]);
  }
  return samples;
}

TEST(HttpServer, MetricsCountRequestsByRouteAndStatus) {
  RunningServer running(routes());
  TestClient client(running.start());
  for (const char* target : {"/hello", "/hello", "/random-1", "/random-2"}) {
    client.request("GET", target);
  }
  client.request("POST", "/hello");

  // The /hello count reaches 3: two GETs plus the POST answered 405. The histogram is labelled by
  // route only.
  const std::string hello_count = R"(talvora_http_request_duration_seconds_count{route="/hello"})";
  std::map<std::string, double> samples;
  std::string text;
  // The last answer's figures are recorded once it has been sent: poll.
  ASSERT_TRUE(eventually([&] {
    Reply reply = client.request("GET", "/metrics");
    text = reply.body;
    samples = parse_metrics(text);
    return samples[hello_count] == 3;
  })) << text;
  EXPECT_NE(text.find("# TYPE talvora_http_requests_total counter"), std::string::npos);
  EXPECT_NE(text.find("# TYPE talvora_http_request_duration_seconds histogram"), std::string::npos);
  EXPECT_EQ((samples[R"(talvora_http_requests_total{route="/hello",status="200"})"]), 2);
  EXPECT_EQ((samples[R"(talvora_http_requests_total{route="/hello",status="405"})"]), 1);
  // Both unknown paths share the one "unmatched" 404 series.
  EXPECT_EQ((samples[R"(talvora_http_requests_total{route="unmatched",status="404"})"]), 2);
  EXPECT_EQ(text.find("random"), std::string::npos);

  double previous = 0;
  // Buckets are cumulative, so counts never fall from one bound to the next, and +Inf equals the
  // total of 3. Each label is built with default ostream formatting of the bound, so it must print
  // the same way as the server's.
  for (double bound : server::http::Metrics::buckets) {
    std::ostringstream name;
    name << R"(talvora_http_request_duration_seconds_bucket{route="/hello",le=")" << bound << "\"}";
    ASSERT_TRUE(samples.contains(name.str())) << name.str() << "\n" << text;
    EXPECT_GE(samples[name.str()], previous);
    previous = samples[name.str()];
  }
  EXPECT_EQ((samples[R"(talvora_http_request_duration_seconds_bucket{route="/hello",le="+Inf"})"]),
            3);
  EXPECT_TRUE(samples.contains(R"(talvora_http_request_duration_seconds_sum{route="/hello"})"));
}

// One I/O thread: if the slow job ran on it, /healthz could not be answered until the job ended.
TEST(HttpServer, OffloadedWorkDoesNotHoldTheIoThread) {
  Gate gate;
  std::atomic<bool> job_started{false};
  std::atomic<bool> job_ended{false};
  server::http::Router router;
  // The job blocks a blocking-pool thread on the gate while the single I/O thread stays free.
  router.get("/slow", [&](const Request&) -> Answer {
    auto result = co_await server::http::offload([&] {
      job_started = true;
      bool opened = gate.wait();
      job_ended = true;
      // It returns -1 if the gate's 30 s wait runs out, so a missed open shows as a wrong body
      // instead of a hang.
      return opened ? 42 : -1;
    });
    if (!result) co_return server::fail(result.error());
    co_return server::http::text_response(std::to_string(*result));
  });
  RunningServer running(std::move(router));
  std::uint16_t port = running.start();

  // request() blocks until the answer, so the slow request runs on its own thread.
  auto slow =
      std::async(std::launch::async, [port] { return TestClient(port).request("GET", "/slow"); });
  // Waiting for job_started ensures the job really holds a pool thread before /healthz is asked.
  ASSERT_TRUE(eventually([&] { return job_started.load(); }));
  Reply health = TestClient(port).request("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  // The job still being blocked proves /healthz was answered while it ran.
  EXPECT_FALSE(job_ended);
  gate.open();
  Reply answer = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "42");
}

// stop() lets a request in flight finish (its answer says the connection closes) and closes an
// idle connection at once.
TEST(HttpServer, StopLetsRequestsInFlightFinish) {
  Gate gate;
  std::atomic<bool> job_started{false};
  server::http::Router router;
  router.get("/slow", [&](const Request&) -> Answer {
    co_await server::http::offload([&] {
      job_started = true;
      gate.wait();
    });
    co_return server::http::text_response("finished");
  });
  server::http::ServerOptions options = test_options();
  // The idle limit is raised to 60 s, so a close of the idle client can only come from stop().
  options.idle_timeout = std::chrono::seconds(60);
  RunningServer running(std::move(router), options);
  std::uint16_t port = running.start();

  TestClient idle(port);
  EXPECT_EQ(idle.request("GET", "/healthz").status, 200);
  auto slow =
      std::async(std::launch::async, [port] { return TestClient(port).request("GET", "/slow"); });
  ASSERT_TRUE(eventually([&] { return job_started.load(); }));
  // stop() waits for the in-flight request, which cannot end until the gate opens below, so it
  // runs on its own thread.
  auto stopped = std::async(std::launch::async, [&] { running.server->stop(); });
  // The idle connection is closed while the slow job is still blocked, so stop() does not wait for
  // it.
  EXPECT_TRUE(idle.closed_by_server());
  gate.open();
  Reply answer = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "finished");
  EXPECT_EQ(answer.header("Connection"), "close");
  // get() rethrows anything stop() threw and returns only once stop() has finished, after the slow
  // request.
  stopped.get();
}

}  // namespace
}  // namespace talvora::test
