#include "fixture.hpp"

#include <deque>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "services.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"
#include "test_server.hpp"

namespace talvora::test {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kBearer = "caller-access-token";
constexpr std::string_view kSessionToken = "caller-session-token";

// Stands in for the backend's caller identification: one bearer token and one session token.
Result<void> identify(const Request& request) {
  if (request.header("x-session-token") == kSessionToken) return {};
  if (request.header("Authorization") == "Bearer " + std::string(kBearer)) return {};
  return server::fail(server::Error::unauthorized("Missing credentials"));
}

}  // namespace

HeaderList caller_headers() {
  return {{"Authorization", "Bearer " + std::string(kBearer)},
          {"Content-Type", "application/json"}};
}

struct AnswersServer::Parts {
  server::config::Config config;
  std::unique_ptr<server::store::Database> db;
  std::optional<server::auth::AccessTokens> tokens;
  std::optional<server::Services> services;
  std::optional<RunningServer> running;
};

AnswersServer::AnswersServer(server::answers::Provider& provider, Callers callers,
                             server::answers::Limits limits)
    : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  p.config.jwt_secret = std::string(32, 'k');
  auto db = server::store::open_database("sqlite::memory:");
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  p.db = std::move(*db);
  auto tokens = server::auth::AccessTokens::create(p.config.jwt_secret, p.config.public_url);
  EXPECT_TRUE(tokens.has_value());
  p.tokens.emplace(std::move(*tokens));
  p.services.emplace(server::Services{p.config, *p.db, *p.tokens, server::session_rules(p.config),
                                      [] { return 0; }});
  server::http::Router router;
  if (callers == Callers::standin) {
    server::answers::add_routes(router, *p.services, provider, identify, limits);
  } else {
    server::answers::add_routes(router, *p.services, provider, limits);
  }
  p.running.emplace(std::move(router));
  port_ = p.running->start();
}

AnswersServer::~AnswersServer() = default;

server::Services& AnswersServer::services() { return *parts_->services; }

struct StreamedPost::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  std::deque<std::string> chunks;
  std::string partial;
  std::function<std::size_t(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)>
      on_chunk;
};

StreamedPost::StreamedPost(std::uint16_t port, std::string_view target, std::string body)
    : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> message{bhttp::verb::post, target, 11};
  message.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [name, value] : caller_headers()) message.set(name, value);
  message.body() = std::move(body);
  message.prepare_payload();
  bhttp::write(impl_->socket, message);
  // `remain` counts this chunk's bytes still to come, including `piece`.
  impl_->on_chunk = [this](std::uint64_t remain, boost::beast::string_view piece,
                           boost::beast::error_code&) -> std::size_t {
    impl_->partial.append(piece.data(), piece.size());
    if (remain == piece.size()) impl_->chunks.push_back(std::exchange(impl_->partial, {}));
    return piece.size();
  };
  impl_->parser.on_chunk_body(impl_->on_chunk);
  bhttp::read_header(impl_->socket, impl_->buffer, impl_->parser);
}

StreamedPost::~StreamedPost() = default;

int StreamedPost::status() const { return impl_->parser.get().result_int(); }

std::string StreamedPost::header(std::string_view name) const {
  const auto& head = impl_->parser.get();
  auto it = head.find(boost::beast::string_view(name.data(), name.size()));
  return it == head.end() ? std::string() : std::string(it->value());
}

std::optional<std::string> StreamedPost::next_chunk() {
  while (impl_->chunks.empty() && !impl_->parser.is_done()) {
    bhttp::read_some(impl_->socket, impl_->buffer, impl_->parser);
  }
  if (impl_->chunks.empty()) return std::nullopt;
  std::string piece = std::move(impl_->chunks.front());
  impl_->chunks.pop_front();
  return piece;
}

void StreamedPost::close() {
  boost::system::error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

nlohmann::json standin_outcomes(const nlohmann::json& detect_bodies,
                                const nlohmann::json& answer_bodies) {
  const nlohmann::json request{{"detect", detect_bodies}, {"answer", answer_bodies}};
  TempDir dir;
  SpawnOptions options;
  options.output_file = (dir.path() / "out.json").string();
  options.stdin_text = request.dump();
  options.keep_stderr = true;
  auto python =
      ScopedProcess::spawn({"/usr/bin/python3", TALVORA_ANSWERS_TEST_DIR "/standin_answers.py",
                            TALVORA_BACKEND_STANDIN_DIR},
                           options);
  EXPECT_EQ(python.wait(std::chrono::seconds(60)), 0);
  std::ifstream in(options.output_file);
  std::stringstream text;
  text << in.rdbuf();
  auto outcomes = nlohmann::json::parse(text.str(), nullptr, false);
  EXPECT_FALSE(outcomes.is_discarded()) << text.str();
  return outcomes;
}

}  // namespace talvora::test
