// A session's transcript, stored in batches as the app sends them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace talvora::server::store {

struct Message {
  std::string role;  // "interviewer" or "ai_response"
  std::string content;
  bool question_detected = false;
  std::int64_t created_at = 0;  // set by append
  std::string client_id;        // the app's id of the message; empty: none
};

namespace messages {

// Appends `batch` to the user's session; accepted while it is live and for `store_after_end_ms`
// after its end (unauthorized later), not_found for another account's session, bad_request for
// an unknown role. A message whose client_id the session already holds (or an earlier message of
// the same batch has) is not stored again. The number stored.
Result<std::int64_t> append(Database& db, std::string_view user_id, std::string_view session_id,
                            const std::vector<Message>& batch, std::int64_t store_after_end_ms,
                            std::int64_t now);
// In the order stored; not_found for another account's session.
Result<std::vector<Message>> list(Database& db, std::string_view user_id,
                                  std::string_view session_id);

}  // namespace messages
}  // namespace talvora::server::store
