// Usage accounting: the model tokens each answer request cost, per session and account; the
// recognition keys a session was given (from which its recognition time is measured, and whose
// Deepgram ids are deleted at its end); and the token budget the administrator sets per account.
//
// Recognition time is measured as the time a session was live while holding a key that had not
// expired: from its start to the earlier of its end (now, while it runs) and its last key's
// expiry. The server never sees the audio, but no audio can be recognised for the session outside
// that span; an app that stops refreshing its key stops counting when the key runs out, even if
// the session is only ended later by the sweep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace talvora::server::store {

struct TokenUse {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total() const { return input_tokens + output_tokens; }
  bool operator==(const TokenUse&) const = default;
};

// One of the account's sessions with what it used.
struct SessionUsage {
  std::string session_id;
  std::string company;
  std::string mode;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  TokenUse tokens;
  std::int64_t recognition_seconds = 0;
};

// The account's totals: every session's, and tokens of requests made outside a session.
struct AccountUsage {
  TokenUse tokens;
  std::int64_t recognition_seconds = 0;
  std::optional<std::int64_t> budget;  // tokens; nullopt: no budget
};

namespace usage {

// Records what one request to `route` cost; a use of no tokens (the offline provider's) is not
// written. `session_id`: the session whose token made the request, if any.
Result<void> record_tokens(Database& db, std::string_view user_id,
                           std::optional<std::string_view> session_id, std::string_view route,
                           TokenUse use, std::int64_t now);

// The account's sessions, newest first, with their usage at `now`.
Result<std::vector<SessionUsage>> sessions(Database& db, std::string_view user_id, std::int64_t now,
                                           std::int64_t limit = 50);
Result<AccountUsage> account(Database& db, std::string_view user_id, std::int64_t now);

// Sets the account's budget of tokens, or removes it (nullopt).
Result<void> set_budget(Database& db, std::string_view user_id, std::optional<std::int64_t> tokens,
                        std::int64_t now);
// Tokens left under the account's budget (0 or less once used up); nullopt without a budget.
// Requests admitted while some were left may take the account past its budget: their cost is
// known only once they are done.
Result<std::optional<std::int64_t>> tokens_left(Database& db, std::string_view user_id);

// Whole seconds of recognition time of a session (see the top of this file); 0 without a key.
std::int64_t recognition_seconds(std::int64_t started_at, std::optional<std::int64_t> ended_at,
                                 std::optional<std::int64_t> last_key_expiry, std::int64_t now);

}  // namespace usage

namespace recognition_keys {

// A key handed to the session; `api_key_id` is Deepgram's id of it (nullopt for a signed key).
Result<void> add(Database& db, std::string_view session_id,
                 std::optional<std::string_view> api_key_id, std::int64_t issued_at,
                 std::int64_t expires_at);
// The session's Deepgram key ids not yet deleted that are still valid at `now`.
Result<std::vector<std::string>> to_delete(Database& db, std::string_view session_id,
                                           std::int64_t now);
Result<void> mark_deleted(Database& db, std::string_view api_key_id, std::int64_t now);

}  // namespace recognition_keys
}  // namespace talvora::server::store
