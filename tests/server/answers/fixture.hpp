// The answer routes on a real server (a loopback port, an in-memory database), a caller the
// stand-in identity accepts, a client for streamed POST answers, and the backend stand-in's own
// answers to the same bodies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "answers/offline.hpp"
#include "answers/provider.hpp"
#include "answers/routes.hpp"
#include "server/support/streamed_reply.hpp"
#include "services.hpp"
#include "test_client.hpp"

namespace talvora::test {

// The offline provider without its pauses.
inline server::answers::OfflineProvider instant_offline() {
  return server::answers::OfflineProvider({.first_piece_delay = std::chrono::milliseconds(0),
                                           .piece_delay = std::chrono::milliseconds(0)});
}

// Request headers of a caller with a valid credential and a JSON body.
HeaderList caller_headers();

// Who may call: the stand-in identity of caller_headers(), or the backend's own identification
// (accounts and sessions in the server's database).
enum class Callers { standin, backend };

class AnswersServer {
 public:
  explicit AnswersServer(server::answers::Provider& provider, Callers callers = Callers::standin,
                         server::answers::Limits limits = {});
  ~AnswersServer();
  std::uint16_t port() const { return port_; }
  server::Services& services();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::uint16_t port_ = 0;
};

// A caller's POST whose answer is read a chunk at a time.
class StreamedPost : public StreamedReply {
 public:
  StreamedPost(std::uint16_t port, std::string_view target, std::string body)
      : StreamedReply(port, "POST", target, caller_headers(), std::move(body)) {}
};

// The stand-in's outcome for each body: {"detect": [...], "answer": [...]} (see
// standin_answers.py).
nlohmann::json standin_outcomes(const nlohmann::json& detect_bodies,
                                const nlohmann::json& answer_bodies);

}  // namespace talvora::test
