/*
 * Stores and reads usage. record_tokens writes one model_usage row per request, set_budget upserts
 * or deletes the user's token_budgets row, and recognition_keys rows track the keys given to a
 * session and their deletion. The reads sum tokens in SQL and compute recognition time in C++ from
 * each session's latest key expiry. sessions and account share one SELECT and decode its rows
 * through session_usage. Writes go through db.transaction, reads through db.read.
 */
#include "store/usage.hpp"

#include <algorithm>

namespace talvora::server::store {
namespace usage {

// Negative counts are rejected before the zero check, so {5, -5}, whose total is 0, is an error
// rather than being skipped.
Result<void> record_tokens(Database& db, std::string_view user_id,
                           std::optional<std::string_view> session_id, std::string_view route,
                           TokenUse use, std::int64_t now) {
  if (use.input_tokens < 0 || use.output_tokens < 0)
    return fail(Error::bad_request("token counts cannot be negative"));
  if (use.total() == 0) return {};
  return db.transaction([&](Tx& tx) -> Result<void> {
    auto done = tx.exec(
        "INSERT INTO model_usage (id, user_id, session_id, route, input_tokens, output_tokens, "
        "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
        new_uuid(), user_id, session_id, route, use.input_tokens, use.output_tokens, now);
    if (!done) return fail(done.error());
    return {};
  });
}

// Example: a live session started at 10 000 whose key expires at 70 500, with now at 100 000.
// until = min(100 000, 70 500) = 70 500, which gives 60 500 ms and, after integer division, 60
// seconds. A key that expired before the start clamps to 0.
std::int64_t recognition_seconds(std::int64_t started_at, std::optional<std::int64_t> ended_at,
                                 std::optional<std::int64_t> last_key_expiry, std::int64_t now) {
  if (!last_key_expiry) return 0;
  const std::int64_t until = std::min(ended_at.value_or(now), *last_key_expiry);
  return std::max<std::int64_t>(0, until - started_at) / 1000;
}

namespace {

// Each session of the user with its last key's expiry and its tokens; newest first.
constexpr std::string_view sessions_sql =
    "SELECT s.id, s.company, s.mode, s.started_at, s.ended_at, "
    "(SELECT MAX(k.expires_at) FROM recognition_keys k WHERE k.session_id = s.id), "
    "(SELECT COALESCE(SUM(m.input_tokens), 0) FROM model_usage m WHERE m.session_id = s.id), "
    "(SELECT COALESCE(SUM(m.output_tokens), 0) FROM model_usage m WHERE m.session_id = s.id) "
    "FROM sessions s WHERE s.user_id = $1 ORDER BY s.started_at DESC, s.id";

// Columns follow sessions_sql. Column 5 is the latest key expiry, NULL for a session that never
// had a key, which yields 0 seconds. Columns 6 and 7 are token sums that COALESCE keeps at 0 when
// the session has no usage rows.
SessionUsage session_usage(const Row& r, std::int64_t now) {
  SessionUsage u;
  u.session_id = r.text(0);
  u.company = r.text(1);
  u.mode = r.text(2);
  u.started_at = r.integer(3);
  u.ended_at = r.opt_integer(4);
  u.recognition_seconds = recognition_seconds(u.started_at, u.ended_at, r.opt_integer(5), now);
  u.tokens = {r.integer(6), r.integer(7)};
  return u;
}

}  // namespace

Result<std::vector<SessionUsage>> sessions(Database& db, std::string_view user_id, std::int64_t now,
                                           std::int64_t limit) {
  return db.read([&](Tx& tx) -> Result<std::vector<SessionUsage>> {
    // The limit is bound as $2, after the query's own $1 for the user.
    auto rows = tx.exec(std::string(sessions_sql) + " LIMIT $2", user_id, limit);
    if (!rows) return fail(rows.error());
    std::vector<SessionUsage> out;
    for (const auto& r : rows->rows) out.push_back(session_usage(r, now));
    return out;
  });
}

// Tokens are summed from model_usage by user_id, so requests made outside any session count too.
// Recognition time sums every session, with no limit. An aggregate without GROUP BY returns one
// row even with no usage, so tx.one finds a row. budget stays nullopt when the user has no row.
Result<AccountUsage> account(Database& db, std::string_view user_id, std::int64_t now) {
  return db.read([&](Tx& tx) -> Result<AccountUsage> {
    AccountUsage total;
    auto tokens = tx.one("no usage",
                         "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0) "
                         "FROM model_usage WHERE user_id = $1",
                         user_id);
    if (!tokens) return fail(tokens.error());
    total.tokens = {tokens->integer(0), tokens->integer(1)};
    auto rows = tx.exec(sessions_sql, user_id);
    if (!rows) return fail(rows.error());
    for (const auto& r : rows->rows)
      total.recognition_seconds += session_usage(r, now).recognition_seconds;
    auto budget = tx.exec("SELECT tokens FROM token_budgets WHERE user_id = $1", user_id);
    if (!budget) return fail(budget.error());
    if (!budget->empty()) total.budget = budget->rows.front().integer(0);
    return total;
  });
}

// ON CONFLICT (user_id) replaces tokens and set_at of an existing row, so setting a budget again
// overwrites it rather than adding one.
Result<void> set_budget(Database& db, std::string_view user_id, std::optional<std::int64_t> tokens,
                        std::int64_t now) {
  if (tokens && *tokens < 0) return fail(Error::bad_request("a budget cannot be negative"));
  return db.transaction([&](Tx& tx) -> Result<void> {
    auto done = tokens ? tx.exec(
                             "INSERT INTO token_budgets (user_id, tokens, set_at) VALUES ($1, $2, "
                             "$3) ON CONFLICT (user_id) DO UPDATE SET tokens = excluded.tokens, "
                             "set_at = excluded.set_at",
                             user_id, *tokens, now)
                       : tx.exec("DELETE FROM token_budgets WHERE user_id = $1", user_id);
    if (!done) return fail(done.error());
    return {};
  });
}

// With no budget row the SELECT returns nothing, which gives nullopt. Otherwise the result is the
// budget minus every token used: a budget of 10 000 with 7 000 input and 4 000 output tokens used
// gives -1 000.
Result<std::optional<std::int64_t>> tokens_left(Database& db, std::string_view user_id) {
  return db.read([&](Tx& tx) -> Result<std::optional<std::int64_t>> {
    auto rows = tx.exec(
        "SELECT b.tokens - (SELECT COALESCE(SUM(m.input_tokens + m.output_tokens), 0) "
        "FROM model_usage m WHERE m.user_id = $1) FROM token_budgets b WHERE b.user_id = $1",
        user_id);
    if (!rows) return fail(rows.error());
    if (rows->empty()) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(rows->rows.front().integer(0));
  });
}

}  // namespace usage

namespace recognition_keys {

Result<void> add(Database& db, std::string_view session_id,
                 std::optional<std::string_view> api_key_id, std::int64_t issued_at,
                 std::int64_t expires_at) {
  return db.transaction([&](Tx& tx) -> Result<void> {
    auto done = tx.exec(
        "INSERT INTO recognition_keys (id, session_id, api_key_id, issued_at, expires_at) "
        "VALUES ($1, $2, $3, $4, $5)",
        new_uuid(), session_id, api_key_id, issued_at, expires_at);
    if (!done) return fail(done.error());
    return {};
  });
}

// Excludes keys with no provider id, keys already marked deleted, and keys that have expired by
// `now`. Results are oldest issued first.
Result<std::vector<std::string>> to_delete(Database& db, std::string_view session_id,
                                           std::int64_t now) {
  return db.read([&](Tx& tx) -> Result<std::vector<std::string>> {
    auto rows = tx.exec(
        "SELECT api_key_id FROM recognition_keys WHERE session_id = $1 AND api_key_id IS NOT "
        "NULL AND deleted_at IS NULL AND expires_at > $2 ORDER BY issued_at",
        session_id, now);
    if (!rows) return fail(rows.error());
    std::vector<std::string> out;
    for (const auto& r : rows->rows) out.push_back(r.text(0));
    return out;
  });
}

// Only rows not yet marked are updated, so a repeated call keeps the first deleted_at and changes
// nothing.
Result<void> mark_deleted(Database& db, std::string_view api_key_id, std::int64_t now) {
  return db.transaction([&](Tx& tx) -> Result<void> {
    auto done = tx.exec(
        "UPDATE recognition_keys SET deleted_at = $2 WHERE api_key_id = $1 AND deleted_at IS NULL",
        api_key_id, now);
    if (!done) return fail(done.error());
    return {};
  });
}

}  // namespace recognition_keys
}  // namespace talvora::server::store
