/*
 * Stores and reads user accounts, with every read built from one shared column list and decoded by
 * one row mapper, so SELECT and RETURNING results share a shape. E-mails are normalized both on
 * insert and on lookup, so the two always agree. Creation inserts the row with a zero balance and
 * then, in the same transaction, grants any starting credits through the credits ledger. Disabling
 * marks the row, revokes open refresh tokens and ends live sessions in one transaction. lock works
 * inside a transaction the caller already holds.
 */
#include "store/users.hpp"

#include "store/credits.hpp"
#include "store/sessions.hpp"

namespace talvora::server::store {
namespace {

// The order here must match the indexes that from_row reads (0 id through 7 created_at), so adding
// a column means changing both.
constexpr std::string_view columns =
    "id, email, full_name, password_hash, credits, last_free_session_end, disabled, created_at";

User from_row(const Row& r) {
  return User{r.text(0),    r.text(1),        r.opt_text(2), r.opt_text(3),
              r.integer(4), r.opt_integer(5), r.boolean(6),  r.integer(7)};
}

// where is spliced into the SQL text and must use $1 as its only parameter, which key is bound to;
// a missing row becomes the "no such user" error given to tx.one.
Result<User> one_user(Database& db, std::string_view where, std::string_view key) {
  return db.read([&](Tx& tx) -> Result<User> {
    auto row = tx.one(
        "no such user",
        std::string("SELECT ").append(columns).append(" FROM users WHERE ").append(where), key);
    if (!row) return fail(row.error());
    return from_row(*row);
  });
}

}  // namespace

std::string normalize_email(std::string_view email) {
  auto first = email.find_first_not_of(" \t\r\n");
  auto last = email.find_last_not_of(" \t\r\n");
  std::string out(first == std::string_view::npos ? "" : email.substr(first, last - first + 1));
  // Only ASCII A to Z are lowered; other bytes pass unchanged, so the result does not depend on
  // the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace users {

Result<User> create(Database& db, const NewUser& user, std::int64_t now) {
  // The returned User is filled before the insert; its credits stay 0 unless the ledger grant
  // below succeeds.
  User made{user.id.empty() ? new_uuid() : user.id,
            normalize_email(user.email),
            user.full_name,
            user.password_hash,
            0,
            std::nullopt,
            false,
            now};
  // Both checks run after normalizing, so a whitespace-only address fails, and before the
  // transaction, so nothing is written.
  if (made.email.empty()) return fail(Error::bad_request("an e-mail address is required"));
  if (user.credits < 0) return fail(Error::bad_request("credits cannot be negative"));
  auto done = db.transaction([&](Tx& tx) -> Result<void> {
    // The row is inserted with 0 credits even when user.credits is positive; the balance comes
    // only from credits::add, so the grant appears in the ledger as "initial".
    auto inserted = tx.exec(
        "INSERT INTO users (id, email, full_name, password_hash, credits, created_at) "
        "VALUES ($1, $2, $3, $4, 0, $5)",
        made.id, made.email, made.full_name, made.password_hash, now);
    if (!inserted) {
      // Any conflict from this insert is reported as a taken e-mail address; every other error
      // passes through unchanged.
      if (inserted.error().kind == Error::Kind::conflict)
        return fail(Error::conflict("an account with that e-mail address exists"));
      return fail(inserted.error());
    }
    if (user.credits == 0) return {};
    auto granted = credits::add(tx, made.id, user.credits, "initial", now);
    // A failed grant fails the whole transaction callback, so create returns that error and not
    // the user.
    if (!granted) return fail(granted.error());
    // The value returned by credits::add is taken as the new balance.
    made.credits = *granted;
    return {};
  });
  if (!done) return fail(done.error());
  return made;
}

Result<User> find_by_id(Database& db, std::string_view id) { return one_user(db, "id = $1", id); }

Result<User> find_by_email(Database& db, std::string_view email) {
  return one_user(db, "email = $1", normalize_email(email));
}

// Ordering by created_at and then by id breaks ties between equal timestamps, so each limit and
// offset pair selects a fixed slice of the rows.
Result<std::vector<User>> list(Database& db, std::int64_t limit, std::int64_t offset) {
  return db.read([&](Tx& tx) -> Result<std::vector<User>> {
    auto rows = tx.exec(std::string("SELECT ").append(columns).append(
                            " FROM users ORDER BY created_at, id LIMIT $1 OFFSET $2"),
                        limit, offset);
    if (!rows) return fail(rows.error());
    std::vector<User> out;
    for (const auto& r : rows->rows) out.push_back(from_row(r));
    return out;
  });
}

Result<void> set_password_hash(Database& db, std::string_view id, std::string_view hash) {
  return db.transaction([&](Tx& tx) -> Result<void> {
    auto done = tx.exec("UPDATE users SET password_hash = $2 WHERE id = $1", id, hash);
    if (!done) return fail(done.error());
    // An UPDATE that matches no row does not fail, so the affected count is how an unknown id is
    // detected.
    if (done->affected == 0) return fail(Error::not_found("no such user"));
    return {};
  });
}

Result<void> disable(Database& db, std::string_view id, std::int64_t now) {
  return db.transaction([&](Tx& tx) -> Result<void> {
    auto done = tx.exec("UPDATE users SET disabled = 1 WHERE id = $1", id);
    if (!done) return fail(done.error());
    if (done->affected == 0) return fail(Error::not_found("no such user"));
    // Only tokens that are still open get now, so earlier revocation times are kept.
    auto revoked = tx.exec(
        "UPDATE refresh_tokens SET revoked_at = $2 WHERE user_id = $1 AND revoked_at IS NULL", id,
        now);
    if (!revoked) return fail(revoked.error());
    // The result of ending the sessions becomes the result of the whole transaction.
    return sessions::end_live(tx, id, "server_ended", now);
  });
}

// Takes the caller's Tx rather than a Database, so the lock lasts until that transaction ends; the
// RETURNING list reuses the shared columns, so from_row decodes it as it decodes reads.
Result<User> lock(Tx& tx, std::string_view id) {
  // A no-op UPDATE takes the row lock that a SELECT would not.
  auto row = tx.one(
      "no such user",
      std::string("UPDATE users SET credits = credits WHERE id = $1 RETURNING ").append(columns),
      id);
  if (!row) return fail(row.error());
  return from_row(*row);
}

}  // namespace users
}  // namespace talvora::server::store
