#include "store/sessions.hpp"

#include "store/credits.hpp"

namespace talvora::server::store::sessions {
namespace {

const std::string columns =
    "id, user_id, mode, company, job_description, resume_content, extra_instructions, language, "
    "client_instance_id, app_version, token_hash, started_at, paid_until, hard_end_at, ended_at, "
    "end_reason, heartbeats, key_refreshes, message_count";

Session from_row(const Row& r) {
  Session s;
  s.id = r.text(0);
  s.user_id = r.text(1);
  s.mode = r.text(2);
  s.setup = {r.text(3), r.text(4), r.text(5), r.text(6), r.text(7), r.text(8), r.text(9)};
  s.token_hash = r.text(10);
  s.started_at = r.integer(11);
  s.paid_until = r.integer(12);
  s.hard_end_at = r.integer(13);
  s.ended_at = r.opt_integer(14);
  s.end_reason = r.opt_text(15);
  s.heartbeats = r.integer(16);
  s.key_refreshes = r.integer(17);
  s.message_count = r.integer(18);
  return s;
}

// The one session `sql` (selecting or returning `columns`) finds.
template <class... A>
Result<Session> one_session(Tx& tx, std::string_view what, const std::string& sql, A&&... args) {
  auto row = tx.one(what, sql, std::forward<A>(args)...);
  if (!row) return fail(row.error());
  return from_row(*row);
}

Result<Session> read_one(Database& db, const std::string& where, std::string_view a,
                         std::string_view b = {}) {
  return db.read([&](Tx& tx) {
    std::string sql = "SELECT " + columns + " FROM sessions WHERE " + where;
    return b.empty() ? one_session(tx, "no such session", sql, a)
                     : one_session(tx, "no such session", sql, a, b);
  });
}

// The user's session, its row locked until the transaction ends; `change` is a SET list applied
// on the way (at least a no-op one).
Result<Session> lock_session(Tx& tx, std::string_view user_id, std::string_view session_id,
                             std::string_view change) {
  return one_session(tx, "no such session",
                     std::string("UPDATE sessions SET ")
                         .append(change)
                         .append(" WHERE id = $1 AND user_id = $2 RETURNING ")
                         .append(columns),
                     session_id, user_id);
}

Result<void> end_one(Tx& tx, Session& s, std::string_view reason, std::int64_t now) {
  auto done = tx.exec(
      "UPDATE sessions SET ended_at = $2, end_reason = $3 WHERE id = $1 AND ended_at IS NULL", s.id,
      now, reason);
  if (!done) return fail(done.error());
  if (done->affected == 0) return {};
  s.ended_at = now;
  s.end_reason = std::string(reason);
  if (s.mode == "free") return credits::free_ended(tx, s.user_id, now);
  return {};
}

// Charges the block that begins at paid_until and moves paid_until past it.
Result<void> pay_block(Tx& tx, Session& s, const SessionRules& rules, std::int64_t now) {
  std::int64_t block = (s.paid_until - s.started_at) / rules.full_block_ms;
  auto charged = credits::charge(tx, s.user_id, 1, "session_block", s.id, block, now);
  if (!charged) return fail(charged.error());
  auto moved = tx.exec("UPDATE sessions SET paid_until = paid_until + $2 WHERE id = $1", s.id,
                       rules.full_block_ms);
  if (!moved) return fail(moved.error());
  s.paid_until += rules.full_block_ms;
  return {};
}

Result<void> bill(Tx& tx, Session& s, const SessionRules& rules, std::int64_t now) {
  if (s.mode == "free") {
    if (now >= s.hard_end_at + rules.free_overrun_ms) return end_one(tx, s, "server_ended", now);
    return {};
  }
  if (now >= s.hard_end_at) return end_one(tx, s, "server_ended", now);
  while (now >= s.paid_until) {
    auto paid = pay_block(tx, s, rules, now);
    if (!paid && paid.error().kind == Error::Kind::payment_required) break;
    if (!paid) return paid;
  }
  if (now >= s.paid_until + rules.out_of_credit_grace_ms)
    return end_one(tx, s, "server_ended", now);
  return {};
}

bool valid_reason(std::string_view reason) {
  return reason == "user_ended" || reason == "server_ended";
}

}  // namespace

Result<Session> start(Database& db, const NewSession& n, const SessionRules& rules,
                      std::int64_t now) {
  if (n.mode != "free" && n.mode != "full")
    return fail(Error::bad_request("mode must be free or full"));
  Session s;
  s.id = n.id.empty() ? new_uuid() : n.id;
  s.user_id = n.user_id;
  s.mode = n.mode;
  s.setup = n.setup;
  s.token_hash = n.token_hash;
  s.started_at = now;
  return db.transaction([&](Tx& tx) -> Result<Session> {
    if (s.mode == "full") {
      s.paid_until = now + rules.full_block_ms;
      s.hard_end_at = now + rules.full_cap_ms;
      auto charged = credits::charge(tx, s.user_id, 1, "session_start", s.id, 0, now);
      if (!charged) return fail(charged.error());
    } else {
      s.paid_until = s.hard_end_at = now + rules.free_session_ms;
      auto claimed = credits::claim_free(tx, s.user_id, rules.free_cooldown_ms,
                                         s.hard_end_at + rules.free_overrun_ms, now);
      if (!claimed) return fail(claimed.error());
    }
    if (auto ended = end_live(tx, s.user_id, "server_ended", now); !ended)
      return fail(ended.error());
    const auto& u = s.setup;
    auto inserted = tx.exec(
        "INSERT INTO sessions (id, user_id, mode, company, job_description, resume_content, "
        "extra_instructions, language, client_instance_id, app_version, token_hash, started_at, "
        "paid_until, hard_end_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
        s.id, s.user_id, s.mode, u.company, u.job_description, u.resume_content,
        u.extra_instructions, u.language, u.client_instance_id, u.app_version, s.token_hash,
        s.started_at, s.paid_until, s.hard_end_at);
    if (!inserted) return fail(inserted.error());
    return s;
  });
}

Result<Session> find(Database& db, std::string_view user_id, std::string_view session_id) {
  return read_one(db, "id = $1 AND user_id = $2", session_id, user_id);
}

Result<Session> find_by_token_hash(Database& db, std::string_view token_hash) {
  return read_one(db, "token_hash = $1", token_hash);
}

Result<Session> find_live(Database& db, std::string_view user_id) {
  return read_one(db, "user_id = $1 AND ended_at IS NULL ORDER BY started_at DESC, id LIMIT 1",
                  user_id);
}

Result<Session> heartbeat(Database& db, std::string_view user_id, std::string_view session_id,
                          const SessionRules& rules, std::int64_t now) {
  return db.transaction([&](Tx& tx) -> Result<Session> {
    auto s = lock_session(tx, user_id, session_id, "heartbeats = heartbeats + 1");
    if (!s) return s;
    if (s->live()) {
      if (auto billed = bill(tx, *s, rules, now); !billed) return fail(billed.error());
    }
    return s;
  });
}

Result<Session> extend(Database& db, std::string_view user_id, std::string_view session_id,
                       const SessionRules& rules, std::int64_t now) {
  return db.transaction([&](Tx& tx) -> Result<Session> {
    auto s = lock_session(tx, user_id, session_id, "paid_until = paid_until");
    if (!s) return s;
    if (!s->live() || s->mode != "full")
      return fail(Error::conflict("only a live full session can be extended"));
    if (auto paid = pay_block(tx, *s, rules, now); !paid) return fail(paid.error());
    return s;
  });
}

Result<Session> end(Database& db, std::string_view user_id, std::string_view session_id,
                    std::string_view reason, std::int64_t now) {
  if (!valid_reason(reason))
    return fail(Error::bad_request("end_reason must be user_ended or server_ended"));
  return db.transaction([&](Tx& tx) -> Result<Session> {
    auto s = lock_session(tx, user_id, session_id, "ended_at = ended_at");
    if (!s) return s;
    if (auto ended = end_one(tx, *s, reason, now); !ended) return fail(ended.error());
    return s;
  });
}

Result<void> end_live(Tx& tx, std::string_view user_id, std::string_view reason, std::int64_t now) {
  auto ended = tx.exec(
      "UPDATE sessions SET ended_at = $2, end_reason = $3 WHERE user_id = $1 AND ended_at IS NULL "
      "RETURNING mode",
      user_id, now, reason);
  if (!ended) return fail(ended.error());
  for (const auto& row : ended->rows)
    if (row.text(0) == "free") return credits::free_ended(tx, user_id, now);
  return {};
}

Result<Session> record_key_refresh(Database& db, std::string_view user_id,
                                   std::string_view session_id, const SessionRules& rules,
                                   std::int64_t now) {
  return db.transaction([&](Tx& tx) -> Result<Session> {
    auto s = lock_session(tx, user_id, session_id, "key_refreshes = key_refreshes + 1");
    if (!s) return s;
    if (!s->live()) return fail(Error::not_found("No active session"));
    const std::int64_t since = now - rules.key_refresh_window_ms;
    auto recent = tx.one("count",
                         "SELECT count(*) FROM session_key_refreshes WHERE session_id = $1 "
                         "AND at > $2",
                         s->id, since);
    if (!recent) return fail(recent.error());
    if (recent->integer(0) >= rules.key_refresh_limit)
      return fail(Error::too_many("Too many key refreshes"));
    auto pruned = tx.exec("DELETE FROM session_key_refreshes WHERE session_id = $1 AND at <= $2",
                          s->id, since);
    if (!pruned) return fail(pruned.error());
    auto noted =
        tx.exec("INSERT INTO session_key_refreshes (session_id, at) VALUES ($1, $2)", s->id, now);
    if (!noted) return fail(noted.error());
    return s;
  });
}

Result<Swept> sweep(Database& db, const SessionRules& rules, std::int64_t now) {
  struct Due {
    std::string id, user_id;
  };
  // Every live session past a time at which billing may end it; billing itself decides below.
  auto due = db.read([&](Tx& tx) -> Result<std::vector<Due>> {
    auto rows = tx.exec(
        "SELECT id, user_id FROM sessions WHERE ended_at IS NULL AND ("
        "(mode = 'free' AND hard_end_at + $2 <= $1) OR "
        "(mode = 'full' AND (hard_end_at <= $1 OR paid_until + $3 <= $1))) ORDER BY id",
        now, rules.free_overrun_ms, rules.out_of_credit_grace_ms);
    if (!rows) return fail(rows.error());
    std::vector<Due> out;
    for (const auto& r : rows->rows) out.push_back({r.text(0), r.text(1)});
    return out;
  });
  if (!due) return fail(due.error());
  // Rolls back whatever billing did to a session it did not end.
  static const Error left_running = Error::conflict("the session goes on");
  Swept swept;
  for (const Due& d : *due) {
    auto ended = db.transaction([&](Tx& tx) -> Result<void> {
      auto s = lock_session(tx, d.user_id, d.id, "ended_at = ended_at");
      if (!s) return fail(s.error());
      if (!s->live()) return fail(left_running);
      if (auto billed = bill(tx, *s, rules, now); !billed) return billed;
      if (s->live()) return fail(left_running);
      return {};
    });
    if (ended)
      ++swept.ended;
    else if (ended.error() != left_running && ended.error().kind != Error::Kind::not_found)
      ++swept.failed;
  }
  return swept;
}

Result<std::vector<SessionSummary>> list(Database& db, std::string_view user_id,
                                         std::int64_t limit) {
  return db.read([&](Tx& tx) -> Result<std::vector<SessionSummary>> {
    auto rows = tx.exec(
        "SELECT s.id, s.company, s.mode, s.started_at, s.ended_at, "
        "(SELECT count(*) FROM messages m WHERE m.session_id = s.id AND m.role = 'ai_response') "
        "FROM sessions s WHERE s.user_id = $1 ORDER BY s.started_at DESC, s.id LIMIT $2",
        user_id, limit);
    if (!rows) return fail(rows.error());
    std::vector<SessionSummary> out;
    for (const auto& r : rows->rows)
      out.push_back(
          {r.text(0), r.text(1), r.text(2), r.integer(3), r.opt_integer(4), r.integer(5)});
    return out;
  });
}

}  // namespace talvora::server::store::sessions
