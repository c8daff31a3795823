// Child processes for tests: run a command to completion, or keep one running for a scope and
// stop it by its PID (never by name) when the scope ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvora::test {

struct CommandResult {
  int exit_code = -1;  // -1 when it could not run or ended by a signal
  std::string output;  // standard output
};

// Runs argv[0] (searched in PATH) with the current environment and waits for it.
CommandResult run_command(const std::vector<std::string>& argv);

struct SpawnOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the current environment
  std::string output_file = "/dev/null";   // standard output and error go here
  int inherit_fd = -1;                     // a descriptor the child keeps open under its number
  std::optional<std::string> stdin_text;  // written to standard input, then closed (else /dev/null)
  bool keep_stderr = false;               // standard error stays this process's own
  bool end_with_parent = false;           // the child gets SIGTERM when this process dies
};

class ScopedProcess {
 public:
  ScopedProcess() = default;
  // Starts argv[0] (searched in PATH). Throws std::runtime_error when it cannot be started.
  static ScopedProcess spawn(const std::vector<std::string>& argv,
                             const SpawnOptions& options = {});
  // Takes charge of a process that is not our child (a daemon that detached).
  static ScopedProcess adopt(pid_t pid);

  ScopedProcess(ScopedProcess&& other) noexcept;
  ScopedProcess& operator=(ScopedProcess&& other) noexcept;
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;
  ~ScopedProcess();  // stop()

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the process to end by itself; its exit code, or -1 for a signal or on timeout.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends `signal` without waiting (SIGSTOP, SIGCONT, ...).
  void signal(int signal) const;
  // Sends `signal` (and SIGCONT, for a stopped process), waits up to `grace`, then SIGKILL. Safe
  // to call when already stopped.
  void stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  bool child_ = false;
  int exit_code_ = -1;
};

}  // namespace talvora::test
