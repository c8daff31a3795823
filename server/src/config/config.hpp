// The server's configuration: `key = value` lines (`#` starts a comment line), each key
// overridable by the environment variable TALVORA_SERVER_<KEY>; a secret key may instead be given
// as <key>_file, a path whose content is the value. Unknown keys are an error, so that a typo
// never falls back to a default silently. Errors name the key, never a secret's value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace talvora::server::config {

struct HostPort {
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
};

struct Config {
  std::vector<HostPort> listen{{"127.0.0.1", 8787}, {"127.0.0.1", 8788}, {"127.0.0.1", 8789}};
  std::string public_url = "http://127.0.0.1:8789";  // without a trailing '/'
  std::string database = "sqlite:talvora-server.db";
  std::string jwt_secret;  // required, at least 32 bytes
  // Signs the temporary recognition keys; the recognition service checks them with the same
  // secret. Empty: the development recognition service's secret (a warning at start).
  std::string recognition_secret;
  std::string anon_key = "dev-anon-key";
  std::vector<std::string> cors_origins{"app://main", "http://localhost:5173",
                                        "http://127.0.0.1:5173", "http://localhost:4173",
                                        "http://127.0.0.1:4173"};
  std::int64_t access_token_ttl_seconds = 3600;
  std::int64_t refresh_token_ttl_days = 30;
  std::int64_t initial_credits = 0;
  std::int64_t free_session_seconds = 600;
  std::int64_t free_cooldown_seconds = 900;
  std::int64_t full_block_seconds = 1800;
  std::int64_t full_cap_seconds = 14400;
  std::int64_t out_of_credit_grace_seconds = 120;
  std::int64_t store_after_end_seconds = 600;
  bool allow_private_fetch = false;  // development only
  std::string tls_certificate;       // both empty: plain HTTP
  std::string tls_private_key;
  std::int64_t blocking_threads = 8;
  std::int64_t io_threads = 2;
  // Reverse proxies whose X-Forwarded-For is believed (addresses, no ports): the client is the
  // last address in it that is not one of them. Empty: the client is the connection's peer.
  std::vector<std::string> trusted_proxies;
  // A bearer token that /metrics asks for; empty: /metrics is open (restrict it at the proxy).
  std::string metrics_token;
  std::int64_t database_pool_size = 4;
  std::int64_t sqlite_busy_timeout_ms = 30'000;
  std::int64_t recognition_key_ttl_seconds = 600;
  // How often sessions past their hard end are ended when no request of theirs does it.
  std::int64_t session_sweep_seconds = 30;

  // Where answers come from: "offline" (rules and quotations, no model) or "openai" (a server
  // that speaks the OpenAI-compatible Chat Completions protocol at model_base_url).
  std::string provider = "offline";
  std::string model_base_url;  // e.g. https://api.openai.com/v1, without a trailing '/'
  std::string model_api_key;   // may be empty for a local model server
  std::string answer_model;
  std::string detect_model;  // empty: the answer model
  std::string vision_model;  // empty: the screenshot's OCR text goes to the answer model
  std::int64_t detect_timeout_ms = 1500;
  std::int64_t model_first_byte_seconds = 30;
  std::int64_t model_idle_seconds = 20;
  std::string ocr_language = "eng";

  // Recognition keys from Deepgram's key-management API; both empty: keys signed with
  // recognition_secret for the development recognition service.
  std::string deepgram_api_key;
  std::string deepgram_project_id;
  std::string deepgram_url = "https://api.deepgram.com";
};

// Environment variables by name.
using Environment = std::map<std::string, std::string>;

// This process's variables that start with TALVORA_SERVER_.
Environment process_environment();

// Defaults, then the file (when given), then the environment; then the checks that can be made
// before anything starts.
Result<Config> load(const std::optional<std::filesystem::path>& file, const Environment& env);

// One line for the start-up log: every key and its value, secrets as "(set)" or "(not set)" and
// a database password as "***".
std::string describe(const Config& config);

}  // namespace talvora::server::config
