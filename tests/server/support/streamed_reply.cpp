/*
 * A blocking HTTP/1.1 test client that sends one request to a local port and hands back the
 * chunked response body one whole chunk at a time. The constructor connects, writes the request
 * and reads only the response header. next_chunk reads more from the socket only while no finished
 * chunk is queued, and the parser's chunk callback assembles the pieces it delivers into whole
 * chunks. rest drains whatever remains, and close shuts the socket down, ignoring errors.
 */
#include "server/support/streamed_reply.hpp"

#include <deque>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace talvora::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Held behind a unique_ptr, so its address survives a move of StreamedReply and the chunk
// callback's raw pointer to it stays valid.
struct StreamedReply::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  std::deque<std::string> chunks;  // whole chunks not yet taken
  std::string partial;             // the chunk under way
  // The parser keeps a reference to its chunk callback.
  std::function<std::size_t(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)>
      on_chunk;
};

StreamedReply::StreamedReply(std::uint16_t port, std::string_view method, std::string_view target,
                             const Headers& headers, std::string body)
    : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> message{bhttp::string_to_verb(method), target, 11};
  message.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) message.set(name, value);
  message.body() = std::move(body);
  message.prepare_payload();
  bhttp::write(impl_->socket, message);
  // `remain` counts this chunk's bytes still to come, including `piece`.
  impl_->on_chunk = [impl = impl_.get()](std::uint64_t remain, boost::beast::string_view piece,
                                         boost::beast::error_code&) -> std::size_t {
    impl->partial.append(piece.data(), piece.size());
    // A chunk is whole once the piece covers all of its remaining bytes. For example, a 10-byte
    // chunk that arrives as 4 then 6 bytes gives calls with 10 and 4, then 6 and 6, and is queued
    // on the second call.
    if (remain == piece.size()) impl->chunks.push_back(std::exchange(impl->partial, {}));
    return piece.size();
  };
  impl_->parser.on_chunk_body(impl_->on_chunk);
  bhttp::read_header(impl_->socket, impl_->buffer, impl_->parser);
}

StreamedReply::StreamedReply(StreamedReply&&) noexcept = default;
StreamedReply::~StreamedReply() = default;

int StreamedReply::status() const { return impl_->parser.get().result_int(); }

std::string StreamedReply::header(std::string_view name) const {
  const auto& head = impl_->parser.get();
  auto it = head.find(boost::beast::string_view(name.data(), name.size()));
  // A header that is absent reads as an empty string.
  return it == head.end() ? std::string() : std::string(it->value());
}

std::optional<std::string> StreamedReply::next_chunk() {
  // Reads only while nothing is queued, so one read can queue several chunks for later calls; once
  // the parser is done and the queue is empty, the body is over.
  while (impl_->chunks.empty() && !impl_->parser.is_done()) {
    bhttp::read_some(impl_->socket, impl_->buffer, impl_->parser);
  }
  if (impl_->chunks.empty()) return std::nullopt;
  std::string piece = std::move(impl_->chunks.front());
  impl_->chunks.pop_front();
  return piece;
}

std::vector<std::string> StreamedReply::rest() {
  std::vector<std::string> chunks;
  while (auto chunk = next_chunk()) chunks.push_back(std::move(*chunk));
  return chunks;
}

void StreamedReply::close() {
  boost::system::error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string text;
  for (const std::string& chunk : chunks) text += chunk;
  return text;
}

}  // namespace talvora::test
