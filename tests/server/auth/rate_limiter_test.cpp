#include "auth/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace talvora::server::auth {
namespace {

using namespace std::chrono_literals;

// A limiter whose clock moves only when the test says so.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  RateLimiter::Clock clock() {
    return [this] { return now; };
  }
};

TEST(RateLimiter, BurstThenRefillWithRetryAfter) {
  ManualClock time;
  RateLimiter limiter({.per_second = 0.5, .burst = 3, .max_keys = 100}, time.clock());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.take("10.0.0.1")) << i;
  auto refused = limiter.take("10.0.0.1");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.retry_after, 2s);  // one request every two seconds

  EXPECT_TRUE(limiter.take("10.0.0.2"));  // another key has its own bucket

  time.now += 1s;
  refused = limiter.take("10.0.0.1");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.retry_after, 1s);
  time.now += 1s;
  EXPECT_TRUE(limiter.take("10.0.0.1"));
  EXPECT_FALSE(limiter.take("10.0.0.1"));

  // A long pause refills up to the burst, not beyond.
  time.now += 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.take("10.0.0.1")) << i;
  EXPECT_FALSE(limiter.take("10.0.0.1"));
}

TEST(RateLimiter, RetryAfterRoundsUpToWholeSeconds) {
  ManualClock time;
  RateLimiter limiter({.per_second = 2, .burst = 1, .max_keys = 10}, time.clock());
  EXPECT_TRUE(limiter.take("k"));
  EXPECT_EQ(limiter.take("k").retry_after, 1s);  // half a second away
  RateLimiter slow({.per_second = 1.0 / 60, .burst = 1, .max_keys = 10}, time.clock());
  EXPECT_TRUE(slow.take("k"));
  time.now += 15s;
  EXPECT_EQ(slow.take("k").retry_after, 45s);
}

TEST(RateLimiter, KeyCapEvictsIdlestAndFullBuckets) {
  ManualClock time;
  RateLimiter limiter({.per_second = 1, .burst = 2, .max_keys = 2}, time.clock());
  for (const char* key : {"a", "a", "b", "b"}) {
    EXPECT_TRUE(limiter.take(key));
    time.now += 10ms;
  }
  EXPECT_FALSE(limiter.take("b"));  // b is now the most recently used
  EXPECT_EQ(limiter.size(), 2u);

  // A third key at the cap: "a", the idlest, makes room; "b" keeps its drained bucket.
  EXPECT_TRUE(limiter.take("c"));
  EXPECT_EQ(limiter.size(), 2u);
  EXPECT_FALSE(limiter.take("b"));

  // Buckets that have refilled completely are dropped: they hold nothing a new one would not.
  time.now += 10s;
  EXPECT_TRUE(limiter.take("d"));
  EXPECT_EQ(limiter.size(), 1u);
}

TEST(RateLimiter, LongKeysKeepBucketsOfTheirOwn) {
  ManualClock time;
  RateLimiter limiter({.per_second = 1, .burst = 1, .max_keys = 10}, time.clock());
  const std::string long_key(1000, 'k');
  EXPECT_TRUE(limiter.take(long_key));
  EXPECT_FALSE(limiter.take(long_key));
  EXPECT_TRUE(limiter.take(long_key.substr(0, 999) + "x"));  // differs only in its last byte
  EXPECT_TRUE(limiter.take(long_key.substr(0, 64)));         // its first 64 bytes are another key
}

TEST(RateLimiter, ConcurrentTakersGetNoMoreThanTheBurst) {
  ManualClock time;  // frozen: nothing refills while the threads run
  // 29 keys in all against a cap of 20: the threads' own keys are evicted and come back. The
  // shared key is taken between any two of a thread's own keys, so it is never the idlest.
  RateLimiter limiter({.per_second = 1, .burst = 50, .max_keys = 20}, time.clock());
  std::atomic<int> allowed{0};
  std::atomic<int> other_allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (limiter.take("shared")) ++allowed;
        if (limiter.take("own-" + std::to_string(t) + "-" + std::to_string(i % 7))) ++other_allowed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(allowed.load(), 50);
  EXPECT_EQ(other_allowed.load(), 400);  // each own key is taken at most 15 times
  EXPECT_EQ(limiter.size(), 20u);
}

}  // namespace
}  // namespace talvora::server::auth
