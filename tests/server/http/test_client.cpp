/*
 * Implements TestClient with blocking Boost.Beast calls on one loopback socket. The socket is held
 * in Impl with a read buffer, so bytes read past one answer stay there for the next read.
 * request() writes a whole request and reads its reply; send_raw() and read_reply() split that in
 * two for hand-made bytes. start_stream() reads only the header and arms a chunk callback that
 * queues whole chunks, which next_chunk() hands out, reading more as needed. closed_by_server()
 * bypasses Beast and polls the native socket.
 */
#include "test_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <functional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace talvora::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct TestClient::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
  // Re-created by each start_stream, so an earlier stream's state does not carry over.
  std::optional<bhttp::response_parser<bhttp::string_body>> stream_parser;
  std::deque<std::string> chunks;  // whole chunks not yet taken
  std::string partial;             // the chunk under way
  // The parser keeps a reference to its chunk callback.
  std::function<std::size_t(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)>
      on_chunk;
};

namespace {

Reply to_reply(const bhttp::response<bhttp::string_body>& message) {
  Reply reply;
  reply.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    reply.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = message.body();
  return reply;
}

}  // namespace

TestClient::TestClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

TestClient::~TestClient() = default;

Reply TestClient::request(std::string_view method, std::string_view target,
                          const HeaderList& headers, std::string body) {
  // 11 is HTTP/1.1, which keeps the connection alive by default.
  bhttp::request<bhttp::string_body> message{bhttp::string_to_verb(method), target, 11};
  message.set(bhttp::field::host, "127.0.0.1");
  // set() replaces any field of the same name, so a test can override Host.
  for (const auto& [name, value] : headers) message.set(name, value);
  message.body() = std::move(body);
  // Sets the length header from the body before writing.
  message.prepare_payload();
  bhttp::write(impl_->socket, message);
  return read_reply();
}

void TestClient::send_raw(std::string_view bytes) {
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()));
}

Reply TestClient::read_reply() {
  bhttp::response_parser<bhttp::string_body> parser;
  // Removes the parser's default body cap, so no reply is refused by the client.
  parser.body_limit(boost::none);
  bhttp::read(impl_->socket, impl_->buffer, parser);
  return to_reply(parser.get());
}

Reply TestClient::start_stream(std::string_view target) {
  bhttp::request<bhttp::empty_body> message{bhttp::verb::get, target, 11};
  message.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(impl_->socket, message);
  impl_->chunks.clear();
  auto& parser = impl_->stream_parser.emplace();
  impl_->partial.clear();
  // `remain` counts this chunk's bytes still to come, including `piece`.
  impl_->on_chunk = [this](std::uint64_t remain, boost::beast::string_view piece,
                           boost::beast::error_code&) -> std::size_t {
    impl_->partial.append(piece.data(), piece.size());
    // When the remaining count equals this piece, the chunk ends here; the joined text is queued
    // and `partial` starts empty.
    if (remain == piece.size()) impl_->chunks.push_back(std::exchange(impl_->partial, {}));
    return piece.size();
  };
  parser.on_chunk_body(impl_->on_chunk);
  bhttp::read_header(impl_->socket, impl_->buffer, parser);
  Reply reply = to_reply(parser.get());
  impl_->chunks.clear();
  return reply;
}

std::optional<std::string> TestClient::next_chunk() {
  auto& parser = *impl_->stream_parser;
  // Reads until a whole chunk is queued or the message ends. The final zero-size chunk finishes
  // the parser, so the call then returns nullopt.
  while (impl_->chunks.empty() && !parser.is_done()) {
    bhttp::read_some(impl_->socket, impl_->buffer, parser);
  }
  if (impl_->chunks.empty()) return std::nullopt;
  std::string piece = std::move(impl_->chunks.front());
  impl_->chunks.pop_front();
  return piece;
}

bool TestClient::closed_by_server(int seconds) {
  int fd = impl_->socket.native_handle();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char scratch[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watched{fd, POLLIN, 0};
    // Waits at most 100 ms per round so the deadline is checked often.
    int ready = ::poll(&watched, 1, 100);
    if (ready <= 0) continue;
    // Non-blocking read; any data is thrown away, since only the close matters.
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    // A zero-byte read is an orderly close. An error other than would-block or interrupt, such as
    // a reset, also counts as closed.
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

void TestClient::close() {
  boost::system::error_code ignored;
  // Errors are ignored, so closing a socket the server already shut does not throw.
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

}  // namespace talvora::test
