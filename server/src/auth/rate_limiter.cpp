#include "auth/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

#include "auth/opaque_token.hpp"

namespace talvora::server::auth {
namespace {

constexpr double max_retry_seconds = 365.0 * 24 * 3600;
constexpr std::size_t max_kept_key_bytes = 64;

RateLimit sane(RateLimit limit) {
  if (!(limit.per_second > 0)) limit.per_second = 1e-9;
  if (!(limit.burst >= 1)) limit.burst = 1;
  limit.max_keys = std::max<std::size_t>(limit.max_keys, 1);
  return limit;
}

}  // namespace

RateLimiter::RateLimiter(RateLimit limit, Clock clock)
    : limit_(sane(limit)), clock_(std::move(clock)) {}

double RateLimiter::level(const Bucket& bucket, std::chrono::steady_clock::time_point now) const {
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - bucket.updated).count());
  return std::min(limit_.burst, bucket.tokens + elapsed * limit_.per_second);
}

void RateLimiter::drop_idle(std::chrono::steady_clock::time_point now) {
  // The idlest buckets come first; those that have refilled completely are no different from a
  // new one. Each bucket is dropped at most once, so this costs O(1) per request on average.
  while (!buckets_.empty() && level(buckets_.front(), now) >= limit_.burst) {
    index_.erase(buckets_.front().key);
    buckets_.pop_front();
  }
}

RateDecision RateLimiter::take(std::string_view key) {
  // Keys come from outside: a long one is kept as its digest, so each bucket's size is bounded.
  std::string digest;
  if (key.size() > max_kept_key_bytes) {
    digest = opaque_token_digest(key);
    key = digest;
  }
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  drop_idle(now);

  Bucket* bucket = nullptr;
  if (const auto found = index_.find(key); found != index_.end()) {
    buckets_.splice(buckets_.end(), buckets_, found->second);  // now the most recently used
    bucket = &*found->second;
    bucket->tokens = level(*bucket, now);
  } else {
    if (index_.size() >= limit_.max_keys) {
      index_.erase(buckets_.front().key);
      buckets_.pop_front();
    }
    bucket = &buckets_.emplace_back(Bucket{std::string(key), limit_.burst, now});
    index_.emplace(bucket->key, std::prev(buckets_.end()));
  }
  bucket->updated = now;

  if (bucket->tokens >= 1.0) {
    bucket->tokens -= 1.0;
    return {true, std::chrono::seconds{0}};
  }
  const double wait = std::ceil((1.0 - bucket->tokens) / limit_.per_second);
  return {false, std::chrono::seconds{
                     static_cast<std::int64_t>(std::clamp(wait, 1.0, max_retry_seconds))}};
}

std::size_t RateLimiter::size() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

}  // namespace talvora::server::auth
