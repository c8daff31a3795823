#include "store/migrations.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/log.hpp"

namespace talvora::server::store {
namespace {

// Any fixed number: the key of the advisory lock the migrating instance holds.
constexpr std::int64_t migration_lock_key = 0x74616c766f7261;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One step: applies the first pending migration; false when none is left.
Result<bool> apply_next(Tx& tx, Dialect dialect, std::span<const Migration> migrations) {
  if (dialect == Dialect::postgresql) {
    if (auto locked = tx.exec("SELECT pg_advisory_xact_lock($1)", migration_lock_key); !locked)
      return fail(locked.error());
  }
  if (auto made = tx.script("CREATE TABLE IF NOT EXISTS schema_migrations ("
                            "name TEXT PRIMARY KEY, applied_at BIGINT NOT NULL)");
      !made)
    return fail(made.error());
  auto applied = tx.exec("SELECT name FROM schema_migrations ORDER BY name");
  if (!applied) return fail(applied.error());
  std::vector<std::string> names;
  for (const auto& row : applied->rows) names.push_back(row.text(0));
  for (const auto& name : names) {
    bool known =
        std::ranges::any_of(migrations, [&](const Migration& m) { return m.name == name; });
    if (!known) {
      std::string message = "the database has migration " + name +
                            ", which this program does not know: it was upgraded by a newer "
                            "version of the server";
      logs::err({"[store] ", message});
      return fail(Error::internal(message));
    }
  }
  for (const auto& m : migrations) {
    if (std::ranges::find(names, m.name) != names.end()) continue;
    logs::out({"[store] applying migration ", m.name});
    if (auto done = tx.script(m.sql); !done) return fail(done.error());
    if (auto noted = tx.exec("INSERT INTO schema_migrations (name, applied_at) VALUES ($1, $2)",
                             m.name, now_ms());
        !noted)
      return fail(noted.error());
    return true;
  }
  return false;
}

}  // namespace

Result<void> migrate(Database& db, std::span<const Migration> migrations) {
  std::vector<Migration> ordered(migrations.begin(), migrations.end());
  std::ranges::sort(ordered, {}, &Migration::name);
  for (;;) {
    auto step = db.transaction([&](Tx& tx) { return apply_next(tx, db.dialect(), ordered); },
                               Access::migration);
    if (!step) return fail(step.error());
    if (!*step) return {};
  }
}

}  // namespace talvora::server::store
