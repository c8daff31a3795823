// The outbound fetch of a job post's page: one HTTP(S) GET that cannot be turned against this
// server's own network. Every address the transfer connects to (the first one, each redirect's,
// whatever DNS answers at that moment) must be public unless the policy allows private ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace talvora::server::content {

struct FetchPolicy {
  // Lets fetches reach loopback and private addresses: a development setting only.
  bool allow_private = false;
  // Numeric addresses let through although they are not public (a deployment's own job board).
  std::vector<std::string> allowed_addresses;
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{15000};
  // A peer sending fewer than low_speed_bytes a second for low_speed_time is given up on.
  long low_speed_bytes = 256;
  std::chrono::seconds low_speed_time{5};
  int max_redirects = 5;
  std::string user_agent = "talvora-server/1 (job post reader)";
};

struct FetchedPage {
  std::string url;  // after redirects
  long status = 0;
  std::string content_type;  // as the peer sent it, empty when it sent none
  std::string body;
};

// Safe to call from several threads at once; blocks for at most about the total timeout.
// Errors: bad_request (not an http(s) URL, unknown host, too many redirects), forbidden (a
// private address), too_large, not_found (404/410), unavailable (timeouts, unreachable, TLS,
// other non-2xx statuses), internal.
Result<FetchedPage> fetch_page(std::string_view url, const FetchPolicy& policy = {});

}  // namespace talvora::server::content
