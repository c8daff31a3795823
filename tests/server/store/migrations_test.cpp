// Migrations: applied once, in order, each in its own transaction, by one instance at a time;
// a database newer than the program is refused.
#include <gtest/gtest.h>

#include "backends.hpp"

namespace talvora::server::store::test {
namespace {

using Migrations = StoreTest;

std::vector<std::pair<std::string, std::int64_t>> recorded(Database& db) {
  auto rows = TALVORA_OK(db.read([](Tx& tx) {
    return tx.exec("SELECT name, applied_at FROM schema_migrations ORDER BY name");
  }));
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& r : rows.rows) out.emplace_back(r.text(0), r.integer(1));
  return out;
}

std::vector<std::string> embedded_names() {
  std::vector<std::string> names;
  for (const auto& m : embedded_migrations()) names.emplace_back(m.name);
  return names;
}

TEST_P(Migrations, AFreshDatabaseGetsEveryMigrationAndOpeningAgainChangesNothing) {
  auto first = recorded(db());
  std::vector<std::string> names;
  for (const auto& [name, at] : first) names.push_back(name);
  EXPECT_EQ(names, embedded_names());
  EXPECT_EQ(names.front(), "0001_initial");

  auto again = open_again();
  EXPECT_EQ(recorded(*again), first);
}

TEST_P(Migrations, ADatabaseOfANewerProgramIsRefused) {
  ASSERT_TRUE(db().transaction([](Tx& tx) {
    return tx.exec("INSERT INTO schema_migrations (name, applied_at) VALUES ('9999_future', 1)");
  }));
  auto refused = open_database(uri_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("9999_future"), std::string::npos)
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("newer"), std::string::npos);
}

TEST_P(Migrations, AFailingMigrationLeavesNothingBehind) {
  auto db = TALVORA_OK(connect_database(fresh_uri()));
  const Migration good{"0001_a", "CREATE TABLE a (x BIGINT);"};
  const Migration bad{"0002_b", "CREATE TABLE b (x BIGINT); INSERT INTO missing VALUES (1);"};
  const Migration list[] = {bad, good};  // applied in name order, not list order
  EXPECT_FALSE(migrate(*db, list));
  EXPECT_EQ(recorded(*db).size(), 1u);
  EXPECT_TRUE(db->read([](Tx& tx) { return tx.exec("SELECT x FROM a"); }));
  EXPECT_FALSE(db->read([](Tx& tx) { return tx.exec("SELECT x FROM b"); }));
}

TEST_P(Migrations, InstancesStartingTogetherApplyEachMigrationOnce) {
  const std::string uri = fresh_uri();
  constexpr int instances = 4;
  std::vector<Result<std::unique_ptr<Database>>> opened;
  for (int i = 0; i < instances; ++i) opened.emplace_back(fail(Error::internal("not run")));
  run_together(instances, [&](int i) {
    opened[static_cast<std::size_t>(i)] = open_database(uri);
    return true;
  });
  for (auto& o : opened) ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(recorded(**opened[0]).size(), embedded_names().size());
}

TALVORA_ON_BOTH_BACKENDS(Migrations);

}  // namespace
}  // namespace talvora::server::store::test
