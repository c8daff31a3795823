/*
 * Implements the Database seam over SQLite. open_sqlite builds a SqliteDatabase whose pool gets
 * its connections from connect(), each set to WAL journaling, NORMAL sync and foreign keys. run()
 * leases a connection and wraps the body in BEGIN for reads or BEGIN IMMEDIATE for writes, handing
 * the body a SqliteTx. It then commits or rolls back and puts the connection back in the pool.
 * SqliteTx::query turns each SQL text into a prepared statement cached on that connection, binds
 * the parameters in order and copies every row into text cells. SQLite result codes are mapped to
 * conflict, unavailable or internal errors in one place.
 */
#include "store/sqlite.hpp"

#include "store/pool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <unordered_map>

namespace talvora::server::store {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// Extended codes, enabled per connection in connect(), let unique and primary-key violations be
// told apart from other constraint failures. Masking with 0xff reduces an extended code to its
// primary code, so every BUSY or LOCKED variant maps to unavailable. Without a handle, the plain
// rc and its static text are used instead.
Error sqlite_error(sqlite3* db, int rc, std::string_view what) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  std::string cause = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY)
    return database_error(Error::Kind::conflict, "already exists", cause);
  if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED)
    return database_error(Error::Kind::unavailable, "database busy", cause);
  return database_error(Error::Kind::internal, what, cause);
}

struct Connection {
  DbHandle db;
  std::unordered_map<std::string, StmtHandle> statements;

  // The cache is keyed by the caller's SQL, not the converted text, so sqlite_placeholders runs
  // once per distinct query per connection. Passing a length that includes the terminating NUL is
  // allowed and gives SQLite a small speed-up.
  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    auto found = statements.find(std::string(sql));
    if (found != statements.end()) return found->second.get();
    std::string text = sqlite_placeholders(sql);
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db.get(), text.c_str(), static_cast<int>(text.size() + 1),
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(db.get(), rc, "database query failed"));
    return statements.emplace(std::string(sql), StmtHandle(raw)).first->second.get();
  }

  // sqlite3_exec runs every semicolon-separated statement in the text, as connect() relies on. Its
  // own message is freed at once because the error is rebuilt from the handle.
  Result<void> simple(const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db.get(), sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK) return fail(sqlite_error(db.get(), rc, "database statement failed"));
    return {};
  }
};

class SqliteTx final : public Tx {
 public:
  explicit SqliteTx(Connection& c) : c_(c) {}

  Result<Rows> query(std::string_view sql, const std::vector<Value>& params) override {
    auto prepared = c_.prepare(sql);
    if (!prepared) return fail(prepared.error());
    sqlite3_stmt* st = *prepared;
    // On every return path, errors included, the cached statement is reset and its bindings
    // cleared, so its next use starts from the beginning with nothing left bound.
    struct Reset {
      sqlite3_stmt* st;
      ~Reset() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    } reset{st};
    // Without this check, placeholders left unbound would silently be NULL, and extra arguments
    // would fail only at bind time.
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(st)) != params.size())
      return fail(database_error(Error::Kind::internal, "database query failed",
                                 "parameter count differs from the statement's"));
    for (std::size_t i = 0; i < params.size(); ++i) {
      int at = static_cast<int>(i + 1), rc = SQLITE_OK;
      // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on the Value
      // outliving the step.
      if (auto* n = params[i].integer())
        rc = sqlite3_bind_int64(st, at, *n);
      else if (auto* t = params[i].text())
        rc = sqlite3_bind_text(st, at, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      else
        rc = sqlite3_bind_null(st, at);
      if (rc != SQLITE_OK) return fail(sqlite_error(c_.db.get(), rc, "database query failed"));
    }
    Rows out;
    const int columns = sqlite3_column_count(st);
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(sqlite_error(c_.db.get(), rc, "database query failed"));
      std::vector<std::optional<std::string>> cells;
      cells.reserve(static_cast<std::size_t>(columns));
      for (int col = 0; col < columns; ++col) {
        // Every non-NULL column is read as text whatever its stored type, so integers come back as
        // decimal strings. column_text is called before column_bytes so the byte count is that of
        // the text form.
        if (sqlite3_column_type(st, col) == SQLITE_NULL) {
          cells.emplace_back();
        } else {
          auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
          cells.emplace_back(
              std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, col))));
        }
      }
      out.rows.emplace_back(std::move(cells));
    }
    // sqlite3_changes64 reports the last INSERT, UPDATE or DELETE on the connection. After a
    // SELECT it would give an older statement's count, hence the read-only check.
    if (!sqlite3_stmt_readonly(st)) out.affected = sqlite3_changes64(c_.db.get());
    return out;
  }

  Result<void> script(std::string_view sql) override { return c_.simple(std::string(sql).c_str()); }

 private:
  Connection& c_;
};

class SqliteDatabase final : public Database {
 public:
  // The pool's factory calls connect(), which reads path_ and busy_timeout_ms_. This is safe only
  // because pool_ is declared after them, so it is initialised last.
  SqliteDatabase(std::string path, std::size_t size, int busy_timeout_ms)
      : path_(std::move(path)),
        busy_timeout_ms_(busy_timeout_ms),
        pool_(size, [this] { return connect(); }) {}

  Dialect dialect() const override { return Dialect::sqlite; }

  // The handle goes into the Connection before rc is checked, because SQLite can return a handle
  // even when opening fails; its deleter then closes it.
  Result<std::unique_ptr<Connection>> connect() {
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path_.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto c = std::make_unique<Connection>();
    c->db.reset(raw);
    if (rc != SQLITE_OK) return fail(sqlite_error(raw, rc, "cannot open the SQLite database"));
    sqlite3_busy_timeout(raw, busy_timeout_ms_);
    sqlite3_extended_result_codes(raw, 1);
    auto set = c->simple(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
    if (!set) return fail(set.error());
    return c;
  }

  // The connection is released whatever the body returned; in_transaction turns exceptions into
  // errors, so release is reached in those cases too.
  Result<void> run(const std::function<Result<void>(Tx&)>& body, Access access) override {
    auto leased = pool_.acquire();
    if (!leased) return fail(leased.error());
    std::unique_ptr<Connection> c = std::move(*leased);
    auto result = in_transaction(*c, body, access);
    pool_.release(std::move(c));
    return result;
  }

 private:
  static Result<void> in_transaction(Connection& c, const std::function<Result<void>(Tx&)>& body,
                                     Access access) {
    // BEGIN IMMEDIATE takes the write lock up front, so a writer waits up to the busy timeout, or
    // fails as busy, before its body runs. Otherwise it could fail at its first write after having
    // read.
    if (auto begun = c.simple(access == Access::read ? "BEGIN" : "BEGIN IMMEDIATE"); !begun)
      return begun;
    Result<void> result;
    try {
      SqliteTx tx(c);
      result = body(tx);
    } catch (const std::exception& e) {
      result = fail(database_error(Error::Kind::internal, "database transaction failed", e.what()));
    } catch (...) {
      result = fail(database_error(Error::Kind::internal, "database transaction failed", "?"));
    }
    // After a failed body or a failed COMMIT, autocommit 0 means a transaction is still open, so
    // it is rolled back. ROLLBACK's own result is ignored, so the first error is the one reported.
    if (result) {
      result = c.simple("COMMIT");
      if (result) return result;
    }
    if (sqlite3_get_autocommit(c.db.get()) == 0) (void)c.simple("ROLLBACK");
    return result;
  }

  std::string path_;
  int busy_timeout_ms_;
  Pool<Connection> pool_;
};

}  // namespace

// ":memory:" gets a pool of one, because each connection to it opens a separate database. The busy
// timeout is clamped to int: a negative option becomes 0, and anything above INT_MAX becomes
// INT_MAX.
Result<std::unique_ptr<Database>> open_sqlite(std::string_view path,
                                              const DatabaseOptions& options) {
  if (path.empty()) return fail(Error::bad_request("sqlite: needs a file path"));
  const bool memory = path == ":memory:";
  const auto busy_ms = static_cast<int>(
      std::clamp<std::int64_t>(options.sqlite_busy_timeout_ms, 0, std::numeric_limits<int>::max()));
  auto db =
      std::make_unique<SqliteDatabase>(std::string(path), memory ? 1 : options.pool_size, busy_ms);
  // The first connection checks that the file opens, and stays in the pool (it keeps an
  // in-memory database alive).
  auto first = db->run([](Tx&) -> Result<void> { return {}; }, Access::read);
  if (!first) return fail(first.error());
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace talvora::server::store
