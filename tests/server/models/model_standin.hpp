// The model server stand-in (devservices/models/server.py) on a free loopback port, stopped by its
// PID when the object goes; its /dev/ endpoints for what it received and how many streams it has
// open.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"

namespace talvora::test {

class ModelStandin {
 public:
  static constexpr const char* key = "sk-test-0123456789";

  ModelStandin();
  std::string base_url() const;  // http://127.0.0.1:<port>/v1
  std::uint16_t port() const { return port_; }
  // {"open_streams", "requests", "sent"}.
  nlohmann::json state() const;
  void configure(const nlohmann::json& settings) const;
  void reset() const;
  // Waits (generously) until no stream is open at the stand-in; false if one stays open.
  bool streams_closed() const;

 private:
  TempDir dir_;
  ScopedProcess process_;
  std::uint16_t port_ = 0;
};

// A test suite sharing one stand-in, reset before each test.
class ModelStandinSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new ModelStandin(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override { standin_->reset(); }

  static inline ModelStandin* standin_ = nullptr;
};

}  // namespace talvora::test
