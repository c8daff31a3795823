/*
 * Runs the first start of an installed update under a supervisor, and puts the previous version
 * back when that start fails. restart re-executes the application and inserts --finish-update
 * while the per-user layout still holds a pending update. finish_update, in that re-executed
 * process, forks the new version's launcher and polls until the state file disappears, the child
 * exits or the timeout passes. confirm_started, called by the new version once it runs, deletes
 * the state file, and that deletion is what the supervisor waits for.
 */
#include "updater/first_start.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "updater/installation.hpp"
#include "updater/per_user_layout.hpp"

namespace talvora::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFinishFlag = "--finish-update";

// Holds the child's pid for forward_signal. It is a sig_atomic_t because a signal handler reads
// it, and it stays zero until the fork so an earlier signal is not forwarded.
volatile sig_atomic_t g_child = 0;

void forward_signal(int sig) {
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), sig);
}

// Builds an execv argument array from the program, then every entry of the null-terminated rest,
// then the closing null; a null rest gives just the program.
std::vector<char*> args_with(char* program, char** rest) {
  std::vector<char*> args{program};
  for (char** p = rest; p != nullptr && *p != nullptr; ++p) args.push_back(*p);
  args.push_back(nullptr);
  return args;
}

// Puts the replaced version back: `current` to it, the new folder and the state file away.
void roll_back(const PerUserLayout& layout, const PendingUpdate& update) {
  if (auto ok = layout.switch_current(update.previous); !ok) {
    logs::err({"[updater] ", ok.error()});
    return;
  }
  std::error_code ec;
  fs::remove(layout.state_file(), ec);
  fs::remove_all(layout.folder(update.installed), ec);
  logs::err(
      {"[updater] ", update.installed, " did not start; ", update.previous, " is back in place"});
}

}  // namespace

void restart(char** argv) {
  const fs::path self = running_executable();
  // exec replaces the process image, so anything still buffered in stdio would be lost without
  // this flush.
  std::fflush(nullptr);  // what libraries left in stdio buffers, before exec
  if (auto layout = PerUserLayout::of_executable(self); layout) {
    if (layout->pending()) {
      std::string flag = kFinishFlag;
      // The flag goes at argv[1], where finish_update looks for it: "app --x" becomes "app
      // --finish-update --x".
      std::vector<char*> args{argv[0], flag.data()};
      for (char** p = argv + 1; *p != nullptr; ++p) args.push_back(*p);
      args.push_back(nullptr);
      ::execv("/proc/self/exe", args.data());
    } else {
      const std::string launcher = layout->launcher().string();
      ::execv(launcher.c_str(), argv);
    }
  }
  ::execv("/proc/self/exe", argv);
  logs::err({"error while running Talvora: restart failed: ", std::strerror(errno)});
}

std::optional<int> finish_update(int argc, char** argv, std::chrono::seconds start_timeout) {
  if (argc < 2 || std::strcmp(argv[1], kFinishFlag) != 0) return std::nullopt;
  char** rest = argv + 2;
  const auto layout = PerUserLayout::of_executable(running_executable());
  // The running (replaced) executable is still the previous version; `current` already points
  // at the new one.
  std::optional<PendingUpdate> update = layout ? layout->pending() : std::nullopt;
  // Replaces the process with the running executable, still the previous version, started without
  // the flag. It returns 1 only when execv fails.
  auto run_previous = [&]() -> int {
    auto args = args_with(argv[0], rest);
    ::execv("/proc/self/exe", args.data());
    logs::err({"error while running Talvora: restart failed: ", std::strerror(errno)});
    return 1;
  };
  if (!layout || !update) return run_previous();

  const std::string launcher = (layout->folder(update->installed) / "bin" / "talvora").string();
  auto args = args_with(argv[0], rest);
  const pid_t child = ::fork();
  if (child < 0) {
    roll_back(*layout, *update);
    return run_previous();
  }
  if (child == 0) {
    ::execv(launcher.c_str(), args.data());
    ::_exit(127);
  }
  g_child = child;
  // The handlers replace the default action, so a termination request reaches the new version
  // instead of ending only the supervisor.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, forward_signal);

  // confirm_started in the child deletes the state file, so an empty pending() means the new
  // version has started.
  auto confirmed = [&] { return !layout->pending().has_value(); };
  const auto deadline = std::chrono::steady_clock::now() + start_timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      // The state is checked again after the child exits, so a child that confirmed and then quit
      // between two polls is not rolled back.
      if (confirmed()) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      roll_back(*layout, *update);
      return run_previous();
    }
    if (confirmed()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      roll_back(*layout, *update);
      return run_previous();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Started: this process only stays to hand on the application's exit status.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void confirm_started() {
  auto layout = PerUserLayout::of_executable(running_executable());
  if (!layout) return;
  auto update = layout->pending();
  // Acts only when the running version is the one the pending update installed.
  if (!update || update->installed != layout->running) return;
  std::error_code ec;
  fs::remove(layout->state_file(), ec);
  if (update->previous != layout->running) fs::remove_all(layout->folder(update->previous), ec);
  logs::out({"[updater] ", layout->running, " started; ", update->previous, " was removed"});
}

}  // namespace talvora::updater
