/*
 * Keeps each user's credit balance in users.credits and writes a credit_ledger entry in the same
 * transaction as every change, so a failed ledger write undoes the balance change with it. The
 * checks sit inside single UPDATE statements: charge subtracts only while the balance covers the
 * amount, and claim_free sets a claim only when no cooldown or open claim stands. charge and add
 * each come in a Tx form, for use inside a caller's transaction, and a Database form that runs its
 * own write transaction. The ledger read lists entries newest first.
 */
#include "store/credits.hpp"

#include "store/users.hpp"

namespace talvora::server::store::credits {
namespace {

// A conflict from this insert is reported as the session's block already being paid; since record
// runs in the caller's transaction, returning the error rolls back the balance update that came
// before it.
Result<void> record(Tx& tx, std::string_view user_id, std::int64_t delta, std::int64_t after,
                    std::string_view reason, std::optional<std::string_view> session_id,
                    std::optional<std::int64_t> block, std::int64_t now) {
  auto done = tx.exec(
      "INSERT INTO credit_ledger (id, user_id, delta, balance_after, reason, session_id, block, "
      "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      new_uuid(), user_id, delta, after, reason, session_id, block, now);
  if (!done) {
    if (done.error().kind == Error::Kind::conflict)
      return fail(Error::conflict("that block of the session is already paid"));
    return fail(done.error());
  }
  return {};
}

}  // namespace

// Runs as a read transaction; an unknown id gives not_found through tx.one.
Result<std::int64_t> balance(Database& db, std::string_view user_id) {
  return db.read([&](Tx& tx) -> Result<std::int64_t> {
    auto row = tx.one("no such user", "SELECT credits FROM users WHERE id = $1", user_id);
    if (!row) return fail(row.error());
    return row->integer(0);
  });
}

Result<std::int64_t> charge(Tx& tx, std::string_view user_id, std::int64_t n,
                            std::string_view reason, std::optional<std::string_view> session_id,
                            std::optional<std::int64_t> block, std::int64_t now) {
  // Refusing zero and negative amounts before any statement keeps a charge from ever raising the
  // balance.
  if (n <= 0) return fail(Error::bad_request("a charge must be positive"));
  // The balance test and the subtraction are one statement: with credits 5, n = 7 matches no row
  // and RETURNING yields nothing, while n = 5 leaves 0.
  auto done = tx.exec(
      "UPDATE users SET credits = credits - $2 WHERE id = $1 AND credits >= $2 RETURNING credits",
      user_id, n);
  if (!done) return fail(done.error());
  // No returned row means either no such user or too few credits, so a second query tells the two
  // apart.
  if (done->rows.empty()) {
    auto exists = tx.exec("SELECT 1 FROM users WHERE id = $1", user_id);
    if (!exists) return fail(exists.error());
    if (exists->rows.empty()) return fail(Error::not_found("no such user"));
    return fail(Error::payment_required("Not enough credits"));
  }
  // balance_after comes from RETURNING, so the ledger records the balance this update produced.
  std::int64_t after = done->rows.front().integer(0);
  if (auto noted = record(tx, user_id, -n, after, reason, session_id, block, now); !noted)
    return fail(noted.error());
  return after;
}

// Has no session or block, so the per-block conflict cannot arise from this form.
Result<std::int64_t> charge(Database& db, std::string_view user_id, std::int64_t n,
                            std::string_view reason, std::int64_t now) {
  return db.transaction(
      [&](Tx& tx) { return charge(tx, user_id, n, reason, std::nullopt, std::nullopt, now); });
}

Result<std::int64_t> add(Tx& tx, std::string_view user_id, std::int64_t n, std::string_view reason,
                         std::int64_t now) {
  if (n <= 0) return fail(Error::bad_request("credits added must be positive"));
  // tx.one turns an unmatched id into not_found("no such user").
  auto row =
      tx.one("no such user",
             "UPDATE users SET credits = credits + $2 WHERE id = $1 RETURNING credits", user_id, n);
  if (!row) return fail(row.error());
  std::int64_t after = row->integer(0);
  if (auto noted = record(tx, user_id, n, after, reason, std::nullopt, std::nullopt, now); !noted)
    return fail(noted.error());
  return after;
}

Result<std::int64_t> add(Database& db, std::string_view user_id, std::int64_t n,
                         std::string_view reason, std::int64_t now) {
  return db.transaction([&](Tx& tx) { return add(tx, user_id, n, reason, now); });
}

Result<void> set(Database& db, std::string_view user_id, std::int64_t balance,
                 std::string_view reason, std::int64_t now) {
  // Rejected before a transaction is opened.
  if (balance < 0) return fail(Error::bad_request("a balance cannot be negative"));
  return db.transaction([&](Tx& tx) -> Result<void> {
    // The current balance is read first to work out the ledger delta: setting 30 to 50 records +20
    // with balance_after 50.
    auto user = users::lock(tx, user_id);
    if (!user) return fail(user.error());
    // An unchanged balance writes neither the user row nor a ledger entry.
    if (user->credits == balance) return {};
    auto done = tx.exec("UPDATE users SET credits = $2 WHERE id = $1", user_id, balance);
    if (!done) return fail(done.error());
    return record(tx, user_id, balance - user->credits, balance, reason, std::nullopt, std::nullopt,
                  now);
  });
}

Result<void> claim_free(Tx& tx, std::string_view user_id, std::int64_t cooldown_ms,
                        std::int64_t until, std::int64_t now) {
  // Both conditions compare against now - cooldown_ms: with a cooldown of 3,600,000 and now
  // 10,000,000 the threshold is 6,400,000, so a last end at 7,000,000 refuses the claim, and an
  // earlier free_claim_until must also lie at or before that threshold.
  auto done = tx.exec(
      "UPDATE users SET free_claim_until = $3 WHERE id = $1 "
      "AND (last_free_session_end IS NULL OR last_free_session_end <= $2) "
      "AND (free_claim_until IS NULL OR free_claim_until <= $2)",
      user_id, now - cooldown_ms, until);
  if (!done) return fail(done.error());
  // Exactly one updated row means the claim was granted; anything else is explained below.
  if (done->affected == 1) return {};
  auto exists = tx.exec("SELECT 1 FROM users WHERE id = $1", user_id);
  if (!exists) return fail(exists.error());
  if (exists->rows.empty()) return fail(Error::not_found("no such user"));
  return fail(Error::conflict("Free session cooldown active"));
}

// Clearing free_claim_until leaves last_free_session_end as the only time the next claim is
// checked against.
Result<void> free_ended(Tx& tx, std::string_view user_id, std::int64_t now) {
  auto done =
      tx.exec("UPDATE users SET last_free_session_end = $2, free_claim_until = NULL WHERE id = $1",
              user_id, now);
  if (!done) return fail(done.error());
  return {};
}

Result<std::vector<LedgerEntry>> ledger(Database& db, std::string_view user_id) {
  return db.read([&](Tx& tx) -> Result<std::vector<LedgerEntry>> {
    // Ties on created_at are ordered by id, a random UUID, so entries from the same millisecond
    // come back in a fixed order that is not their insertion order.
    auto rows = tx.exec(
        "SELECT delta, balance_after, reason, session_id, block, created_at FROM credit_ledger "
        "WHERE user_id = $1 ORDER BY created_at DESC, id",
        user_id);
    if (!rows) return fail(rows.error());
    std::vector<LedgerEntry> out;
    for (const auto& r : rows->rows)
      out.push_back(
          {r.integer(0), r.integer(1), r.text(2), r.opt_text(3), r.opt_integer(4), r.integer(5)});
    return out;
  });
}

}  // namespace talvora::server::store::credits
