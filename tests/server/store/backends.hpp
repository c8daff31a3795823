// The fixture every storage test runs on both backends: a fresh, migrated database per test,
// SQLite in a temporary directory or PostgreSQL in the program's private cluster.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "store/store.hpp"

namespace talvora::server::store::test {

enum class Backend { sqlite, postgresql };

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Another fresh database of this backend, not yet opened.
  std::string fresh_uri();
  // A second instance on this test's database.
  std::unique_ptr<Database> open_again();

  Database& db() { return *db_; }
  // A user of its own e-mail address with `credits`.
  User make_user(std::int64_t credits = 0);

  std::string uri_;
  std::unique_ptr<Database> db_;

 private:
  std::string temp_dir_;
  int files_ = 0;
  int users_ = 0;
};

// Runs call(i) for i in [0, n) on n threads released together; how many returned true.
int run_together(int n, const std::function<bool(int)>& call);

std::string backend_name(const ::testing::TestParamInfo<Backend>& info);
inline void PrintTo(Backend b, std::ostream* os) {
  *os << (b == Backend::sqlite ? "sqlite" : "postgresql");
}

// Every TEST_P of `suite` on SQLite and on PostgreSQL.
#define TALVORA_ON_BOTH_BACKENDS(suite)                                                            \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                                                        \
                           ::testing::Values(::talvora::server::store::test::Backend::sqlite,      \
                                             ::talvora::server::store::test::Backend::postgresql), \
                           ::talvora::server::store::test::backend_name)

// Unwraps a Result in a test, failing it with the error's message.
#define TALVORA_OK(expr)                                               \
  ([&]() {                                                             \
    auto talvora_ok_result = (expr);                                   \
    EXPECT_TRUE(talvora_ok_result.has_value())                         \
        << #expr << ": " << talvora_ok_result.error().message;         \
    if (!talvora_ok_result) throw std::runtime_error(#expr " failed"); \
    return std::move(*talvora_ok_result);                              \
  }())

}  // namespace talvora::server::store::test
