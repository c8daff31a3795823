// Sessions and their credits, messages and résumés; every row stays its owner's.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "backends.hpp"

namespace talvora::server::store::test {
namespace {

// The start of every test's clock, in milliseconds like the rule lengths added to it; every other
// moment in these tests is an offset from it.
constexpr std::int64_t t0 = 1'700'000'000'000;
const SessionRules rules;  // the defaults: 10 min free, 15 min cooldown, 30 min blocks

// The error of a call that should have failed.
template <class T>
Error error_of(const Result<T>& r) {
  // A call that wrongly succeeded yields an internal error, so the check on its kind fails instead
  // of reading an error that is not there.
  return r ? Error::internal("succeeded") : r.error();
}

class Sessions : public StoreTest {
 protected:
  // Starts a session for `u` at `at` with a fixed setup. Each call takes the next token hash
  // (token-1, token-2 and so on), so no two sessions in a test share one.
  Result<Session> start(const User& u, std::string mode, std::int64_t at) {
    return sessions::start(db(),
                           {.user_id = u.id,
                            .mode = std::move(mode),
                            .setup = {.company = "Northwind", .language = "en"},
                            .token_hash = "token-" + std::to_string(++tokens_)},
                           rules, at);
  }
  int tokens_ = 0;
};

// With 2 credits, each full start charges one. Starting b ends the live a at b's start time. A
// third start at balance 0 is refused with payment_required, leaving b live and no third charge in
// the ledger.
TEST_P(Sessions, AFullStartChargesOneCreditAndEndsTheOtherLiveSession) {
  User u = make_user(2);
  Session a = TALVORA_OK(start(u, "full", t0));
  // A full session is paid one block ahead when it starts, and its hard end is the full-session
  // cap.
  EXPECT_EQ(a.paid_until, t0 + rules.full_block_ms);
  EXPECT_EQ(a.hard_end_at, t0 + rules.full_cap_ms);
  Session b = TALVORA_OK(start(u, "full", t0 + 1000));
  EXPECT_EQ(TALVORA_OK(credits::balance(db(), u.id)), 0);

  Session old = TALVORA_OK(sessions::find(db(), u.id, a.id));
  EXPECT_EQ(old.ended_at, t0 + 1000);
  EXPECT_EQ(old.end_reason, "server_ended");
  EXPECT_EQ(TALVORA_OK(sessions::find_live(db(), u.id)).id, b.id);
  Session by_token = TALVORA_OK(sessions::find_by_token_hash(db(), b.token_hash));
  EXPECT_EQ(by_token.id, b.id);
  EXPECT_EQ(by_token.setup.company, "Northwind");

  auto broke = start(u, "full", t0 + 2000);
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().kind, Error::Kind::payment_required);
  EXPECT_EQ(TALVORA_OK(sessions::find_live(db(), u.id)).id, b.id);  // nothing changed
  auto ledger = TALVORA_OK(credits::ledger(db(), u.id));
  EXPECT_EQ(std::ranges::count(ledger, std::string("session_start"), &LedgerEntry::reason), 2);
}

// A free start is refused while a free session is open, and again from its recorded end until
// exactly free_cooldown_ms later.
TEST_P(Sessions, TheFreeSessionWaitsForItsCooldown) {
  User u = make_user();
  Session free = TALVORA_OK(start(u, "free", t0));
  EXPECT_EQ(free.hard_end_at, t0 + rules.free_session_ms);
  EXPECT_EQ(start(u, "free", t0 + 1).error().kind, Error::Kind::conflict);  // still open

  const std::int64_t ended = t0 + 60'000;
  // Ending the free session is what stores last_free_session_end on the user, the moment the
  // cooldown counts from.
  ASSERT_TRUE(sessions::end(db(), u.id, free.id, "user_ended", ended));
  EXPECT_EQ(TALVORA_OK(users::find_by_id(db(), u.id)).last_free_session_end, ended);
  // The allowed case comes last: its start opens a new free session, after which any later start
  // would be refused as still open.
  struct Case {
    std::int64_t at;
    bool allowed;
  } cases[] = {{ended + 1, false},
               {ended + rules.free_cooldown_ms - 1, false},
               {ended + rules.free_cooldown_ms, true}};
  for (const auto& c : cases) {
    auto again = start(u, "free", c.at);
    EXPECT_EQ(again.has_value(), c.allowed) << c.at - ended;
    // The exact message tells the cooldown apart from the still-open refusal, since both have kind
    // conflict.
    if (!c.allowed) EXPECT_EQ(again.error(), Error::conflict("Free session cooldown active"));
  }
}

// The first session is never ended, yet in the end it no longer blocks a free start; its cooldown
// runs from the latest moment it could have ended.
TEST_P(Sessions, AnAbandonedFreeSessionBlocksUntilItsCooldownFromTheLatestEnd) {
  User u = make_user();
  ASSERT_TRUE(start(u, "free", t0));  // never ended: no heartbeat, no end
  // The latest end is the free time plus the overrun past it, which is when a heartbeat ends a
  // free session in the heartbeat cases.
  const std::int64_t latest = t0 + rules.free_session_ms + rules.free_overrun_ms;
  EXPECT_FALSE(start(u, "free", latest + rules.free_cooldown_ms - 1));
  EXPECT_TRUE(start(u, "free", latest + rules.free_cooldown_ms));
}

// Each case starts a fresh user's session at t0, with the full start taking one credit. It then
// sends a single heartbeat at t0 + at and checks what that heartbeat billed and whether it ended
// the session.
TEST_P(Sessions, HeartbeatsBillBlocksAndEndSessionsPastTheirLimits) {
  const std::int64_t block = rules.full_block_ms;
  // A block is bought once now reaches paid_until. With 3 credits, 2 remain after the start; a
  // heartbeat at 3 blocks buys blocks two and three, paid_until becomes t0 + 3 blocks, and the
  // unpaid fourth block is still within the grace. At the cap nothing more is bought: 19 of 20
  // credits remain and paid_until stays at one block.
  struct Case {
    const char* name;
    std::string mode;
    std::int64_t credits;  // before the start
    std::int64_t at;       // of the heartbeat, after the start
    std::int64_t paid_blocks;
    std::int64_t credits_after;
    bool ended;
  } cases[] = {
      {"within the first block", "full", 3, block - 1, 1, 2, false},
      {"second block begins", "full", 3, block, 2, 1, false},
      {"missed blocks are paid up to the balance", "full", 3, 3 * block, 3, 0, false},
      {"unpaid within the grace", "full", 1, block + rules.out_of_credit_grace_ms - 1, 1, 0, false},
      {"unpaid past the grace", "full", 1, block + rules.out_of_credit_grace_ms, 1, 0, true},
      {"at the cap", "full", 20, rules.full_cap_ms, 1, 19, true},
      {"free before its overrun", "free", 0, rules.free_session_ms + rules.free_overrun_ms - 1, 0,
       0, false},
      {"free past its overrun", "free", 0, rules.free_session_ms + rules.free_overrun_ms, 0, 0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User u = make_user(c.credits);
    Session s = TALVORA_OK(start(u, c.mode, t0));
    // The returned session and the stored one must agree, so the heartbeat writes back what it
    // decided.
    Session beat = TALVORA_OK(sessions::heartbeat(db(), u.id, s.id, rules, t0 + c.at));
    EXPECT_EQ(beat.heartbeats, 1);
    if (c.mode == "full") EXPECT_EQ(beat.paid_until, t0 + c.paid_blocks * block);
    EXPECT_EQ(beat.ended_at.has_value(), c.ended);
    EXPECT_EQ(TALVORA_OK(credits::balance(db(), u.id)), c.credits_after);
    Session stored = TALVORA_OK(sessions::find(db(), u.id, s.id));
    EXPECT_EQ(stored.paid_until, beat.paid_until);
    EXPECT_EQ(stored.ended_at, beat.ended_at);
    // A free session ended by a heartbeat starts its cooldown at the heartbeat's time.
    if (c.ended && c.mode == "free")
      EXPECT_EQ(TALVORA_OK(users::find_by_id(db(), u.id)).last_free_session_end, t0 + c.at);
  }
}

// A sweep at a moment ends a silent session exactly as a heartbeat at that moment ends its twin
// (same end, same paid time, same credits, same free-session cooldown), never counts a heartbeat,
// and leaves alone, unbilled, a session the heartbeat would keep running.
TEST_P(Sessions, ASweepEndsWhatAHeartbeatWouldEndAndBillsNothingElse) {
  const std::int64_t block = rules.full_block_ms;
  const std::int64_t grace = rules.out_of_credit_grace_ms;
  // With 2 credits, the twin's heartbeat pays block two, so paid_until is t0 + 2 blocks and now is
  // a full grace past it: both sessions end, having paid the same block. With 4 credits, the
  // heartbeat pays blocks two to four and runs on, while the sweep charges nothing and leaves 3.
  struct Case {
    const char* name;
    std::string mode;
    std::int64_t credits;  // before the start
    std::int64_t at;       // of the sweep and the twin's heartbeat, after the start
    bool ended;
  } cases[] = {
      {"within the first block", "full", 3, block - 1, false},
      {"unpaid within the grace", "full", 1, block + grace - 1, false},
      {"unpaid past the grace", "full", 1, block + grace, true},
      {"missed blocks the balance pays", "full", 4, 3 * block + grace, false},
      {"pays one block, then out of credit", "full", 2, 2 * block + grace, true},
      {"at the cap", "full", 20, rules.full_cap_ms, true},
      {"free before its overrun", "free", 0, rules.free_session_ms + rules.free_overrun_ms - 1,
       false},
      {"free past its overrun", "free", 0, rules.free_session_ms + rules.free_overrun_ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User swept_user = make_user(c.credits);
    User beating_user = make_user(c.credits);
    Session silent = TALVORA_OK(start(swept_user, c.mode, t0));
    Session twin = TALVORA_OK(start(beating_user, c.mode, t0));
    const std::int64_t now = t0 + c.at;
    // The twin is beaten before the sweep, so an ending twin is already ended and the sweep's
    // count covers the silent session alone.
    Session beaten = TALVORA_OK(sessions::heartbeat(db(), beating_user.id, twin.id, rules, now));
    // Checks the case's expectation against the heartbeat itself, so the sweep is then compared
    // with a known outcome.
    ASSERT_EQ(!beaten.live(), c.ended);

    // Earlier cases' sessions were all ended at the end of their loop pass, so they add nothing to
    // this sweep's count.
    Swept swept = TALVORA_OK(sessions::sweep(db(), rules, now));
    EXPECT_EQ(swept.ended, c.ended ? 1 : 0);
    EXPECT_EQ(swept.failed, 0);
    Session after = TALVORA_OK(sessions::find(db(), swept_user.id, silent.id));
    EXPECT_EQ(after.heartbeats, 0);
    User payer = TALVORA_OK(users::find_by_id(db(), swept_user.id));
    if (c.ended) {
      User twin_payer = TALVORA_OK(users::find_by_id(db(), beating_user.id));
      EXPECT_EQ(after.ended_at, beaten.ended_at);
      EXPECT_EQ(after.end_reason, beaten.end_reason);
      EXPECT_EQ(after.paid_until, beaten.paid_until);
      EXPECT_EQ(payer.credits, twin_payer.credits);
      EXPECT_EQ(payer.last_free_session_end, twin_payer.last_free_session_end);
    } else {
      EXPECT_TRUE(after.live());
      EXPECT_EQ(after.paid_until, silent.paid_until);
      // The user row and the balance call agree, and only the start's credit is gone for a full
      // session.
      EXPECT_EQ(payer.credits, TALVORA_OK(credits::balance(db(), swept_user.id)));
      EXPECT_EQ(payer.credits, c.mode == "full" ? c.credits - 1 : 0);
    }
    // A second sweep finds nothing more to do; then the case's sessions end, out of the next
    // case's way.
    EXPECT_EQ(TALVORA_OK(sessions::sweep(db(), rules, now)).ended, 0);
    ASSERT_TRUE(sessions::end(db(), swept_user.id, silent.id, "user_ended", now));
    ASSERT_TRUE(sessions::end(db(), beating_user.id, twin.id, "user_ended", now));
  }
}

// The start already charged block 0 of s. Charging that same block again inside a transaction is a
// conflict, and the failed transaction leaves the balance at 2.
TEST_P(Sessions, ABlockOfASessionIsChargedOnce) {
  User u = make_user(3);
  Session s = TALVORA_OK(start(u, "full", t0));  // block 0
  auto again = db().transaction(
      [&](Tx& tx) { return credits::charge(tx, u.id, 1, "session_start", s.id, 0, t0 + 1); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Error::Kind::conflict);
  EXPECT_EQ(TALVORA_OK(credits::balance(db(), u.id)), 2);
}

// With 2 credits, the start pays one block and extend buys the second. A further extend with none
// left is payment_required, and once ended the session cannot be extended even after a credit is
// added.
TEST_P(Sessions, ExtendPaysOneBlockOfALiveFullSession) {
  User u = make_user(2);
  Session s = TALVORA_OK(start(u, "full", t0));
  EXPECT_EQ(TALVORA_OK(sessions::extend(db(), u.id, s.id, rules, t0 + 5)).paid_until,
            t0 + 2 * rules.full_block_ms);
  EXPECT_EQ(sessions::extend(db(), u.id, s.id, rules, t0 + 6).error().kind,
            Error::Kind::payment_required);
  ASSERT_TRUE(sessions::end(db(), u.id, s.id, "user_ended", t0 + 7));
  ASSERT_TRUE(credits::add(db(), u.id, 1, "test", t0 + 8));
  EXPECT_EQ(sessions::extend(db(), u.id, s.id, rules, t0 + 9).error().kind, Error::Kind::conflict);
}

// The reason finished is refused with bad_request. A second end is no error and returns the first
// end's time and reason unchanged.
TEST_P(Sessions, EndingTwiceKeepsTheFirstEnd) {
  User u = make_user(1);
  Session s = TALVORA_OK(start(u, "full", t0));
  EXPECT_EQ(sessions::end(db(), u.id, s.id, "finished", t0).error().kind, Error::Kind::bad_request);
  ASSERT_TRUE(sessions::end(db(), u.id, s.id, "user_ended", t0 + 10));
  Session again = TALVORA_OK(sessions::end(db(), u.id, s.id, "server_ended", t0 + 20));
  EXPECT_EQ(again.ended_at, t0 + 10);
  EXPECT_EQ(again.end_reason, "user_ended");
  EXPECT_EQ(sessions::find_live(db(), u.id).error().kind, Error::Kind::not_found);
}

// Refreshes up to the limit are accepted inside the window, and the next is refused with too_many.
// One made window_ms after the first is accepted again.
TEST_P(Sessions, KeyRefreshesAreLimitedPerWindow) {
  User u = make_user(1);
  Session s = TALVORA_OK(start(u, "full", t0));
  for (int i = 0; i < rules.key_refresh_limit; ++i)
    ASSERT_TRUE(sessions::record_key_refresh(db(), u.id, s.id, rules, t0 + i));
  EXPECT_EQ(sessions::record_key_refresh(db(), u.id, s.id, rules, t0 + 10).error().kind,
            Error::Kind::too_many);
  Session later = TALVORA_OK(
      sessions::record_key_refresh(db(), u.id, s.id, rules, t0 + rules.key_refresh_window_ms));
  EXPECT_EQ(later.key_refreshes, rules.key_refresh_limit + 1);  // the refused one is not counted
}

// A batch the app gave up on may have been stored after all; its kept copy, sent again later and
// perhaps merged with newer messages, must not store the same messages twice.
TEST_P(Sessions, AMessageSentAgainWithItsIdIsStoredOnce) {
  User u = make_user(2);
  Session s = TALVORA_OK(start(u, "full", t0));
  const Message q{"interviewer", "Why us?", true, 0, "id-q"};
  const Message a{"ai_response", "Because.", false, 0, "id-a"};
  const Message later{"interviewer", "And then?", true, 0, "id-later"};
  const Message no_id{"ai_response", "Same words", false, 0, ""};
  // Returns how many messages of the batch were newly stored, not how many were sent.
  auto append = [&](std::vector<Message> batch) {
    return TALVORA_OK(messages::append(db(), u.id, s.id, batch, rules.store_after_end_ms, t0 + 1));
  };
  EXPECT_EQ(append({q, a}), 2);
  EXPECT_EQ(append({q, a, later}), 1);   // the kept copy, merged with a newer one
  EXPECT_EQ(append({later, later}), 0);  // twice in one batch, and already held
  EXPECT_EQ(append({no_id, no_id}), 2);  // without ids nothing can be told apart
  auto stored = TALVORA_OK(messages::list(db(), u.id, s.id));
  std::vector<std::string> contents;
  for (const auto& m : stored) contents.push_back(m.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"Why us?", "Because.", "And then?", "Same words",
                                                "Same words"}));
  // The same id in another session is another message.
  Session other = TALVORA_OK(start(u, "full", t0 + 2));
  EXPECT_EQ(
      TALVORA_OK(messages::append(db(), u.id, other.id, {q}, rules.store_after_end_ms, t0 + 3)), 1);
}

// Messages may still be stored up to store_after_end_ms after the end, the boundary included; one
// millisecond later they are refused with unauthorized. The role candidate is refused with
// bad_request whenever it comes.
TEST_P(Sessions, MessagesAreKeptInOrderUntilAWhileAfterTheEnd) {
  User u = make_user(1);
  Session s = TALVORA_OK(start(u, "full", t0));
  ASSERT_EQ(TALVORA_OK(messages::append(db(), u.id, s.id,
                                        {{"interviewer", "Why us?", true}, {"ai_response", "A"}},
                                        rules.store_after_end_ms, t0 + 1)),
            2);
  ASSERT_TRUE(sessions::end(db(), u.id, s.id, "user_ended", t0 + 2));
  EXPECT_TRUE(messages::append(db(), u.id, s.id, {{"ai_response", "B"}}, rules.store_after_end_ms,
                               t0 + 2 + rules.store_after_end_ms));
  EXPECT_EQ(messages::append(db(), u.id, s.id, {{"ai_response", "late"}}, rules.store_after_end_ms,
                             t0 + 3 + rules.store_after_end_ms)
                .error()
                .kind,
            Error::Kind::unauthorized);
  EXPECT_EQ(
      messages::append(db(), u.id, s.id, {{"candidate", "x"}}, rules.store_after_end_ms, t0 + 3)
          .error()
          .kind,
      Error::Kind::bad_request);

  auto stored = TALVORA_OK(messages::list(db(), u.id, s.id));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].content, "Why us?");
  EXPECT_TRUE(stored[0].question_detected);
  EXPECT_EQ(stored[1].content, "A");
  EXPECT_FALSE(stored[1].question_detected);
  EXPECT_EQ(stored[2].content, "B");

  auto past = TALVORA_OK(sessions::list(db(), u.id));
  ASSERT_EQ(past.size(), 1u);
  // Two ai_response messages were stored, A and B, and the count includes B even though it came
  // after the end.
  EXPECT_EQ(past[0].ai_requests_count, 2);
  EXPECT_EQ(past[0].ended_at, t0 + 2);
  EXPECT_EQ(past[0].company, "Northwind");
}

// Each start ends the one before, yet all three are listed, the latest started first. A user with
// no sessions gets an empty list.
TEST_P(Sessions, PastSessionsNewestFirst) {
  User u = make_user(3);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(TALVORA_OK(start(u, "full", t0 + i)).id);
  auto past = TALVORA_OK(sessions::list(db(), u.id));
  ASSERT_EQ(past.size(), 3u);
  EXPECT_EQ(past[0].id, ids[2]);
  EXPECT_EQ(past[2].id, ids[0]);
  EXPECT_TRUE(TALVORA_OK(sessions::list(db(), make_user().id)).empty());
}

// Résumés are listed newest first and can be removed by the app's client id or by the server's id.
// Since a was already removed by its client id, removing it by its own id finds nothing.
TEST_P(Sessions, ResumesAreKeptPerAccount) {
  User u = make_user();
  Resume a = TALVORA_OK(resumes::insert(db(), u.id, "client-1", "cv.pdf", "Ada's text", t0));
  Resume b = TALVORA_OK(resumes::insert(db(), u.id, std::nullopt, "cv2.txt", "More", t0 + 1));
  auto mine = TALVORA_OK(resumes::list(db(), u.id));
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].id, b.id);
  EXPECT_EQ(mine[1].client_id, "client-1");
  EXPECT_EQ(TALVORA_OK(resumes::remove(db(), u.id, "client-1")), 1);  // by the app's id
  EXPECT_EQ(TALVORA_OK(resumes::remove(db(), u.id, b.id)), 1);        // by ours
  EXPECT_EQ(resumes::remove(db(), u.id, a.id).error().kind, Error::Kind::not_found);
}

// Nothing of one account is found, changed or removed through another.
TEST_P(Sessions, AnotherAccountsRowsAreNotFound) {
  User owner = make_user(5), other = make_user(5);
  Session s = TALVORA_OK(start(owner, "full", t0));
  Resume r = TALVORA_OK(resumes::insert(db(), owner.id, "c1", "cv.txt", "text", t0));
  const std::string me = other.id;
  struct Case {
    const char* name;
    std::function<Error()> call;
  } cases[] = {
      {"find", [&] { return error_of(sessions::find(db(), me, s.id)); }},
      {"heartbeat", [&] { return error_of(sessions::heartbeat(db(), me, s.id, rules, t0 + 1)); }},
      {"extend", [&] { return error_of(sessions::extend(db(), me, s.id, rules, t0 + 1)); }},
      {"end", [&] { return error_of(sessions::end(db(), me, s.id, "user_ended", t0 + 1)); }},
      {"key refresh",
       [&] { return error_of(sessions::record_key_refresh(db(), me, s.id, rules, t0 + 1)); }},
      {"append messages",
       [&] {
         return error_of(messages::append(db(), me, s.id, {{"ai_response", "x"}}, 1000, t0 + 1));
       }},
      {"list messages", [&] { return error_of(messages::list(db(), me, s.id)); }},
      {"remove résumé by id", [&] { return error_of(resumes::remove(db(), me, r.id)); }},
      {"remove résumé by the app's id", [&] { return error_of(resumes::remove(db(), me, "c1")); }},
  };
  // Every call gets not_found, the same answer as for a row that does not exist.
  for (const auto& c : cases) EXPECT_EQ(c.call().kind, Error::Kind::not_found) << c.name;

  Session untouched = TALVORA_OK(sessions::find(db(), owner.id, s.id));
  EXPECT_TRUE(untouched.live());
  EXPECT_EQ(untouched.heartbeats, 0);
  EXPECT_EQ(untouched.paid_until, s.paid_until);
  EXPECT_EQ(untouched.message_count, 0);
  EXPECT_EQ(TALVORA_OK(resumes::list(db(), owner.id)).size(), 1u);
  EXPECT_TRUE(TALVORA_OK(resumes::list(db(), other.id)).empty());
  EXPECT_TRUE(TALVORA_OK(sessions::list(db(), other.id)).empty());
  // The refused heartbeat and extend charged nothing to the caller either.
  EXPECT_EQ(TALVORA_OK(credits::balance(db(), other.id)), 5);
}

TALVORA_ON_BOTH_BACKENDS(Sessions);

}  // namespace
}  // namespace talvora::server::store::test
