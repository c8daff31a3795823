// Résumé texts kept per account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace talvora::server::store {

struct Resume {
  std::string id;
  std::string user_id;
  std::optional<std::string> client_id;  // the id the app gave its copy
  std::string file_name;
  std::string content;
  std::int64_t created_at = 0;
};

namespace resumes {

Result<Resume> insert(Database& db, std::string_view user_id,
                      std::optional<std::string_view> client_id, std::string_view file_name,
                      std::string_view content, std::int64_t now);
// Newest first.
Result<std::vector<Resume>> list(Database& db, std::string_view user_id);
// Deletes the user's résumés whose id or client id is `resume_id`: how many; not_found when
// none (another account's résumé is never touched).
Result<std::int64_t> remove(Database& db, std::string_view user_id, std::string_view resume_id);

}  // namespace resumes
}  // namespace talvora::server::store
