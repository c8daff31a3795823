// The schema's migrations: numbered SQL files from server/migrations, embedded at build time,
// applied in order, each in its own transaction and recorded in schema_migrations.
#pragma once

#include <span>
#include <string_view>

#include "store/database.hpp"

namespace talvora::server::store {

struct Migration {
  std::string_view name;  // the file's name without ".sql", e.g. "0001_initial"
  std::string_view sql;
};

std::span<const Migration> embedded_migrations();

// Applies those of `migrations` (in name order) not yet recorded. On PostgreSQL each step holds
// an advisory lock, so that instances starting together apply every migration once. A database
// that records a migration not in the list (written by a newer program) is refused.
Result<void> migrate(Database& db, std::span<const Migration> migrations);

}  // namespace talvora::server::store
