/*
 * Implements the seam's shared helpers: reading parameter values and row cells, rewriting `$n`
 * placeholders for SQLite, making random UUIDs, logging database failures, and opening a backend
 * chosen by URI prefix. open_database first connects and then applies the embedded migrations,
 * returning the database only after they succeed.
 */
#include "store/database.hpp"

#include <sys/random.h>

#include <array>
#include <charconv>
#include <cstdio>

#include "base/log.hpp"
#include "store/migrations.hpp"
#include "store/postgres.hpp"
#include "store/sqlite.hpp"

namespace talvora::server::store {

std::optional<std::string> Value::as_text() const {
  // Integers are rendered in decimal, so 42 becomes "42".
  if (auto* i = integer()) return std::to_string(*i);
  if (auto* t = text()) return *t;
  return std::nullopt;
}

const std::string& Row::text(std::size_t i) const {
  // A function-local static gives NULL cells a string that outlives the call, so a reference can
  // be returned.
  static const std::string empty;
  const auto& cell = cells_.at(i);
  return cell ? *cell : empty;
}

std::optional<std::int64_t> Row::opt_integer(std::size_t i) const {
  const auto& cell = cells_.at(i);
  if (!cell) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), v);
  // The whole cell must parse: "12x" or "" reads as 0, whereas a NULL cell gives nullopt.
  if (ec != std::errc{} || end != cell->data() + cell->size()) return 0;
  return v;
}

std::int64_t Row::integer(std::size_t i) const { return opt_integer(i).value_or(0); }

std::string sqlite_placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  for (std::size_t i = 0; i < sql.size();) {
    char c = sql[i];
    // Copies from the opening character through the closing marker inclusive, or to the end of the
    // text when the marker never appears.
    auto copy_until = [&](std::string_view end) {
      std::size_t stop = sql.find(end, i + 1);
      stop = stop == std::string_view::npos ? sql.size() : stop + end.size();
      out.append(sql.substr(i, stop - i));
      i = stop;
    };
    // Quoted text is copied as is, so 'costs $1' keeps its `$1`.
    if (c == '\'' || c == '"') {
      // A doubled quote inside ends this literal and starts the next: the same text results.
      copy_until(std::string_view(&sql[i], 1));
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      copy_until("\n");
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      copy_until("*/");
    } else if (c == '$' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      out.push_back('?');
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::string new_uuid() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop keeps filling from where it
  // stopped.
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // Sets the version nibble to 4 and the variant bits to 10, as a version 4 UUID requires.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

Error database_error(Error::Kind kind, std::string_view what, std::string_view cause) {
  logs::err({"[store] ", what, ": ", cause});
  return Error{kind, std::string(what)};
}

Result<std::unique_ptr<Database>> connect_database(std::string_view uri,
                                                   const DatabaseOptions& options) {
  if (options.pool_size == 0)
    return fail(Error::bad_request("database_pool_size must be at least 1"));
  // Strips the seven characters of "sqlite:", so "sqlite::memory:" passes ":memory:" on.
  if (uri.starts_with("sqlite:")) return open_sqlite(uri.substr(7), options);
  if (uri.starts_with("postgresql://") || uri.starts_with("postgres://"))
    return open_postgres(uri, options);
  return fail(Error::bad_request("database must be sqlite:<path> or a postgresql:// URI"));
}

Result<std::unique_ptr<Database>> open_database(std::string_view uri,
                                                const DatabaseOptions& options) {
  auto db = connect_database(uri, options);
  if (!db) return db;
  if (auto done = migrate(**db, embedded_migrations()); !done) return fail(done.error());
  return db;
}

}  // namespace talvora::server::store
