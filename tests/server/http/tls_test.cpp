// TLS over the same connection code: a real client (curl) checks the certificate and gets whole
// and streamed answers; unusable certificate or key files stop the start with the key's name.
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"
#include "test_server.hpp"

namespace talvora::test {
namespace {

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandResult made =
        run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                     "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                     key(), "-out", certificate()});
    // A failed openssl run stops the test before it uses missing files.
    ASSERT_EQ(made.exit_code, 0);
  }
  std::string key() const { return (dir.path() / "key.pem").string(); }
  std::string certificate() const { return (dir.path() / "cert.pem").string(); }

  server::http::ServerOptions options() const {
    server::http::ServerOptions o = test_options();
    o.tls_certificate = certificate();
    o.tls_private_key = key();
    return o;
  }

  TempDir dir;
};

// curl trusts only the generated certificate through --cacert, so exit code 0 means the handshake
// and verification passed. The streamed pieces must arrive joined, in order.
TEST_F(Tls, WholeAndStreamedAnswers) {
  server::http::Router router;
  router.get("/stream", [](const Request&) -> Answer {
    auto body = [](StreamWriter& out) -> asio::awaitable<void> {
      for (const char* piece : {"one ", "two ", "three"}) co_await out.write(piece);
    };
    co_return server::http::streamed_response(std::move(body));
  });
  RunningServer running(std::move(router), options());
  std::string base = "https://127.0.0.1:" + std::to_string(running.start());

  struct Case {
    std::string path, output;
  };
  const Case cases[] = {{"/healthz", R"({"status":"ok"})"}, {"/stream", "one two three"}};
  for (const Case& c : cases) {
    CommandResult fetched =
        run_command({"curl", "-sS", "--http1.1", "--cacert", certificate(), base + c.path});
    EXPECT_EQ(fetched.exit_code, 0) << c.path;
    EXPECT_EQ(fetched.output, c.output);
  }
}

// The junk file replaces either the certificate or the key. start() must fail, with the option's
// key name in the message.
TEST_F(Tls, UnusableFilesStopTheStart) {
  write_file(dir.path() / "junk.pem", "not a PEM file\n");
  struct Case {
    bool bad_certificate;
    std::string says;
  };
  for (const Case& c :
       {Case{true, "tls_certificate: cannot use"}, Case{false, "tls_private_key: cannot use"}}) {
    server::http::ServerOptions o = options();
    (c.bad_certificate ? o.tls_certificate : o.tls_private_key) =
        (dir.path() / "junk.pem").string();
    // Built directly rather than through RunningServer, whose start() expects success.
    server::http::Server server(o, server::http::Router());
    auto started = server.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().message.find(c.says), std::string::npos) << started.error().message;
  }
}

}  // namespace
}  // namespace talvora::test
