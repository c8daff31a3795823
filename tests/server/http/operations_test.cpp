// What an operator sets: the client's address behind trusted proxies, a token for /metrics, and
// blocking work the server repeats while it runs.
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/forwarded.hpp"
#include "support/eventually.hpp"
#include "test_client.hpp"
#include "test_server.hpp"

namespace talvora::test {
namespace {

using server::http::TrustedProxies;

// Returns an empty set, which trusts no one, when parsing fails, and records the failure.
TrustedProxies trusting(const std::vector<std::string>& addresses) {
  auto parsed = TrustedProxies::parse(addresses);
  EXPECT_TRUE(parsed) << parsed.error().message;
  return parsed ? *parsed : TrustedProxies{};
}

TEST(TrustedProxies, TheClientIsTheRightmostAddressNoProxyOfOursWrote) {
  const TrustedProxies proxies = trusting({"10.0.0.1", "10.0.0.2", "2001:db8::a"});
  struct Case {
    const char* name;
    std::string peer;
    std::optional<std::string> forwarded_for;
    std::string client;
  } cases[] = {
      {"an untrusted peer's header is ignored", "203.0.113.9:5000", "198.51.100.7",
       "203.0.113.9:5000"},
      {"a trusted peer without the header", "10.0.0.1:5000", std::nullopt, "10.0.0.1:5000"},
      {"one hop", "10.0.0.1:5000", "198.51.100.7", "198.51.100.7:0"},
      {"a forged left part stays unread", "10.0.0.1:5000", "1.1.1.1, 198.51.100.7",
       "198.51.100.7:0"},
      {"through two proxies of ours", "10.0.0.1:5000", "1.1.1.1, 198.51.100.7, 10.0.0.2",
       "198.51.100.7:0"},
      {"malformed entries are skipped", "10.0.0.1:5000", "198.51.100.7, unknown, 300.1.1.1,, ",
       "198.51.100.7:0"},
      {"nothing well-formed: the peer", "10.0.0.1:5000", "unknown, _hidden", "10.0.0.1:5000"},
      {"every hop ours: the leftmost", "10.0.0.1:5000", "10.0.0.2, 10.0.0.1", "10.0.0.2:0"},
      {"entries with ports", "10.0.0.1:5000", "198.51.100.7:4711", "198.51.100.7:0"},
      {"an IPv6 client", "10.0.0.1:5000", "2001:db8::7", "[2001:db8::7]:0"},
      {"an IPv6 client in brackets with a port", "10.0.0.1:5000", "[2001:DB8:0::7]:443",
       "[2001:db8::7]:0"},
      {"an IPv6 proxy", "[2001:db8::a]:5000", "198.51.100.7", "198.51.100.7:0"},
      {"an IPv4-mapped peer is its IPv4 address", "[::ffff:10.0.0.1]:5000", "198.51.100.7",
       "198.51.100.7:0"},
      {"an IPv4-mapped client", "10.0.0.1:5000", "::ffff:198.51.100.7", "198.51.100.7:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> header;
    if (c.forwarded_for) header = *c.forwarded_for;
    // An absent header and a present one are kept apart, as the trusted-peer case without a header
    // needs.
    EXPECT_EQ(proxies.client(c.peer, header), c.client);
  }
  // A default set trusts nobody, so the header is ignored and the peer stands.
  EXPECT_EQ(TrustedProxies{}.client("10.0.0.1:5000", "198.51.100.7"), "10.0.0.1:5000");

  // One malformed address fails the whole list, and the error names it.
  auto typo = TrustedProxies::parse({"10.0.0.1", "10.0.0.300"});
  ASSERT_FALSE(typo);
  EXPECT_NE(typo.error().message.find("10.0.0.300"), std::string::npos);
}

// Replies with the request's peer as the server resolved it.
Answer peer_of(const Request& request) { co_return server::http::text_response(request.peer); }

// Through the server: the peer of a request from a trusted loopback proxy, X-Forwarded-For sent
// as two header lines; the same headers from an untrusted peer change nothing.
TEST(TrustedProxies, SetTheRequestsPeerInTheServer) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    server::http::Router router;
    router.get("/peer", peer_of);
    auto options = test_options();
    options.trusted_proxies = {trusted ? "127.0.0.1" : "10.9.9.9"};
    RunningServer running(std::move(router), options);
    TestClient client(running.start());
    client.send_raw(
        "GET /peer HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 1.1.1.1, 198.51.100.7\r\n"
        "X-Forwarded-For: 127.0.0.1\r\n\r\n");
    Reply reply = client.read_reply();
    EXPECT_EQ(reply.status, 200);
    if (trusted)
      EXPECT_EQ(reply.body, "198.51.100.7:0");
    else
      EXPECT_TRUE(reply.body.starts_with("127.0.0.1:")) << reply.body;
  }

  auto options = test_options();
  // A host name is not an address, so start() fails and the error names the option.
  options.trusted_proxies = {"proxy.internal"};
  server::http::Server refused(options, server::http::Router{});
  auto started = refused.start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("trusted_proxies"), std::string::npos);
}

TEST(Metrics, ATokenClosesThemToEveryoneWithoutIt) {
  const std::string token = "m3trics-t0ken";
  struct Case {
    const char* name;
    std::string configured;
    std::optional<std::string> authorization;
    int status;
  } cases[] = {
      {"no token configured: open", "", std::nullopt, 200},
      {"no token configured: any header", "", "Bearer whatever", 200},
      {"the token", token, "Bearer " + token, 200},
      {"the scheme in another case", token, "bearer " + token, 200},
      {"no header", token, std::nullopt, 401},
      {"a wrong token", token, "Bearer m3trics-t0keN", 401},
      {"a prefix of the token", token, "Bearer m3trics", 401},
      {"the token and more", token, "Bearer " + token + "x", 401},
      {"another scheme", token, "Basic " + token, 401},
      {"the bare token", token, token, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = test_options();
    // An empty token leaves /metrics open to any request, with or without a header.
    options.metrics_token = c.configured;
    RunningServer running(server::http::Router{}, options);
    TestClient client(running.start());
    HeaderList headers;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    Reply reply = client.request("GET", "/metrics", headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_NE(reply.body.find("# TYPE talvora_http_requests_total counter"), std::string::npos);
    } else {
      // A refusal has an empty body and a WWW-Authenticate: Bearer header.
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer");
    }
    EXPECT_EQ(client.request("GET", "/healthz").status, 200);  // never behind the token
  }
}

// A periodic task runs again after a run that threw, on the blocking pool (with one I/O thread, a
// run that blocks there would hold /healthz), one run at a time; stop() waits for a run under way.
TEST(PeriodicTasks, RunOnTheBlockingPoolUntilStop) {
  Gate gate;
  std::atomic<int> runs{0};
  std::atomic<bool> blocked{false};
  std::atomic<bool> finished{false};
  RunningServer running(server::http::Router{});
  // The task runs every 10 ms. Run 1 throws, run 2 returns at once, and run 3 blocks on the gate
  // until it is opened.
  running.server->add_periodic_task({"test task", std::chrono::milliseconds(10), [&] {
                                       int run = ++runs;
                                       if (run == 1) throw std::runtime_error("logged, then on");
                                       if (run < 3) return;
                                       blocked = true;
                                       gate.wait();
                                       finished = true;
                                     }});
  std::uint16_t port = running.start();
  // Waits until run 3 is blocked inside the task.
  ASSERT_TRUE(eventually([&] { return blocked.load(); }));
  // /healthz still answers while a run is blocked, which shows the task is not holding the I/O
  // thread.
  EXPECT_EQ(TestClient(port).request("GET", "/healthz").status, 200);
  EXPECT_EQ(runs, 3);  // no second run while one is under way

  // Opens the gate 100 ms later from another thread, so stop() is called while run 3 is still
  // blocked.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.open();
  });
  running.server->stop();
  // finished is true only if stop() returned after the blocked run completed.
  EXPECT_TRUE(finished);
  opener.join();
  // A further run may start between the gate opening and the stop, so only a lower bound holds.
  EXPECT_GE(runs, 3);
}

}  // namespace
}  // namespace talvora::test
