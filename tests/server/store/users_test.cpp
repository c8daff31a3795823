// Accounts and refresh tokens.
#include <gtest/gtest.h>

#include "backends.hpp"

namespace talvora::server::store::test {
namespace {

using Users = StoreTest;

// Emails are stored trimmed and lowercased, found whatever their case, and refused as a conflict
// when only the case differs. Starting credits appear as one ledger entry with reason initial.
TEST_P(Users, EmailsAreUniqueWhateverTheirCase) {
  User made = TALVORA_OK(
      users::create(db(), {.email = "  Ada@Example.COM ", .full_name = "Ada", .credits = 3}, 10));
  EXPECT_EQ(made.email, "ada@example.com");
  EXPECT_EQ(made.credits, 3);

  User found = TALVORA_OK(users::find_by_email(db(), "ADA@example.com"));
  EXPECT_EQ(found.id, made.id);
  EXPECT_EQ(found.full_name, "Ada");
  EXPECT_EQ(found.credits, 3);
  EXPECT_FALSE(found.password_hash);
  EXPECT_EQ(TALVORA_OK(users::find_by_id(db(), made.id)).email, "ada@example.com");

  auto taken = users::create(db(), {.email = "ada@EXAMPLE.com"}, 11);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, Error::Kind::conflict);
  EXPECT_EQ(users::find_by_email(db(), "bob@example.com").error().kind, Error::Kind::not_found);

  auto ledger = TALVORA_OK(credits::ledger(db(), made.id));
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].reason, "initial");
  EXPECT_EQ(ledger[0].delta, 3);
}

TEST_P(Users, ListPasswordAndBalance) {
  User a = make_user(), b = make_user(), c = make_user();
  // With a, b and c made in that order, arguments 2 and 1 give b then c: two users after skipping
  // the first.
  auto page = TALVORA_OK(users::list(db(), 2, 1));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].id, b.id);
  EXPECT_EQ(page[1].id, c.id);

  ASSERT_TRUE(users::set_password_hash(db(), a.id, "$argon2id$v=19$x"));
  EXPECT_EQ(TALVORA_OK(users::find_by_id(db(), a.id)).password_hash, "$argon2id$v=19$x");
  // Setting a password for an unknown id is not_found rather than a silent no-op.
  EXPECT_EQ(users::set_password_hash(db(), "nobody", "h").error().kind, Error::Kind::not_found);

  ASSERT_TRUE(credits::set(db(), a.id, 7, "admin", 20));
  ASSERT_TRUE(credits::set(db(), a.id, 4, "admin", 21));
  EXPECT_EQ(TALVORA_OK(credits::balance(db(), a.id)), 4);
  // Each set records the change, not the new balance, and the ledger lists newest first: its first
  // entry is the step from 7 to 4, with delta -3.
  auto ledger = TALVORA_OK(credits::ledger(db(), a.id));
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0].delta, -3);
  EXPECT_EQ(ledger[0].balance_after, 4);
  EXPECT_FALSE(credits::set(db(), a.id, -1, "admin", 22));
}

// Disabling marks the account, ends its live session at the disable time, and makes its refresh
// tokens refuse rotation with unauthorized.
TEST_P(Users, DisablingRevokesTokensAndEndsSessions) {
  User u = make_user(1);
  ASSERT_TRUE(refresh_tokens::issue(db(), u.id, "h1", 1'000'000, 100));
  Session s = TALVORA_OK(
      sessions::start(db(), {.user_id = u.id, .mode = "full", .token_hash = "st"}, {}, 100));
  ASSERT_TRUE(users::disable(db(), u.id, 200));

  EXPECT_TRUE(TALVORA_OK(users::find_by_id(db(), u.id)).disabled);
  EXPECT_EQ(TALVORA_OK(sessions::find(db(), u.id, s.id)).ended_at, 200);
  auto refused = refresh_tokens::rotate(db(), "h1", "h2", 1'000'000, 300);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::unauthorized);
}

TALVORA_ON_BOTH_BACKENDS(Users);

using RefreshTokens = StoreTest;

// A rotation keeps the family, marks the old token used at the rotation time and issues the
// successor. Another issue for the same user starts a separate family.
TEST_P(RefreshTokens, RotationChainsAndReuseRevokesTheFamily) {
  User u = make_user();
  RefreshToken first = TALVORA_OK(refresh_tokens::issue(db(), u.id, "t1", 10'000, 100));
  RefreshToken other = TALVORA_OK(refresh_tokens::issue(db(), u.id, "o1", 10'000, 100));
  RefreshToken second = TALVORA_OK(refresh_tokens::rotate(db(), "t1", "t2", 20'000, 200));
  EXPECT_EQ(second.family_id, first.family_id);
  EXPECT_EQ(second.user_id, u.id);
  EXPECT_EQ(TALVORA_OK(refresh_tokens::find(db(), "t1")).used_at, 200);
  ASSERT_TRUE(refresh_tokens::rotate(db(), "t2", "t3", 20'000, 300));

  // t1 presented again: someone else holds a copy. Refused, and t3 with it.
  auto reused = refresh_tokens::rotate(db(), "t1", "x", 20'000, 400);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().kind, Error::Kind::conflict);
  // Reusing t1 is a conflict and revokes the whole family at that moment, down to t3, which then
  // can no longer rotate; x is never stored.
  EXPECT_EQ(TALVORA_OK(refresh_tokens::find(db(), "t3")).revoked_at, 400);
  EXPECT_EQ(refresh_tokens::rotate(db(), "t3", "t4", 20'000, 500).error().kind,
            Error::Kind::unauthorized);
  EXPECT_EQ(refresh_tokens::find(db(), "x").error().kind, Error::Kind::not_found);
  // The account's other sign-in is untouched.
  EXPECT_TRUE(refresh_tokens::rotate(db(), "o1", "o2", 20'000, 500));
  EXPECT_NE(other.family_id, first.family_id);
}

TEST_P(RefreshTokens, RefusalsByKind) {
  User u = make_user();
  ASSERT_TRUE(refresh_tokens::issue(db(), u.id, "live", 10'000, 100));
  // Expiries are moments, not lifetimes: old, issued at 100 with 500, is expired by the time of
  // the rotation at 1000.
  ASSERT_TRUE(refresh_tokens::issue(db(), u.id, "old", 500, 100));
  ASSERT_TRUE(refresh_tokens::issue(db(), u.id, "signed-out", 10'000, 100));
  ASSERT_TRUE(refresh_tokens::revoke_family_of(db(), "signed-out", 200));
  struct Case {
    const char* token;
    Error::Kind kind;
  } cases[] = {
      {"unknown", Error::Kind::not_found},
      {"old", Error::Kind::unauthorized},         // expired at 500
      {"signed-out", Error::Kind::unauthorized},  // revoked
  };
  for (const auto& c : cases) {
    auto r = refresh_tokens::rotate(db(), c.token, std::string("new-") + c.token, 20'000, 1000);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().kind, c.kind) << c.token << ": " << r.error().message;
  }
  // Revoking all counts only tokens not yet revoked: live and the expired old, but not signed-out.
  EXPECT_EQ(TALVORA_OK(refresh_tokens::revoke_all(db(), u.id, 1100)), 2);  // live and old
  EXPECT_FALSE(refresh_tokens::rotate(db(), "live", "n", 20'000, 1200));
}

// Eight concurrent rotations of one token must yield exactly one success, so the token cannot fork
// into two successors.
TEST_P(RefreshTokens, ConcurrentRedemptionsOfOneTokenYieldOneSuccessor) {
  User u = make_user();
  ASSERT_TRUE(refresh_tokens::issue(db(), u.id, "t", 10'000, 100));
  int rotated = run_together(8, [&](int i) {
    return refresh_tokens::rotate(db(), "t", "t-" + std::to_string(i), 20'000, 200).has_value();
  });
  EXPECT_EQ(rotated, 1);
}

TALVORA_ON_BOTH_BACKENDS(RefreshTokens);

}  // namespace
}  // namespace talvora::server::store::test
