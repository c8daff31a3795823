// Interview sessions: start (charging the first block or claiming the free session), heartbeats
// that bill further blocks, recognition-key refreshes, end, and the account's past sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace talvora::server::store {

struct SessionRules {
  std::int64_t free_session_ms = 600'000;
  std::int64_t free_cooldown_ms = 900'000;
  std::int64_t full_block_ms = 1'800'000;
  std::int64_t full_cap_ms = 14'400'000;
  std::int64_t out_of_credit_grace_ms = 120'000;
  std::int64_t free_overrun_ms = 60'000;  // a free session ends this long after its hard end
  std::int64_t store_after_end_ms = 600'000;
  std::int64_t key_refresh_window_ms = 60'000;
  std::int64_t key_refresh_limit = 5;
};

// What the app sent to start the session.
struct SessionSetup {
  std::string company;
  std::string job_description;
  std::string resume_content;
  std::string extra_instructions;
  std::string language;
  std::string client_instance_id;
  std::string app_version;
};

struct Session {
  std::string id;
  std::string user_id;
  std::string mode;  // "free" or "full"
  SessionSetup setup;
  std::string token_hash;
  std::int64_t started_at = 0;
  std::int64_t paid_until = 0;
  std::int64_t hard_end_at = 0;
  std::optional<std::int64_t> ended_at;
  std::optional<std::string> end_reason;
  std::int64_t heartbeats = 0;
  std::int64_t key_refreshes = 0;
  std::int64_t message_count = 0;

  bool live() const { return !ended_at.has_value(); }
};

// An item of the account's past sessions.
struct SessionSummary {
  std::string id;
  std::string company;
  std::string mode;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::int64_t ai_requests_count = 0;
};

struct NewSession {
  std::string user_id;
  std::string mode;  // "free" or "full"
  SessionSetup setup;
  std::string token_hash;  // SHA-256 (hex) of the session token
  std::string id;          // empty: a new UUID
};

// What a sweep did: sessions it ended, and sessions it could not look at (the database failed; the
// next sweep tries them again).
struct Swept {
  std::int64_t ended = 0;
  std::int64_t failed = 0;
};

namespace sessions {

// In one transaction: a full session takes one credit (payment_required without), a free one
// claims the free session (conflict during the cooldown); the user's other live sessions end
// ("server_ended").
Result<Session> start(Database& db, const NewSession& session, const SessionRules& rules,
                      std::int64_t now);

// The user's session of that id; not_found for another account's.
Result<Session> find(Database& db, std::string_view user_id, std::string_view session_id);
// The session of a session token (ended ones too: the caller decides).
Result<Session> find_by_token_hash(Database& db, std::string_view token_hash);
// The user's most recently started live session.
Result<Session> find_live(Database& db, std::string_view user_id);

// Counts a heartbeat and bills the session up to `now`: a full session pays one credit for each
// block begun, and ends at its cap or when it has been unpaid for the grace time; a free one ends
// past its hard end. An ended session only counts the heartbeat.
Result<Session> heartbeat(Database& db, std::string_view user_id, std::string_view session_id,
                          const SessionRules& rules, std::int64_t now);
// Pays one more block of a live full session: paid_until moves by one block. payment_required
// without credits; conflict when the session is not live or not a full one.
Result<Session> extend(Database& db, std::string_view user_id, std::string_view session_id,
                       const SessionRules& rules, std::int64_t now);

// Ends the session with `reason`; ending an ended session changes nothing.
Result<Session> end(Database& db, std::string_view user_id, std::string_view session_id,
                    std::string_view reason, std::int64_t now);
// Ends every live session of the user (within a transaction).
Result<void> end_live(Tx& tx, std::string_view user_id, std::string_view reason, std::int64_t now);

// Counts a recognition-key refresh of a live session: too_many beyond the rules' limit within
// their window, not_found for a session that is not the user's or not live.
Result<Session> record_key_refresh(Database& db, std::string_view user_id,
                                   std::string_view session_id, const SessionRules& rules,
                                   std::int64_t now);

// Ends every live session that a heartbeat at `now` would end: the same billing decides, so the
// columns, the end reason and the credits are the heartbeat's. A session that billing would keep
// running (a full one whose missed blocks the balance can pay) is left as it is, unbilled: only
// its own heartbeat pays for it. Each session in a transaction of its own; a session another
// instance or request ended first is left alone.
Result<Swept> sweep(Database& db, const SessionRules& rules, std::int64_t now);

// Newest first.
Result<std::vector<SessionSummary>> list(Database& db, std::string_view user_id,
                                         std::int64_t limit = 100);

}  // namespace sessions
}  // namespace talvora::server::store
