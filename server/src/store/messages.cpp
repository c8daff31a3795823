#include "store/messages.hpp"

namespace talvora::server::store::messages {

Result<std::int64_t> append(Database& db, std::string_view user_id, std::string_view session_id,
                            const std::vector<Message>& batch, std::int64_t store_after_end_ms,
                            std::int64_t now) {
  for (const auto& m : batch)
    if (m.role != "interviewer" && m.role != "ai_response")
      return fail(Error::bad_request("Each message needs a role and a content"));
  const auto n = static_cast<std::int64_t>(batch.size());
  return db.transaction([&](Tx& tx) -> Result<std::int64_t> {
    // Reserving the sequence numbers locks the session's row: batches never interleave.
    auto row = tx.one("no such session",
                      "UPDATE sessions SET message_count = message_count + $3 "
                      "WHERE id = $1 AND user_id = $2 RETURNING message_count, ended_at",
                      session_id, user_id, n);
    if (!row) return fail(row.error());
    if (auto ended = row->opt_integer(1); ended && now - *ended > store_after_end_ms)
      return fail(Error::unauthorized("Invalid or expired session token"));
    std::int64_t seq = row->integer(0) - n;
    for (const auto& m : batch) {
      auto done = tx.exec(
          "INSERT INTO messages (session_id, seq, role, content, question_detected, created_at) "
          "VALUES ($1, $2, $3, $4, $5, $6)",
          session_id, seq++, m.role, m.content, m.question_detected, now);
      if (!done) return fail(done.error());
    }
    return n;
  });
}

Result<std::vector<Message>> list(Database& db, std::string_view user_id,
                                  std::string_view session_id) {
  return db.read([&](Tx& tx) -> Result<std::vector<Message>> {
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
