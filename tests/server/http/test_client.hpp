// A plain HTTP/1.1 client on one loopback connection, for tests of the server: whole answers,
// streamed answers chunk by chunk, raw bytes, and whether the server closed the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"

namespace talvora::test {

struct Reply {
  int status = 0;
  server::http::Headers headers;
  std::string body;
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class TestClient {
 public:
  explicit TestClient(std::uint16_t port);
  ~TestClient();

  Reply request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                std::string body = {});
  void send_raw(std::string_view bytes);
  // Reads one answer (after send_raw).
  Reply read_reply();

  // A streamed answer: send the request, read the header, then one chunk at a time.
  Reply start_stream(std::string_view target);
  std::optional<std::string> next_chunk();  // nothing once the body has ended

  // True when the server closes the connection (after any answer already under way) before
  // `seconds`; bytes that arrive meanwhile are dropped.
  bool closed_by_server(int seconds = 30);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora::test
