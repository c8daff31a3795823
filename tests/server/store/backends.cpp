#include "backends.hpp"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "postgres_cluster.hpp"

namespace talvora::server::store::test {

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "sqlite" : "postgresql";
}

int run_together(int n, const std::function<bool(int)>& call) {
  std::latch go(n);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      if (call(i)) ++ok;
    });
  for (auto& t : threads) t.join();
  return ok;
}

std::string StoreTest::fresh_uri() {
  if (GetParam() == Backend::sqlite) {
    if (temp_dir_.empty()) {
      char dir[] = "/tmp/talvora-store-XXXXXX";
      if (!mkdtemp(dir)) throw std::runtime_error("cannot create a temporary directory");
      temp_dir_ = dir;
    }
    return "sqlite:" + temp_dir_ + "/db" + std::to_string(++files_) + ".sqlite";
  }
  auto cluster = server::test::PostgresCluster::shared();
  if (!cluster) throw std::runtime_error("PostgreSQL is not available: " + cluster.error());
  auto uri = (*cluster)->create_database();
  if (!uri) throw std::runtime_error(uri.error());
  return *uri;
}

void StoreTest::SetUp() {
  try {
    uri_ = fresh_uri();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  auto opened = open_database(uri_);
  ASSERT_TRUE(opened) << opened.error().message;
  db_ = std::move(*opened);
}

void StoreTest::TearDown() {
  db_.reset();
  if (!temp_dir_.empty()) std::filesystem::remove_all(temp_dir_);
}

std::unique_ptr<Database> StoreTest::open_again() { return TALVORA_OK(open_database(uri_)); }

User StoreTest::make_user(std::int64_t credits) {
  NewUser u{.email = "user" + std::to_string(++users_) + "@example.com", .credits = credits};
  return TALVORA_OK(users::create(db(), u, 1000 + users_));  // listed in creation order
}

}  // namespace talvora::server::store::test
