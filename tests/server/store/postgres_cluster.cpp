#include "postgres_cluster.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <pqxx/pqxx>
#include <sstream>

namespace talvora::server::test {
namespace {

std::string bin_dir() {
  const char* dir = std::getenv("TALVORA_POSTGRES_BIN");
  return dir && *dir ? dir : "/usr/lib/postgresql/15/bin";
}

std::string tail_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

std::expected<std::unique_ptr<PostgresCluster>, std::string> PostgresCluster::start() {
  std::unique_ptr<PostgresCluster> c(new PostgresCluster());
  char dir[] = "/tmp/talvora-pg-XXXXXX";
  if (!mkdtemp(dir)) return std::unexpected("cannot create a temporary directory");
  c->dir_ = dir;
  if (geteuid() == 0) {
    if (chown(dir, 65534, 65534) != 0) return std::unexpected("cannot hand " + c->dir_ + " over");
    c->as_owner_ = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  const std::string bin = bin_dir(), data = c->dir_ + "/data";
  const std::string stop =
      c->as_owner_ + bin + "/pg_ctl -D " + data + " -m immediate -w stop >/dev/null 2>&1";

  // The guardian: stops the server and removes the directory when our end of its pipe closes,
  // however this process ends.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("cannot create a pipe");
  const std::string script = "cat >/dev/null; " + stop + "; rm -rf " + c->dir_;
  c->guardian_ = fork();
  if (c->guardian_ == 0) {
    setsid();
    dup2(fds[0], 0);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  c->guardian_pipe_ = fds[1];
  if (c->guardian_ < 0) return std::unexpected("cannot fork the cluster's guardian");

  const std::string log = c->dir_ + "/setup.log";
  if (!run(c->as_owner_ + bin + "/initdb -D " + data +
           " -U talvora --auth=trust -N -E UTF8 --locale=C >" + log + " 2>&1"))
    return std::unexpected("initdb failed (" + bin + "): " + tail_of(log));
  if (!run(c->as_owner_ + bin + "/pg_ctl -D " + data + " -l " + c->dir_ +
           "/server.log -w -t 120 -o \"-k " + c->dir_ +
           " -c listen_addresses= -F -c max_connections=200\" start >" + log + " 2>&1"))
    return std::unexpected("PostgreSQL did not start: " + tail_of(log) + "\n" +
                           tail_of(c->dir_ + "/server.log"));
  return c;
}

std::expected<PostgresCluster*, std::string> PostgresCluster::shared() {
  static std::once_flag once;
  static std::expected<std::unique_ptr<PostgresCluster>, std::string> cluster =
      std::unexpected("not started");
  std::call_once(once, [] { cluster = start(); });
  if (!cluster) return std::unexpected(cluster.error());
  return cluster->get();
}

PostgresCluster::~PostgresCluster() {
  // Closing the pipe sets the guardian off: it stops the server and removes the directory.
  if (guardian_pipe_ >= 0) close(guardian_pipe_);
  if (guardian_ > 0) waitpid(guardian_, nullptr, 0);
}

std::string PostgresCluster::uri(std::string_view database) const {
  return "postgresql:///" + std::string(database) + "?host=" + dir_ + "&user=talvora";
}

std::expected<std::string, std::string> PostgresCluster::create_database() {
  std::string name = "test_" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
  try {
    pqxx::connection c(uri());
    pqxx::nontransaction n(c);
    n.exec("CREATE DATABASE " + name);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot create a database: ") + e.what());
  }
  return uri(name);
}

}  // namespace talvora::server::test
