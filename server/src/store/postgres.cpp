#include "store/postgres.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <pqxx/pqxx>
#include <random>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "store/pool.hpp"

namespace talvora::server::store {

std::string without_password(std::string message, std::string_view uri) {
  std::vector<std::string_view> secrets;
  // postgresql://user:password@host/…
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    auto authority = uri.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto user = authority.substr(0, at);
      if (auto colon = user.find(':'); colon != std::string_view::npos)
        secrets.push_back(user.substr(colon + 1));
    }
  }
  // …?password=…&…
  for (std::size_t at = uri.find("password="); at != std::string_view::npos;
       at = uri.find("password=", at + 1)) {
    auto value = uri.substr(at + 9);
    secrets.push_back(value.substr(0, value.find('&')));
  }
  for (auto secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at))
      message.replace(at, secret.size(), "***");
  }
  return message;
}

namespace {

class PgTx final : public Tx {
 public:
  PgTx(pqxx::transaction_base& w, std::string_view uri) : w_(w), uri_(uri) {}

  bool broken = false;  // the connection was lost: the transaction did not commit
  bool retry = false;   // a serialization failure or a deadlock: worth running again

  Result<Rows> query(std::string_view sql, const std::vector<Value>& params) override {
    return guarded([&]() -> Rows {
      std::vector<std::optional<std::string>> texts;
      texts.reserve(params.size());
      for (const auto& p : params) texts.push_back(p.as_text());
      pqxx::result r = w_.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(texts));
      Rows out;
      out.affected = static_cast<std::int64_t>(r.affected_rows());
      out.rows.reserve(r.size());
      for (const auto& row : r) {
        std::vector<std::optional<std::string>> cells;
        cells.reserve(row.size());
        for (const auto& field : row) {
          if (field.is_null())
            cells.emplace_back();
          else
            cells.emplace_back(std::string(field.c_str(), field.size()));
        }
        out.rows.emplace_back(std::move(cells));
      }
      return out;
    });
  }

  Result<void> script(std::string_view sql) override {
    auto done = guarded([&] {
      w_.exec(std::string(sql));
      return 0;
    });
    if (!done) return fail(done.error());
    return {};
  }

 private:
  template <class F>
  auto guarded(F&& f) -> Result<decltype(f())> {
    try {
      return f();
    } catch (const pqxx::broken_connection& e) {
      broken = true;
      return fail(lost(e));
    } catch (const pqxx::unique_violation& e) {
      return fail(database_error(Error::Kind::conflict, "already exists", first_line(e.what())));
    } catch (const pqxx::serialization_failure&) {
      retry = true;
      return fail(busy());
    } catch (const pqxx::deadlock_detected&) {
      retry = true;
      return fail(busy());
    } catch (const std::exception& e) {
      return fail(
          database_error(Error::Kind::internal, "database query failed", first_line(e.what())));
    }
  }

 public:
  Error lost(const std::exception& e) const {
    return database_error(Error::Kind::unavailable, "database connection lost",
                          without_password(first_line(e.what()), uri_));
  }
  static Error busy() { return Error::unavailable("database busy"); }
  static std::string first_line(std::string_view text) {
    return std::string(text.substr(0, text.find('\n')));
  }

 private:
  pqxx::transaction_base& w_;
  std::string_view uri_;
};

class PgDatabase final : public Database {
 public:
  PgDatabase(std::string uri, std::size_t pool_size)
      : uri_(std::move(uri)),
        pool_(
            pool_size, [this] { return connect(); },
            [](pqxx::connection& c) { return c.is_open(); }) {}

  Dialect dialect() const override { return Dialect::postgresql; }

  Result<std::unique_ptr<pqxx::connection>> connect() {
    try {
      auto c = std::make_unique<pqxx::connection>(uri_);
      pqxx::nontransaction quiet(*c);
      quiet.exec("SET client_min_messages = warning");
      return c;
    } catch (const std::exception& e) {
      return fail(database_error(Error::Kind::unavailable, "cannot connect to PostgreSQL",
                                 without_password(PgTx::first_line(e.what()), uri_)));
    }
  }

  Result<void> run(const std::function<Result<void>(Tx&)>& body, Access access) override {
    bool reconnected = false;
    for (int attempt = 1;; ++attempt) {
      auto leased = pool_.acquire();
      if (!leased) return fail(leased.error());
      std::unique_ptr<pqxx::connection> c = std::move(*leased);
      Outcome outcome;
      auto result = in_transaction(*c, body, access, outcome);
      pool_.release(outcome.broken ? nullptr : std::move(c));
      // A connection lost before COMMIT leaves nothing behind: once more on a new one.
      if (outcome.broken && !reconnected) {
        reconnected = true;
        continue;
      }
      if (!outcome.retry) return result;
      if (attempt == max_attempts) {
        logs::err("[store] a transaction failed to serialize " + std::to_string(max_attempts) +
                  " times");
        return result;
      }
      back_off(attempt);
    }
  }

 private:
  struct Outcome {
    bool broken = false;
    bool retry = false;
  };

  static constexpr int max_attempts = 50;

  // A random pause that grows with the attempts (at most 20 ms), so that the transactions that
  // collided do not collide again in step.
  static void back_off(int attempt) {
    thread_local std::minstd_rand random(std::random_device{}());
    int ceiling = std::min(20'000, 250 << std::min(attempt, 6));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % ceiling));
  }

  static std::unique_ptr<pqxx::transaction_base> begin(pqxx::connection& c, Access access) {
    switch (access) {
      case Access::read:
        return std::make_unique<pqxx::transaction<pqxx::repeatable_read, pqxx::read_only>>(c);
      case Access::write:
        return std::make_unique<pqxx::transaction<pqxx::serializable>>(c);
      case Access::migration:
        break;
    }
    return std::make_unique<pqxx::work>(c);
  }

  Result<void> in_transaction(pqxx::connection& c, const std::function<Result<void>(Tx&)>& body,
                              Access access, Outcome& outcome) {
    std::optional<PgTx> tx;
    try {
      auto w = begin(c, access);
      tx.emplace(*w, uri_);
      Result<void> result;
      try {
        result = body(*tx);
      } catch (const std::exception& e) {
        result =
            fail(database_error(Error::Kind::internal, "database transaction failed", e.what()));
      }
      outcome = {tx->broken, tx->retry};
      if (outcome.broken || outcome.retry)
        return fail(outcome.broken ? result.error() : PgTx::busy());
      if (!result) {
        w->abort();
        return result;
      }
      w->commit();
      return {};
    } catch (const pqxx::in_doubt_error& e) {
      outcome = {};  // it may have committed: never run it twice
      return fail(database_error(Error::Kind::unavailable, "database commit outcome unknown",
                                 PgTx::first_line(e.what())));
    } catch (const pqxx::broken_connection& e) {
      outcome = {true, false};
      return fail(tx ? tx->lost(e)
                     : database_error(Error::Kind::unavailable, "database connection lost",
                                      without_password(PgTx::first_line(e.what()), uri_)));
    } catch (const pqxx::serialization_failure&) {
      outcome = {false, true};  // at COMMIT
      return fail(PgTx::busy());
    } catch (const pqxx::deadlock_detected&) {
      outcome = {false, true};
      return fail(PgTx::busy());
    } catch (const std::exception& e) {
      outcome = {!c.is_open(), false};
      return fail(database_error(Error::Kind::internal, "database transaction failed",
                                 PgTx::first_line(e.what())));
    } catch (...) {
      outcome = {!c.is_open(), false};
      return fail(database_error(Error::Kind::internal, "database transaction failed", "?"));
    }
  }

  std::string uri_;
  Pool<pqxx::connection> pool_;
};

}  // namespace

Result<std::unique_ptr<Database>> open_postgres(std::string_view uri,
                                                const DatabaseOptions& options) {
  auto db = std::make_unique<PgDatabase>(std::string(uri), options.pool_size);
  auto first = db->run([](Tx&) -> Result<void> { return {}; }, Access::read);
  if (!first) return fail(first.error());
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace talvora::server::store
