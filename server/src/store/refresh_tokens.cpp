#include "store/refresh_tokens.hpp"

namespace talvora::server::store::refresh_tokens {
namespace {

constexpr std::string_view columns =
    "token_hash, user_id, family_id, created_at, expires_at, used_at, revoked_at";

RefreshToken from_row(const Row& r) {
  return {r.text(0),    r.text(1),        r.text(2),       r.integer(3),
          r.integer(4), r.opt_integer(5), r.opt_integer(6)};
}

Result<RefreshToken> find_in(Tx& tx, std::string_view token_hash) {
  auto row = tx.one(
      "Invalid Refresh Token: Refresh Token Not Found",
      std::string("SELECT ").append(columns).append(" FROM refresh_tokens WHERE token_hash = $1"),
      token_hash);
  if (!row) return fail(row.error());
  return from_row(*row);
}

Result<std::int64_t> revoke_family(Tx& tx, std::string_view family_id, std::int64_t now) {
  auto done = tx.exec(
      "UPDATE refresh_tokens SET revoked_at = $2 WHERE family_id = $1 AND revoked_at IS NULL",
      family_id, now);
  if (!done) return fail(done.error());
  return done->affected;
}

Result<RefreshToken> insert(Tx& tx, const RefreshToken& t) {
  auto done = tx.exec(
      "INSERT INTO refresh_tokens (token_hash, user_id, family_id, created_at, expires_at) "
      "VALUES ($1, $2, $3, $4, $5)",
      t.token_hash, t.user_id, t.family_id, t.created_at, t.expires_at);
  if (!done) return fail(done.error());
  return t;
}

}  // namespace

Result<RefreshToken> issue(Database& db, std::string_view user_id, std::string_view token_hash,
                           std::int64_t expires_at, std::int64_t now,
                           std::optional<std::string_view> family_id) {
  RefreshToken t{std::string(token_hash),
                 std::string(user_id),
                 family_id ? std::string(*family_id) : new_uuid(),
                 now,
                 expires_at,
                 std::nullopt,
                 std::nullopt};
  return db.transaction([&](Tx& tx) { return insert(tx, t); });
}

Result<RefreshToken> rotate(Database& db, std::string_view old_hash, std::string_view new_hash,
                            std::int64_t new_expires_at, std::int64_t now) {
  // A reused token's family is revoked by a committed transaction; the refusal is returned after.
  std::optional<Error> refusal;
  auto rotated = db.transaction([&](Tx& tx) -> Result<RefreshToken> {
    refusal.reset();
    // Marking it used first takes the row: of two concurrent rotations one wins, the other
    // finds it used.
    auto marked = tx.exec(
        std::string("UPDATE refresh_tokens SET used_at = $2 WHERE token_hash = $1 "
                    "AND used_at IS NULL AND revoked_at IS NULL AND expires_at > $2 RETURNING ")
            .append(columns),
        old_hash, now);
    if (!marked) return fail(marked.error());
    if (marked->rows.empty()) {
      auto old = find_in(tx, old_hash);
      if (!old) return fail(old.error());
      if (old->revoked_at)
        refusal = Error::unauthorized("Invalid Refresh Token: Refresh Token Revoked");
      else if (old->used_at)
        refusal = Error::conflict("Invalid Refresh Token: Already Used");
      else
        refusal = Error::unauthorized("Invalid Refresh Token: Refresh Token Expired");
      if (old->used_at && !old->revoked_at) {
        if (auto revoked = revoke_family(tx, old->family_id, now); !revoked)
          return fail(revoked.error());
      }
      return RefreshToken{};
    }
    RefreshToken old = from_row(marked->rows.front());
    auto user = tx.one("no such user", "SELECT disabled FROM users WHERE id = $1", old.user_id);
    if (!user) return fail(user.error());
    if (user->boolean(0)) return fail(Error::unauthorized("User is disabled"));
    return insert(tx, RefreshToken{std::string(new_hash), old.user_id, old.family_id, now,
                                   new_expires_at, std::nullopt, std::nullopt});
  });
  if (rotated && refusal) return fail(*refusal);
  return rotated;
}

Result<RefreshToken> find(Database& db, std::string_view token_hash) {
  return db.read([&](Tx& tx) { return find_in(tx, token_hash); });
}

Result<std::int64_t> revoke_family_of(Database& db, std::string_view token_hash, std::int64_t now) {
  return db.transaction([&](Tx& tx) -> Result<std::int64_t> {
    auto t = find_in(tx, token_hash);
    if (!t) return fail(t.error());
    return revoke_family(tx, t->family_id, now);
  });
}

Result<std::int64_t> revoke_all(Database& db, std::string_view user_id, std::int64_t now) {
  return db.transaction([&](Tx& tx) -> Result<std::int64_t> {
    auto done = tx.exec(
        "UPDATE refresh_tokens SET revoked_at = $2 WHERE user_id = $1 AND revoked_at IS NULL",
        user_id, now);
    if (!done) return fail(done.error());
    return done->affected;
  });
}

}  // namespace talvora::server::store::refresh_tokens
