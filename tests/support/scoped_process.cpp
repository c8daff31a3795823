/*
 * Starts test processes with posix_spawn or, when the child must get SIGTERM as this process dies,
 * with fork and exec, wiring standard input, output and error before the child runs. run_command
 * reads the child's output through a pipe until end of file, then reaps it. A ScopedProcess keeps
 * one PID and whether it is our child; reap() drops the PID once the process is known to be gone,
 * and running(), wait() and stop() all go through it. A move leaves -1 behind, so only one object
 * stops a given process.
 */
#include "support/scoped_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace talvora::test {

namespace {

// Later keys win: `extra` adds to or overrides this process's variables, and the map sorts the
// result by name.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : extra) env[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

// The pointers point into `strings`, which must stay alive and unchanged while they are used; the
// trailing nullptr ends the list as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// A process with no /proc entry reads as not a zombie. The last ')' is used because the name may
// hold one itself: in "7 (a) b) Z 1" the state 'Z' sits two bytes after it.
bool is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');  // the state follows the parenthesised command name
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'Z';
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult result;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec, so in the child only the copy on descriptor 1 survives exec.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  auto arg_ptrs = pointers(args);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // This process must drop its write end, or the read loop below would never see end of file.
  close(pipe_fds[1]);
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    // Reads until end of file or a real error; a read interrupted by a signal is retried.
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = exit_code_of(status);
  }
  close(pipe_fds[0]);
  return result;
}

namespace {

// fork and exec, for a child that must get SIGTERM when this process dies (posix_spawn cannot ask
// for that). Everything is prepared before the fork: the child makes async-signal-safe calls only.
pid_t fork_child(std::vector<char*>& args, std::vector<char*>& env, const SpawnOptions& options,
                 int stdin_fd) {
  const char* output = options.output_file.c_str();
  const bool search = std::strchr(args[0], '/') == nullptr;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // If this process died between fork and prctl, the death signal would never come; a changed
  // parent PID shows that case, and the child gives up.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  if (stdin_fd >= 0) {
    dup2(stdin_fd, STDIN_FILENO);
  } else {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
  }
  const int out = open(output, O_WRONLY | O_CREAT | O_APPEND, 0600);
  dup2(out, STDOUT_FILENO);
  if (!options.keep_stderr) dup2(STDOUT_FILENO, STDERR_FILENO);
  // Clearing close-on-exec keeps this descriptor open under its own number in the new program.
  if (options.inherit_fd >= 0) fcntl(options.inherit_fd, F_SETFD, 0);
  if (search) {
    execvpe(args[0], args.data(), env.data());
  } else {
    execve(args[0], args.data(), env.data());
  }
  // Reached only when exec failed; _exit skips the atexit handlers and stdio buffers copied from
  // the parent.
  _exit(127);
}

}  // namespace

ScopedProcess ScopedProcess::spawn(const std::vector<std::string>& argv,
                                   const SpawnOptions& options) {
  int input[2] = {-1, -1};
  // Close-on-exec keeps the write end out of the child, where it would hold back end of file on
  // standard input.
  if (options.stdin_text && pipe2(input, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start " + argv[0] + ": no pipe");
  }
  std::vector<std::string> args = argv;
  auto arg_ptrs = pointers(args);
  auto env = merged_environment(options.env);
  auto env_ptrs = pointers(env);
  pid_t pid = -1;
  int error = 0;
  if (options.end_with_parent) {
    pid = fork_child(arg_ptrs, env_ptrs, options, input[0]);
    if (pid < 0) error = errno;
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_text) {
      posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!options.keep_stderr) {
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (options.inherit_fd >= 0) {
      // A dup2 onto itself clears close-on-exec in the child only.
      posix_spawn_file_actions_adddup2(&actions, options.inherit_fd, options.inherit_fd);
    }
    error = posix_spawnp(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  if (options.stdin_text) close(input[0]);
  if (error != 0) {
    if (options.stdin_text) close(input[1]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  if (options.stdin_text) {
    const std::string& text = *options.stdin_text;
    // Text larger than the pipe's buffer blocks here until the child reads it; closing the write
    // end afterwards gives the child end of file.
    [[maybe_unused]] auto written = ::write(input[1], text.data(), text.size());
    close(input[1]);
  }
  ScopedProcess process;
  process.pid_ = pid;
  process.child_ = true;
  return process;
}

// With child_ false, reap() probes the process instead of calling waitpid, so no exit code is
// recorded and wait() answers -1 even for a normal end.
ScopedProcess ScopedProcess::adopt(pid_t pid) {
  ScopedProcess process;
  process.pid_ = pid;
  process.child_ = false;
  return process;
}

ScopedProcess::ScopedProcess(ScopedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), child_(other.child_), exit_code_(other.exit_code_) {}

ScopedProcess& ScopedProcess::operator=(ScopedProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    child_ = other.child_;
    exit_code_ = other.exit_code_;
  }
  return *this;
}

ScopedProcess::~ScopedProcess() { stop(); }

// Answers whether no process is tracked any more. For our own child, waitpid records the exit
// code; ECHILD means it can no longer be waited for, so the PID is dropped too; WNOHANG returning
// 0 means it still runs.
bool ScopedProcess::reap(bool block) {
  if (pid_ <= 0) return true;
  if (child_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done == pid_) {
      exit_code_ = exit_code_of(status);
      pid_ = -1;
      return true;
    }
    if (done < 0 && errno == ECHILD) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  // Not our child: gone when it no longer exists or is a zombie waiting for its new parent.
  if ((::kill(pid_, 0) != 0 && errno == ESRCH) || is_zombie(pid_)) {
    pid_ = -1;
    return true;
  }
  return false;
}

bool ScopedProcess::running() { return !reap(false); }

// Polls every 10 ms; on timeout the process keeps running and -1 is returned. Once reaped, later
// calls return the stored exit code at once.
int ScopedProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

void ScopedProcess::signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

void ScopedProcess::stop(int signal, std::chrono::milliseconds grace) {
  // The SIGCONT sent after `signal` wakes a process halted with SIGSTOP so that it can act on the
  // first signal.
  if (pid_ <= 0 || reap(false)) return;
  ::kill(pid_, signal);
  ::kill(pid_, SIGCONT);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      const auto hard = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!reap(false) && std::chrono::steady_clock::now() < hard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The PID is dropped whether or not the process was reaped within those 5 s, so stop()
      // returns after at most about grace plus 5 s.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace talvora::test
