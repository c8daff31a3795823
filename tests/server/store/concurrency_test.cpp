// Many threads, and two instances on one database, asking for the same credits at once: the
// balance is taken exactly, never below zero, and a session's block is never paid twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "backends.hpp"

namespace talvora::server::store::test {
namespace {

constexpr std::int64_t t0 = 1'700'000'000'000;
constexpr int threads_n = 8;

class Concurrency : public StoreTest {
 protected:
  // Runs `call(instance, i)` on threads_n threads released together, spread over `instances`
  // connections to the database (this one and others opened on it); how many succeeded.
  template <class F>
  int together(int instances, F call) {
    std::vector<std::unique_ptr<Database>> more;
    std::vector<Database*> dbs{&db()};
    for (int i = 1; i < instances; ++i) dbs.push_back(more.emplace_back(open_again()).get());
    return run_together(
        threads_n, [&](int i) { return call(*dbs[static_cast<std::size_t>(i) % dbs.size()], i); });
  }
};

TEST_P(Concurrency, ChargesTakeExactlyTheBalance) {
  for (int instances : {1, 2}) {
    SCOPED_TRACE(instances == 1 ? "one instance" : "two instances");
    User u = make_user(5);
    int charged = together(instances, [&](Database& db, int) {
      auto r = credits::charge(db, u.id, 1, "test", t0);
      if (!r) EXPECT_EQ(r.error().kind, Error::Kind::payment_required) << r.error().message;
      return r.has_value();
    });
    EXPECT_EQ(charged, 5);
    EXPECT_EQ(TALVORA_OK(credits::balance(db(), u.id)), 0);
    EXPECT_EQ(TALVORA_OK(credits::ledger(db(), u.id)).size(), 1u + 5u);  // initial + charges
  }
}

TEST_P(Concurrency, StartsChargeOncePerSessionAndClaimTheFreeSessionOnce) {
  for (int instances : {1, 2}) {
    SCOPED_TRACE(instances == 1 ? "one instance" : "two instances");
    User u = make_user(3);
    int full = together(instances, [&](Database& db, int i) {
      return sessions::start(
                 db,
                 {.user_id = u.id, .mode = "full", .token_hash = "f" + std::to_string(i) + u.id},
                 {}, t0 + i)
          .has_value();
    });
    EXPECT_EQ(full, 3);
    EXPECT_EQ(TALVORA_OK(credits::balance(db(), u.id)), 0);
    auto past = TALVORA_OK(sessions::list(db(), u.id));
    EXPECT_EQ(past.size(), 3u);
    EXPECT_EQ(std::ranges::count_if(past, [](auto& s) { return !s.ended_at; }), 1);

    User v = make_user();
    int free = together(instances, [&](Database& db, int i) {
      return sessions::start(
                 db,
                 {.user_id = v.id, .mode = "free", .token_hash = "g" + std::to_string(i) + v.id},
                 {}, t0)
          .has_value();
    });
    EXPECT_EQ(free, 1);
  }
}

TEST_P(Concurrency, SimultaneousHeartbeatsPayABlockOnce) {
  for (int instances : {1, 2}) {
    SCOPED_TRACE(instances == 1 ? "one instance" : "two instances");
    User u = make_user(10);
    SessionRules rules;
    Session s = TALVORA_OK(sessions::start(
        db(), {.user_id = u.id, .mode = "full", .token_hash = "h" + u.id}, rules, t0));
    int beats = together(instances, [&](Database& db, int) {
      auto r = sessions::heartbeat(db, u.id, s.id, rules, t0 + rules.full_block_ms);
      if (!r) ADD_FAILURE() << r.error().message;
      return r.has_value();
    });
    EXPECT_EQ(beats, threads_n);
    Session after = TALVORA_OK(sessions::find(db(), u.id, s.id));
    EXPECT_EQ(after.heartbeats, threads_n);
    EXPECT_EQ(after.paid_until, t0 + 2 * rules.full_block_ms);
    EXPECT_EQ(TALVORA_OK(credits::balance(db(), u.id)), 8);
  }
}

// Sweepers of two instances at once: each session past its end is ended by exactly one of them,
// and none is billed twice.
TEST_P(Concurrency, SweepersTogetherEndEachSessionOnce) {
  SessionRules rules;
  const std::int64_t now = t0 + 2 * rules.full_block_ms + rules.out_of_credit_grace_ms;
  constexpr int sessions_n = 12;
  std::vector<std::pair<User, Session>> due;
  for (int i = 0; i < sessions_n; ++i) {
    User u = make_user(i % 2 == 0 ? 2 : 1);  // pays one missed block first, or cannot
    Session s = TALVORA_OK(sessions::start(
        db(), {.user_id = u.id, .mode = i % 3 == 0 ? "free" : "full", .token_hash = "w" + u.id},
        rules, t0));
    due.emplace_back(std::move(u), std::move(s));
  }
  std::atomic<std::int64_t> ended{0};
  together(2, [&](Database& db, int) {
    auto swept = sessions::sweep(db, rules, now);
    if (!swept) ADD_FAILURE() << swept.error().message;
    if (!swept) return false;
    EXPECT_EQ(swept->failed, 0);
    ended += swept->ended;
    return true;
  });
  EXPECT_EQ(ended, sessions_n);
  for (const auto& [u, s] : due) {
    Session after = TALVORA_OK(sessions::find(db(), u.id, s.id));
    EXPECT_EQ(after.end_reason, "server_ended");
    EXPECT_EQ(TALVORA_OK(credits::balance(db(), u.id)), s.mode == "full" ? 0 : u.credits);
    if (s.mode == "full")
      EXPECT_EQ(after.paid_until, t0 + (u.credits == 2 ? 2 : 1) * rules.full_block_ms);
  }
}

TALVORA_ON_BOTH_BACKENDS(Concurrency);

}  // namespace
}  // namespace talvora::server::store::test
