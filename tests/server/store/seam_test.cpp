// The database seam itself: placeholders, bound values, transactions, errors as values.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "backends.hpp"
#include "postgres_cluster.hpp"
#include "store/postgres.hpp"

namespace talvora::server::store::test {
namespace {

TEST(SqlitePlaceholders, RewritesOnlyOutsideLiteralsAndComments) {
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT $1, $2", "SELECT ?1, ?2"},
      {"SELECT $12", "SELECT ?12"},
      {"SELECT '$1', $1", "SELECT '$1', ?1"},
      {"SELECT 'it''s $1', $2", "SELECT 'it''s $1', ?2"},
      {"SELECT \"$1\" FROM t WHERE a = $1", "SELECT \"$1\" FROM t WHERE a = ?1"},
      {"SELECT 1 -- $1\n, $2", "SELECT 1 -- $1\n, ?2"},
      {"SELECT /* $1 */ $3", "SELECT /* $1 */ ?3"},
      {"SELECT $a, $ 1, 'open $1", "SELECT $a, $ 1, 'open $1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlite_placeholders(c.sql), c.expected) << c.sql;
}

TEST(PostgresMessages, NeverCarryThePassword) {
  struct Case {
    const char* uri;
    const char* message;
    const char* expected;
  } cases[] = {
      {"postgresql://app:s3cret@db/x", "auth failed for s3cret", "auth failed for ***"},
      {"postgres://db/x?user=app&password=p%40ss&sslmode=require", "no p%40ss here p%40ss",
       "no *** here ***"},
      {"postgresql://app@db/x", "user app", "user app"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_password(c.message, c.uri), c.expected) << c.uri;
}

TEST(OpenDatabase, RefusesUnknownSchemesAndUnreachableServers) {
  auto unknown = open_database("mysql://x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Error::Kind::bad_request);
  auto refused = open_database("postgresql://app:hunter2-secret@127.0.0.1:1/x?connect_timeout=5");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::unavailable);
  EXPECT_EQ(refused.error().message.find("hunter2-secret"), std::string::npos);
}

TEST(OpenDatabase, AnInMemorySqliteDatabaseLivesAsLongAsItsObject) {
  auto db = TALVORA_OK(open_database("sqlite::memory:"));
  User u = TALVORA_OK(users::create(*db, {.email = "m@example.com"}, 1));
  EXPECT_EQ(TALVORA_OK(users::find_by_email(*db, "m@example.com")).id, u.id);
}

using Seam = StoreTest;

TEST_P(Seam, BindsValuesAsData) {
  const std::string hostile = "x'); DROP TABLE users; -- $1 \"é\"";
  const auto big = std::numeric_limits<std::int64_t>::max();
  auto row = db().read([&](Tx& tx) {
    return tx.one("row", "SELECT $1, $2, $3, $4, $5", hostile, big, -7, nullptr, true);
  });
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->text(0), hostile);
  EXPECT_EQ(row->integer(1), big);
  EXPECT_EQ(row->integer(2), -7);
  EXPECT_TRUE(row->is_null(3));
  EXPECT_TRUE(row->boolean(4));
  EXPECT_TRUE(TALVORA_OK(users::list(db(), 10)).empty());  // the table is still there
}

TEST_P(Seam, AnErrorOrAnExceptionRollsTheTransactionBack) {
  User u = make_user(5);
  auto change = [&](Tx& tx) { return tx.exec("UPDATE users SET credits = 1 WHERE id = $1", u.id); };
  auto refused = db().transaction([&](Tx& tx) -> Result<void> {
    if (auto r = change(tx); !r) return fail(r.error());
    return fail(Error::conflict("changed my mind"));
  });
  EXPECT_EQ(refused.error(), Error::conflict("changed my mind"));
  auto thrown = db().transaction([&](Tx& tx) -> Result<void> {
    (void)change(tx);
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, Error::Kind::internal);
  EXPECT_EQ(TALVORA_OK(credits::balance(db(), u.id)), 5);
}

TEST_P(Seam, FailedStatementsAreErrorsOfTheirKind) {
  User u = make_user();
  auto duplicate = db().transaction([&](Tx& tx) {
    return tx.exec("INSERT INTO users (id, email, credits, created_at) VALUES ($1, $2, 0, 0)",
                   new_uuid(), u.email);
  });
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, Error::Kind::conflict);
  auto broken = db().read([](Tx& tx) { return tx.exec("SELEKT nothing"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Error::Kind::internal);
  // The pool's connection is still usable after both.
  EXPECT_EQ(TALVORA_OK(users::find_by_id(db(), u.id)).email, u.email);
}

TEST_P(Seam, ReadsAndWritesFromManyThreads) {
  User u = make_user();
  run_together(8, [&](int) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(credits::add(db(), u.id, 1, "test", 2000));
      EXPECT_TRUE(users::find_by_id(db(), u.id));
    }
    return true;
  });
  EXPECT_EQ(TALVORA_OK(credits::balance(db(), u.id)), 80);
}

// The most transactions `threads` threads, each running `per_thread` short ones, held open at
// once on `db`.
int most_open_at_once(Database& db, int threads, int per_thread) {
  std::atomic<int> open{0};
  std::atomic<int> most{0};
  run_together(threads, [&](int) {
    for (int i = 0; i < per_thread; ++i) {
      auto done = db.read([&](Tx&) -> Result<void> {
        int now_open = ++open;
        int seen = most.load();
        while (now_open > seen && !most.compare_exchange_weak(seen, now_open)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --open;
        return {};
      });
      EXPECT_TRUE(done);
    }
    return true;
  });
  return most;
}

// database_pool_size bounds the connections, and so the transactions open at once; a larger pool
// lets that many run together (each waits inside until all are in).
TEST_P(Seam, ThePoolSizeBoundsTheTransactionsOpenAtOnce) {
  auto one = TALVORA_OK(open_database(uri_, {.pool_size = 1}));
  EXPECT_EQ(most_open_at_once(*one, 4, 10), 1);

  constexpr int wide = 6;
  auto six = TALVORA_OK(open_database(uri_, {.pool_size = wide}));
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int all_in = run_together(wide, [&](int) {
    bool met = false;
    auto done = six->read([&](Tx& tx) -> Result<void> {
      if (auto r = tx.exec("SELECT 1"); !r) return fail(r.error());
      std::unique_lock lock(mutex);
      ++inside;
      changed.notify_all();
      met = changed.wait_for(lock, std::chrono::seconds(60), [&] { return inside == wide; });
      return {};
    });
    return done && met;
  });
  EXPECT_EQ(all_in, wide);
}

TEST(OpenDatabase, AnInMemorySqliteDatabaseKeepsOneConnectionWhateverThePoolSize) {
  auto db = TALVORA_OK(open_database("sqlite::memory:", {.pool_size = 8}));
  EXPECT_EQ(most_open_at_once(*db, 4, 10), 1);
}

// sqlite_busy_timeout_ms: with 0, a write while another connection holds the write lock is
// refused at once as busy, where the default would wait for the lock (released here by itself
// after 10 s at the latest).
TEST(OpenDatabase, TheSqliteBusyTimeoutIsTheConfiguredOne) {
  char dir[] = "/tmp/talvora-busy-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string uri = std::string("sqlite:") + dir + "/db.sqlite";
  auto holder = TALVORA_OK(open_database(uri));
  auto impatient = TALVORA_OK(open_database(uri, {.pool_size = 1, .sqlite_busy_timeout_ms = 0}));
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, release = false;
  std::thread hold([&] {
    auto done = holder->transaction([&](Tx& tx) -> Result<void> {
      if (auto r = tx.exec("INSERT INTO users (id, email, created_at) VALUES ('h', 'h@x', 1)"); !r)
        return fail(r.error());
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
      return {};
    });
    EXPECT_TRUE(done);
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return holding; }));
  }
  auto refused = users::create(*impatient, {.email = "w@example.com"}, 2);
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  hold.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::unavailable("database busy"));
  holder.reset();
  impatient.reset();
  std::filesystem::remove_all(dir);
}

// Transactions that read a value and write what they read plus one: concurrent ones must not
// lose an update (SQLite queues writers, PostgreSQL retries the loser of a conflict).
TEST_P(Seam, ReadThenWriteTransactionsDoNotLoseUpdates) {
  User u = make_user();
  auto second = open_again();
  std::atomic<int> reads{0};
  auto increment = [&](Database& db, bool meet) {
    return db.transaction([&](Tx& tx) -> Result<void> {
      auto row = tx.one("user", "SELECT credits FROM users WHERE id = $1", u.id);
      if (!row) return fail(row.error());
      // The first two meet here when the backend lets them both read before either writes,
      // which makes their writes collide. SQLite does not: the other waits for this one.
      if (meet) ++reads;
      for (int i = 0; meet && reads < 2 && i < 1000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto set = tx.exec("UPDATE users SET credits = $2 WHERE id = $1", u.id, row->integer(0) + 1);
      if (!set) return fail(set.error());
      return {};
    });
  };
  run_together(8, [&](int t) {
    Database& db = t % 2 ? *second : this->db();
    for (int i = 0; i < 20; ++i) {
      auto done = increment(db, i == 0 && t < 2);
      EXPECT_TRUE(done) << done.error().message;
    }
    return true;
  });
  EXPECT_EQ(TALVORA_OK(credits::balance(db(), u.id)), 160);
}

TALVORA_ON_BOTH_BACKENDS(Seam);

TEST(PostgresSeam, ALostConnectionIsReplaced) {
  auto cluster = server::test::PostgresCluster::shared();
  ASSERT_TRUE(cluster) << cluster.error();
  auto uri = (*cluster)->create_database();
  ASSERT_TRUE(uri) << uri.error();
  auto db = TALVORA_OK(open_database(*uri));
  User u = TALVORA_OK(users::create(*db, {.email = "a@example.com"}, 1));
  // Every connection of the pool is cut by the server.
  auto other = TALVORA_OK(connect_database(*uri));
  ASSERT_TRUE(other->transaction([](Tx& tx) {
    return tx.exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
        "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  }));
  EXPECT_EQ(TALVORA_OK(users::find_by_id(*db, u.id)).email, "a@example.com");
  EXPECT_EQ(TALVORA_OK(credits::add(*db, u.id, 2, "test", 2)), 2);
}

}  // namespace
}  // namespace talvora::server::store::test
