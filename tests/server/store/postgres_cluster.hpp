// A private, throwaway PostgreSQL cluster for tests: initdb and pg_ctl (from
// /usr/lib/postgresql/15/bin, or $TALVORA_POSTGRES_BIN) in a temporary directory, listening only
// on a Unix socket there. As root the server runs as user 65534, since PostgreSQL refuses to run
// as root. The cluster is stopped and its directory removed when the object goes, and also when
// the process dies without that (a guardian process waits for it).
//
//   auto cluster = talvora::server::test::PostgresCluster::shared();  // one per test program
//   if (!cluster) FAIL() << cluster.error();
//   auto uri = (*cluster)->create_database();  // a fresh, empty database: its URI
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace talvora::server::test {

class PostgresCluster {
 public:
  // Starts a new cluster; the error says why it could not (with the end of the server's log).
  static std::expected<std::unique_ptr<PostgresCluster>, std::string> start();
  // The program's cluster, started on first use and stopped at exit.
  static std::expected<PostgresCluster*, std::string> shared();

  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;
  ~PostgresCluster();

  // postgresql:///<database>?host=<socket directory>&user=talvora
  std::string uri(std::string_view database = "postgres") const;
  // Creates an empty database of a new name.
  std::expected<std::string, std::string> create_database();

 private:
  PostgresCluster() = default;
  std::string dir_;
  std::string as_owner_;  // the command prefix that runs a program as the cluster's owner
  int guardian_pipe_ = -1;
  pid_t guardian_ = -1;
  int databases_ = 0;
};

}  // namespace talvora::server::test
