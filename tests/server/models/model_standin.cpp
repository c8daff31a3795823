/*
 * Starts the models server script with python3 as a child process, with end_with_parent set. The
 * script is asked for port 0 and writes the port it bound to a file in a temporary directory,
 * which also holds its log. The constructor polls that file until it holds a positive port, so
 * port_ is set before any other call. base_url, state, configure and reset all use that port, and
 * each of them opens a new TestClient to reach the script's /dev/ endpoints.
 */
#include "model_standin.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/eventually.hpp"
#include "test_client.hpp"

namespace talvora::test {

ModelStandin::ModelStandin() {
  const std::string port_file = (dir_.path() / "port").string();
  SpawnOptions options;
  options.output_file = (dir_.path() / "log").string();
  options.end_with_parent = true;
  process_ = ScopedProcess::spawn({"/usr/bin/python3", TALVORA_MODELS_STANDIN, "--port", "0",
                                   "--key", key, "--port-file", port_file, "--quiet"},
                                  options);
  const bool started = eventually([&] {
    std::ifstream in(port_file);
    int port = 0;
    // A missing, empty or half-written file, or a port not above zero, means not ready yet, so
    // polling goes on.
    if (!(in >> port) || port <= 0) return false;
    port_ = static_cast<std::uint16_t>(port);
    return true;
  });
  EXPECT_TRUE(started) << "the model stand-in did not start";
}

std::string ModelStandin::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

nlohmann::json ModelStandin::state() const {
  TestClient client(port_);
  const Reply reply = client.request("GET", "/dev/state");
  EXPECT_EQ(reply.status, 200);
  return nlohmann::json::parse(reply.body, nullptr, false);
}

void ModelStandin::configure(const nlohmann::json& settings) const {
  TestClient client(port_);
  EXPECT_EQ(
      client.request("POST", "/dev/config", {{"Content-Type", "application/json"}}, settings.dump())
          .status,
      200);
}

void ModelStandin::reset() const {
  TestClient client(port_);
  EXPECT_EQ(
      client.request("POST", "/dev/reset", {{"Content-Type", "application/json"}}, "{}").status,
      200);
}

bool ModelStandin::streams_closed() const {
  // A state without open_streams reads as -1, so it never counts as closed.
  return eventually([&] { return state().value("open_streams", -1) == 0; });
}

}  // namespace talvora::test
