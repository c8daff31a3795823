// A request on its own loopback connection whose answer is read a chunk at a time, as the server
// streams it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvora::test {

class StreamedReply {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Sends the request and reads the answer's header.
  StreamedReply(std::uint16_t port, std::string_view method, std::string_view target,
                const Headers& headers, std::string body = {});
  StreamedReply(StreamedReply&&) noexcept;
  ~StreamedReply();

  int status() const;
  std::string header(std::string_view name) const;  // "" when absent
  std::optional<std::string> next_chunk();          // nothing once the body has ended
  std::vector<std::string> rest();                  // every chunk still to come
  // Leaves without reading the rest.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The chunks one after another.
std::string joined(const std::vector<std::string>& chunks);

}  // namespace talvora::test
