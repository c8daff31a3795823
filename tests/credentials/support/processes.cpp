/*
 * Provides the scratch state these tests build on. TempDir makes a unique folder with mkdtemp and
 * deletes it recursively when destroyed. ScopedEnv overwrites or unsets environment variables and
 * restores the earlier values when it goes out of scope. ChildProcess starts a program with
 * posix_spawnp in the current environment, so variables set beforehand reach the child. It later
 * stops the child with SIGTERM, or with SIGKILL after ten seconds. wait_until polls a condition,
 * and read_file and write_file move whole files as raw bytes.
 */
#include "processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace talvora::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvora-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // mkdtemp sets errno on failure, and the error carries it.
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write access first, so that tests that took it away still clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Adds owner read, write and execute to each directory, so remove_all can delete the entries
    // inside it. Any error is ignored and removal goes on.
    if (it->is_directory(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  for (const auto& [name, value] : vars) set(name, value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  // Saves the value before each change, even when a name is set twice. Setting X twice saves (X,
  // original) and then (X, first value).
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // Restores in reverse order, so a name set twice ends with its original value: the first value
  // is put back, then the original.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  int input[2] = {-1, -1};
  // O_CLOEXEC keeps the write end out of the child, so the child sees end of input once the parent
  // closes it. The dup2 onto descriptor 0 clears the flag on the child's copy.
  if (options.stdin_text && ::pipe2(input, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  const std::string log = options.log.empty() ? "/dev/null" : options.log.string();
  // Append mode lets several processes share one log file without overwriting each other.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Passes the caller's descriptor to the child as descriptor 3.
  if (options.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, options.fd3, 3);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Searches PATH for the program and passes the current environment, so variables set with
  // ScopedEnv before this call reach the child.
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent keeps only the write end; the child now holds the read end.
  if (options.stdin_text) ::close(input[0]);
  if (rc != 0) {
    if (options.stdin_text) ::close(input[1]);
    pid_ = -1;
    throw std::system_error(rc, std::generic_category(), "spawn " + argv[0]);
  }
  if (options.stdin_text) {
    const std::string& text = *options.stdin_text;
    // The text is written once, after the spawn, and the pipe is closed so the child sees end of
    // input.
    [[maybe_unused]] auto ignored = ::write(input[1], text.data(), text.size());
    ::close(input[1]);
  }
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  // A pid of zero or less means the child was never started or has already been reaped.
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG reaps an exited child without blocking. Clearing pid_ afterwards stops later signals
  // from reaching a reused PID.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  // Waits up to ten seconds for SIGTERM to work, then kills the child and waits for it so it does
  // not stay a zombie.
  if (!wait_until([this] { return !running(); }, std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the deadline, so it runs at least once even with a zero limit,
  // and then again every 20 ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  // Truncates any earlier content, so the file holds exactly the given text.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace talvora::testing
