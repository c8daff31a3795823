// Accounts: a unique lower-case e-mail, an optional name and password hash, a credit balance and
// the end of the last free session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace talvora::server::store {

struct User {
  std::string id;
  std::string email;
  std::optional<std::string> full_name;
  std::optional<std::string> password_hash;
  std::int64_t credits = 0;
  std::optional<std::int64_t> last_free_session_end;
  bool disabled = false;
  std::int64_t created_at = 0;
};

struct NewUser {
  std::string email;
  std::optional<std::string> full_name;
  std::optional<std::string> password_hash;
  std::int64_t credits = 0;  // recorded in the ledger as "initial"
  std::string id;            // empty: a new UUID
};

// An e-mail address as it is stored and looked up: trimmed, ASCII letters lower-case.
std::string normalize_email(std::string_view email);

namespace users {

// conflict when the e-mail is taken.
Result<User> create(Database& db, const NewUser& user, std::int64_t now);
Result<User> find_by_id(Database& db, std::string_view id);
Result<User> find_by_email(Database& db, std::string_view email);
// Oldest first.
Result<std::vector<User>> list(Database& db, std::int64_t limit, std::int64_t offset = 0);
Result<void> set_password_hash(Database& db, std::string_view id, std::string_view hash);
// Disables the account, revokes its refresh tokens and ends its live sessions.
Result<void> disable(Database& db, std::string_view id, std::int64_t now);

// The user's row, locked until the transaction ends (PostgreSQL), not_found when none.
Result<User> lock(Tx& tx, std::string_view id);

}  // namespace users
}  // namespace talvora::server::store
