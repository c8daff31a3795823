// Deepgram's key-management API, the two calls a session needs:
//   POST   {url}/v1/projects/{project}/keys   {"comment", "scopes": ["usage:write"],
//                                             "time_to_live_in_seconds"} → {"key", "api_key_id"}
//   DELETE {url}/v1/projects/{project}/keys/{api_key_id}
// both with "Authorization: Token <management key>". Blocking (run them on the blocking pool),
// bounded in time, safe from several threads at once. Every failure is Error::unavailable with a
// message that holds neither the management key, a created key nor the peer's body; the cause
// (the transfer's error or the peer's status) goes to the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace talvora::server::deepgram {

struct Account {
  std::string url = "https://api.deepgram.com";  // without a trailing '/'
  std::string api_key;                           // the management key (a secret)
  std::string project_id;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds total_timeout{8000};

  bool configured() const { return !api_key.empty() && !project_id.empty(); }
};

struct Key {
  std::string key;  // a secret: handed to the app, never logged
  std::string id;   // api_key_id
};

Result<Key> create_key(const Account& account, std::string_view comment, std::int64_t ttl_seconds);
Result<void> delete_key(const Account& account, std::string_view key_id);

}  // namespace talvora::server::deepgram
