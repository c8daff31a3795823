/*
 * Stores batches of interviewer and ai_response messages for a session owned by the given user and
 * lists them back in sequence order. append checks every role before any database work, numbers
 * new messages from the session's message_count, skips client ids already seen, and writes the new
 * count back in the same transaction. list confirms ownership before reading, so a session of
 * another user looks absent.
 */
#include "store/messages.hpp"

#include <optional>
#include <set>

namespace talvora::server::store::messages {

Result<std::int64_t> append(Database& db, std::string_view user_id, std::string_view session_id,
                            const std::vector<Message>& batch, std::int64_t store_after_end_ms,
                            std::int64_t now) {
  // One bad role rejects the whole batch before a transaction is opened, so nothing from it is
  // stored.
  for (const auto& m : batch)
    if (m.role != "interviewer" && m.role != "ai_response")
      return fail(Error::bad_request("Each message needs a role and a content"));
  return db.transaction([&](Tx& tx) -> Result<std::int64_t> {
    // Touching the session's row locks it: batches never interleave.
    auto row = tx.one("no such session",
                      "UPDATE sessions SET message_count = message_count "
                      "WHERE id = $1 AND user_id = $2 RETURNING message_count, ended_at",
                      session_id, user_id);
    // A missing session and another user's session both give not_found.
    if (!row) return fail(row.error());
    // An ended session still accepts messages for store_after_end_ms: ended at 1,000 with a window
    // of 5,000, now = 7,000 gives 6,000 and is refused, while 6,000 exactly is accepted.
    if (auto ended = row->opt_integer(1); ended && now - *ended > store_after_end_ms)
      return fail(Error::unauthorized("Invalid or expired session token"));
    std::int64_t seq = row->integer(0);
    // The views point into the batch's own strings, which live for the whole call.
    std::set<std::string_view> in_batch;
    for (const auto& m : batch) {
      if (!m.client_id.empty()) {
        // Within one batch the first message with a given client id wins.
        if (!in_batch.insert(m.client_id).second) continue;
        auto held = tx.exec("SELECT 1 FROM messages WHERE session_id = $1 AND client_id = $2",
                            session_id, m.client_id);
        if (!held) return fail(held.error());
        // A message already stored under this client id is skipped without consuming a sequence
        // number, so a resent batch adds nothing twice.
        if (!held->rows.empty()) continue;
      }
      auto done = tx.exec(
          "INSERT INTO messages (session_id, seq, role, content, question_detected, created_at, "
          "client_id) VALUES ($1, $2, $3, $4, $5, $6, $7)",
          session_id, seq++, m.role, m.content, m.question_detected, now,
          m.client_id.empty() ? std::optional<std::string>() : std::optional(m.client_id));
      if (!done) return fail(done.error());
    }
    // The count of inserted messages: starting at 4 with three inserted and one skipped, seq ends
    // at 7 and 3 is returned.
    const std::int64_t stored = seq - row->integer(0);
    auto counted = tx.exec("UPDATE sessions SET message_count = $2 WHERE id = $1", session_id, seq);
    if (!counted) return fail(counted.error());
    return stored;
  });
}

Result<std::vector<Message>> list(Database& db, std::string_view user_id,
                                  std::string_view session_id) {
  return db.read([&](Tx& tx) -> Result<std::vector<Message>> {
    // Checking ownership first makes another user's session id a not_found rather than an empty
    // list.
    auto owner = tx.one("no such session", "SELECT 1 FROM sessions WHERE id = $1 AND user_id = $2",
                        session_id, user_id);
    if (!owner) return fail(owner.error());
    auto rows = tx.exec(
        "SELECT role, content, question_detected, created_at FROM messages WHERE session_id = $1 "
        "ORDER BY seq",
        session_id);
    if (!rows) return fail(rows.error());
    std::vector<Message> out;
    for (const auto& r : rows->rows)
      out.push_back({r.text(0), r.text(1), r.boolean(2), r.integer(3)});
    return out;
  });
}

}  // namespace talvora::server::store::messages
