// The database seam: one interface over SQLite and PostgreSQL. Queries are written once, with
// `$1`-style placeholders and bound values only; times are BIGINT Unix milliseconds, ids text
// UUIDs, booleans integers. Every call returns a Result: no exception leaves the seam.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace talvora::server::store {

// A bound parameter: NULL, an integer or a text.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
      : v_(static_cast<std::int64_t>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v_); }
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  // The value as text (integers in decimal); nullopt for NULL.
  std::optional<std::string> as_text() const;

 private:
  std::variant<std::monostate, std::int64_t, std::string> v_;
};

// One result row: each column as text or NULL (both backends hand integers over as text).
class Row {
 public:
  explicit Row(std::vector<std::optional<std::string>> cells) : cells_(std::move(cells)) {}
  std::size_t size() const { return cells_.size(); }
  bool is_null(std::size_t i) const { return !cells_.at(i).has_value(); }
  // A NULL reads as "" and 0; an integer column that does not parse reads as 0.
  const std::string& text(std::size_t i) const;
  std::int64_t integer(std::size_t i) const;
  bool boolean(std::size_t i) const { return integer(i) != 0; }
  std::optional<std::string> opt_text(std::size_t i) const { return cells_.at(i); }
  std::optional<std::int64_t> opt_integer(std::size_t i) const;

 private:
  std::vector<std::optional<std::string>> cells_;
};

struct Rows {
  std::vector<Row> rows;
  std::int64_t affected = 0;  // rows changed by an INSERT, UPDATE or DELETE
  bool empty() const { return rows.empty(); }
};

// The statements of one transaction. Valid only inside the callback that received it.
class Tx {
 public:
  virtual ~Tx() = default;
  virtual Result<Rows> query(std::string_view sql, const std::vector<Value>& params) = 0;
  // Several statements without parameters (migrations).
  virtual Result<void> script(std::string_view sql) = 0;

  template <class... A>
  Result<Rows> exec(std::string_view sql, A&&... args) {
    return query(sql, std::vector<Value>{Value(std::forward<A>(args))...});
  }
  // The first row, or not_found(what) when there is none.
  template <class... A>
  Result<Row> one(std::string_view what, std::string_view sql, A&&... args) {
    auto r = exec(sql, std::forward<A>(args)...);
    if (!r) return fail(r.error());
    if (r->rows.empty()) return fail(Error::not_found(std::string(what)));
    return std::move(r->rows.front());
  }
};

enum class Dialect { sqlite, postgresql };
// How a transaction is isolated. SQLite runs one write transaction at a time (BEGIN IMMEDIATE)
// and reads from a snapshot. PostgreSQL runs writes SERIALIZABLE and retries them when it reports
// a serialization failure, so that a transaction that reads and then writes behaves as on
// SQLite; reads are REPEATABLE READ and read-only. `migration` is READ COMMITTED on PostgreSQL
// (each statement sees what committed before it, as the migrations' advisory lock needs).
enum class Access { read, write, migration };

class Database {
 public:
  virtual ~Database() = default;
  virtual Dialect dialect() const = 0;

  // Runs `body` in one transaction: committed when it returns a value, rolled back when it
  // returns an Error (which is passed on) or when a statement fails. On PostgreSQL a transaction
  // that lost its connection before committing, or failed to serialize, is run again (on a new
  // connection for the former), so a body must not have effects outside the database.
  virtual Result<void> run(const std::function<Result<void>(Tx&)>& body, Access access) = 0;

  template <class F>
  auto transaction(F&& body, Access access = Access::write) -> std::invoke_result_t<F&, Tx&> {
    using R = std::invoke_result_t<F&, Tx&>;
    if constexpr (std::is_same_v<R, Result<void>>) {
      return run(body, access);
    } else {
      std::optional<typename R::value_type> out;
      auto done = run(
          [&](Tx& tx) -> Result<void> {
            out.reset();
            auto r = body(tx);
            if (!r) return fail(r.error());
            out.emplace(std::move(*r));
            return {};
          },
          access);
      if (!done) return fail(done.error());
      return std::move(*out);
    }
  }
  template <class F>
  auto read(F&& body) {
    return transaction(std::forward<F>(body), Access::read);
  }
};

// How a database is opened; the configuration's database_pool_size and sqlite_busy_timeout_ms.
struct DatabaseOptions {
  std::size_t pool_size = 4;  // connections open at most (an in-memory SQLite database has one)
  // How long a SQLite statement waits for another connection's write lock before "busy".
  std::int64_t sqlite_busy_timeout_ms = 30'000;
};

// "sqlite:<path>", "sqlite::memory:" (one connection), "postgresql://…" or "postgres://…".
// Opening applies the migrations this program carries (see migrations.hpp).
Result<std::unique_ptr<Database>> open_database(std::string_view uri,
                                                const DatabaseOptions& options = {});
// The same without applying migrations (for tests of the migrations themselves).
Result<std::unique_ptr<Database>> connect_database(std::string_view uri,
                                                   const DatabaseOptions& options = {});

// `$n` placeholders as `?n`, except inside quoted literals, quoted identifiers and comments.
std::string sqlite_placeholders(std::string_view sql);

// A random (version 4) UUID in its lower-case text form.
std::string new_uuid();

// The error a failure of the database itself becomes: the cause goes to the log, `what` (never a
// value or a secret) to the caller.
Error database_error(Error::Kind kind, std::string_view what, std::string_view cause);

}  // namespace talvora::server::store
