// Rate limits per key (a client address, an e-mail address): a token bucket for each key that
// holds at most `burst` requests and refills at `per_second`. Memory is bounded: at most
// `max_keys` buckets are kept, each with at most 64 bytes of key (a longer key is kept as its
// SHA-256). Buckets that have refilled completely are dropped (a new bucket is the same), and
// when the cap is reached the idlest bucket makes room.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talvora::server::auth {

struct RateLimit {
  double per_second = 1.0;  // refill rate, requests per second (> 0)
  double burst = 10.0;      // bucket size (>= 1)
  std::size_t max_keys = 100'000;
};

struct RateDecision {
  bool allowed = false;
  std::chrono::seconds retry_after{0};  // when refused: whole seconds until one more is allowed

  explicit operator bool() const { return allowed; }
};

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Values out of range are raised to the smallest that make sense (a rate above zero, a burst
  // of one, one key).
  explicit RateLimiter(RateLimit limit, Clock clock = std::chrono::steady_clock::now);

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one request from `key`'s bucket. Safe from several threads at once.
  RateDecision take(std::string_view key);

  // Buckets currently kept.
  std::size_t size() const;

 private:
  struct Bucket {
    std::string key;
    double tokens;
    std::chrono::steady_clock::time_point updated;
  };
  using Buckets = std::list<Bucket>;  // idlest first

  double level(const Bucket& bucket, std::chrono::steady_clock::time_point now) const;
  void drop_idle(std::chrono::steady_clock::time_point now);

  RateLimit limit_;
  Clock clock_;
  mutable std::mutex mutex_;
  Buckets buckets_;
  std::unordered_map<std::string_view, Buckets::iterator> index_;  // views of the buckets' keys
};

}  // namespace talvora::server::auth
