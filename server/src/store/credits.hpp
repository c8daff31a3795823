// Credit balances and the free session, as conditional updates that cannot take a balance below
// zero or grant a free session twice, however many instances and threads ask at once. Every
// change is written to the ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace talvora::server::store {

struct LedgerEntry {
  std::int64_t delta = 0;
  std::int64_t balance_after = 0;
  std::string reason;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> block;
  std::int64_t created_at = 0;
};

namespace credits {

Result<std::int64_t> balance(Database& db, std::string_view user_id);

// Takes `n` credits if the balance allows; the new balance, payment_required otherwise. A charge
// for a session's block (session_id, block) happens at most once: a second is a conflict.
Result<std::int64_t> charge(Tx& tx, std::string_view user_id, std::int64_t n,
                            std::string_view reason, std::optional<std::string_view> session_id,
                            std::optional<std::int64_t> block, std::int64_t now);
Result<std::int64_t> charge(Database& db, std::string_view user_id, std::int64_t n,
                            std::string_view reason, std::int64_t now);

// Adds `n` (> 0) credits; the new balance.
Result<std::int64_t> add(Tx& tx, std::string_view user_id, std::int64_t n, std::string_view reason,
                         std::int64_t now);
Result<std::int64_t> add(Database& db, std::string_view user_id, std::int64_t n,
                         std::string_view reason, std::int64_t now);
// Sets the balance (>= 0), recording the difference.
Result<void> set(Database& db, std::string_view user_id, std::int64_t balance,
                 std::string_view reason, std::int64_t now);

// Claims the user's free session, which may last until `until`: refused (conflict) while the
// last free session ended less than `cooldown_ms` ago, or one claimed is still open.
Result<void> claim_free(Tx& tx, std::string_view user_id, std::int64_t cooldown_ms,
                        std::int64_t until, std::int64_t now);
// The free session ended at `now`: the cooldown starts.
Result<void> free_ended(Tx& tx, std::string_view user_id, std::int64_t now);

// Newest first.
Result<std::vector<LedgerEntry>> ledger(Database& db, std::string_view user_id);

}  // namespace credits
}  // namespace talvora::server::store
