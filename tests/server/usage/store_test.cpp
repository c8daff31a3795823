// The usage repository on both backends: tokens summed per session and account, recognition time
// bounded by the session's end and its keys' expiry, budgets, and which Deepgram keys are left to
// delete.
#include <gtest/gtest.h>

#include <optional>

#include "backend.hpp"
#include "store/usage.hpp"

namespace talvora::server::store::test {
namespace {

// Times are milliseconds since the epoch, as the store takes them.
constexpr std::int64_t t0 = 1'700'000'000'000;
constexpr std::int64_t minute = 60'000;

class UsageStore : public StoreTest {
 protected:
  // Each call gets a fresh token_hash from the counter, so several sessions, for one user or many,
  // never share one.
  Session start(const User& u, std::int64_t at) {
    return TALVORA_OK(sessions::start(db(),
                                      {.user_id = u.id,
                                       .mode = "full",
                                       .setup = {.company = "Northwind", .language = "en"},
                                       .token_hash = "token-" + std::to_string(++tokens_)},
                                      SessionRules{}, at));
  }
  int tokens_ = 0;
};

TEST_P(UsageStore, TokensAddUpPerSessionAndAccount) {
  User u = make_user(5), other = make_user(5);
  Session first = start(u, t0);
  Session second = start(u, t0 + minute);  // ends the first
  Session theirs = start(other, t0);
  // Expected sums: the first session gets 100+20 and 10+2, {120, 12}; the second gets 5+0 and 1+0,
  // {5, 1}; the use without a session adds {1000, 0} to the account only, 1125 and 13 in all.
  struct Use {
    const User* user;
    std::optional<std::string> session;
    TokenUse tokens;
  } uses[] = {{&u, first.id, {100, 10}},     {&u, first.id, {20, 2}}, {&u, second.id, {5, 1}},
              {&u, std::nullopt, {1000, 0}}, {&u, second.id, {0, 0}}, {&other, theirs.id, {7, 7}}};
  for (const auto& use : uses) {
    std::optional<std::string_view> session;
    // The string_view points into uses, which outlives the call.
    if (use.session) session = *use.session;
    ASSERT_TRUE(
        usage::record_tokens(db(), use.user->id, session, "/api/detect-question", use.tokens, t0));
  }
  // A negative count is refused as a bad request.
  EXPECT_EQ(usage::record_tokens(db(), u.id, std::nullopt, "x", {-1, 0}, t0).error().kind,
            Error::Kind::bad_request);

  // Only sessions get rows, so the use without a session is missing here while the account below
  // includes it.
  auto rows = TALVORA_OK(usage::sessions(db(), u.id, t0 + 2 * minute));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].session_id, second.id);  // newest first
  EXPECT_EQ(rows[0].tokens, (TokenUse{5, 1}));
  EXPECT_EQ(rows[1].session_id, first.id);
  EXPECT_EQ(rows[1].tokens, (TokenUse{120, 12}));
  EXPECT_EQ(rows[1].company, "Northwind");
  // The first session's end is the moment the second started.
  EXPECT_EQ(rows[1].ended_at, t0 + minute);

  AccountUsage total = TALVORA_OK(usage::account(db(), u.id, t0 + 2 * minute));
  EXPECT_EQ(total.tokens, (TokenUse{1125, 13})) << "the request outside a session counts too";
  EXPECT_EQ(total.budget, std::nullopt);
  EXPECT_EQ(TALVORA_OK(usage::account(db(), other.id, t0)).tokens, (TokenUse{7, 7}));
}

TEST_P(UsageStore, RecognitionTimeRunsWhileTheSessionIsLiveAndHoldsAKey) {
  // The measure itself: start to the earlier of the end (or now) and the last key's expiry.
  const struct {
    const char* name;
    std::optional<std::int64_t> ended, last_key;
    std::int64_t seconds;
  } cases[] = {
      {"no key", t0 + 5 * minute, std::nullopt, 0},
      {"ended before its key expired", t0 + 5 * minute, t0 + 10 * minute, 300},
      {"its key expired before the end", t0 + 30 * minute, t0 + 10 * minute, 600},
      {"live, key valid: until now", std::nullopt, t0 + 20 * minute, 900},
      {"key expired before the start (clock skew)", t0 + minute, t0 - minute, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(usage::recognition_seconds(t0, c.ended, c.last_key, t0 + 15 * minute), c.seconds)
        << c.name;

  // Through the store: two keys, the session ended between the second's issue and expiry.
  User u = make_user(5);
  Session s = start(u, t0);
  // The key id is null here; these keys matter only through their expiry.
  ASSERT_TRUE(recognition_keys::add(db(), s.id, std::nullopt, t0, t0 + 10 * minute));
  ASSERT_TRUE(recognition_keys::add(db(), s.id, std::nullopt, t0 + 9 * minute, t0 + 19 * minute));
  // Still live at t0+12 min, and the last key expires at t0+19 min, so the measure is min(12, 19)
  // = 12 min = 720 s. The last key's expiry is what bounds it, so the overlap of the two keys
  // changes nothing.
  EXPECT_EQ(TALVORA_OK(usage::sessions(db(), u.id, t0 + 12 * minute))[0].recognition_seconds, 720);
  ASSERT_TRUE(sessions::end(db(), u.id, s.id, "user_ended", t0 + 14 * minute));
  Session keyless = start(u, t0 + 15 * minute);
  auto rows = TALVORA_OK(usage::sessions(db(), u.id, t0 + 60 * minute));
  EXPECT_EQ(rows[0].session_id, keyless.id);
  EXPECT_EQ(rows[0].recognition_seconds, 0);
  // Ended at t0+14 min, before the key's t0+19 min: 14 min = 840 s.
  EXPECT_EQ(rows[1].recognition_seconds, 840);
  // The account's time is the sessions' sum, 840 + 0.
  EXPECT_EQ(TALVORA_OK(usage::account(db(), u.id, t0 + 60 * minute)).recognition_seconds, 840);
}

TEST_P(UsageStore, BudgetsAreSetReplacedAndRemoved) {
  User u = make_user();
  // With no budget set there is no limit, which is nullopt rather than zero.
  EXPECT_EQ(TALVORA_OK(usage::tokens_left(db(), u.id)), std::nullopt);
  ASSERT_TRUE(usage::record_tokens(db(), u.id, std::nullopt, "x", {30, 10}, t0));
  ASSERT_TRUE(usage::set_budget(db(), u.id, 100, t0));
  // Input and output tokens both count: 100 − (30 + 10) = 60.
  EXPECT_EQ(TALVORA_OK(usage::tokens_left(db(), u.id)), 60);
  ASSERT_TRUE(usage::set_budget(db(), u.id, 25, t0 + 1));  // replaces
  // Tokens left can go below zero: 25 − 40 = −15.
  EXPECT_EQ(TALVORA_OK(usage::tokens_left(db(), u.id)), -15);
  EXPECT_EQ(TALVORA_OK(usage::account(db(), u.id, t0)).budget, 25);
  // A negative budget is refused as a bad request.
  EXPECT_EQ(usage::set_budget(db(), u.id, -1, t0).error().kind, Error::Kind::bad_request);
  // Setting nullopt removes the budget altogether.
  ASSERT_TRUE(usage::set_budget(db(), u.id, std::nullopt, t0));
  EXPECT_EQ(TALVORA_OK(usage::tokens_left(db(), u.id)), std::nullopt);
  EXPECT_EQ(TALVORA_OK(usage::account(db(), u.id, t0)).budget, std::nullopt);
}

TEST_P(UsageStore, OnlyValidUndeletedDeepgramKeysAreLeftToDelete) {
  User u = make_user(5);
  Session s = start(u, t0), other = start(make_user(5), t0);
  ASSERT_TRUE(recognition_keys::add(db(), s.id, std::nullopt, t0, t0 + 10 * minute));  // signed
  ASSERT_TRUE(recognition_keys::add(db(), s.id, "expired", t0, t0 + minute));
  ASSERT_TRUE(recognition_keys::add(db(), s.id, "valid-1", t0, t0 + 10 * minute));
  ASSERT_TRUE(recognition_keys::add(db(), s.id, "valid-2", t0 + minute, t0 + 11 * minute));
  ASSERT_TRUE(recognition_keys::add(db(), other.id, "theirs", t0, t0 + 10 * minute));
  // The key without an id, the one that expired at t0+1 min and the other session's key are all
  // left out at t0+2 min.
  EXPECT_EQ(TALVORA_OK(recognition_keys::to_delete(db(), s.id, t0 + 2 * minute)),
            (std::vector<std::string>{"valid-1", "valid-2"}));
  // Once marked deleted, a key is no longer returned.
  ASSERT_TRUE(recognition_keys::mark_deleted(db(), "valid-1", t0 + 2 * minute));
  EXPECT_EQ(TALVORA_OK(recognition_keys::to_delete(db(), s.id, t0 + 2 * minute)),
            (std::vector<std::string>{"valid-2"}));
  // A second key with an id already in use is refused.
  EXPECT_FALSE(recognition_keys::add(db(), s.id, "valid-2", t0, t0)) << "a key id is unique";
}

// Runs each test above on SQLite and on PostgreSQL.
TALVORA_AREA_ON_BOTH_BACKENDS(Usage, UsageStore);

}  // namespace
}  // namespace talvora::server::store::test
