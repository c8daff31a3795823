/*
 * The constructor makes a private temporary directory, writes the daemon's startup script and a
 * client configuration into it, points the process's PulseAudio clients at its socket, and calls
 * start(). start() restarts the daemon through a launcher that daemonizes it, then reads the pid
 * file to take over the forked daemon by PID and checks with `pactl info` that it answers. stop()
 * and kill() first drop the helper readers, then end the daemon. The remaining methods run pactl,
 * paplay and parec against it.
 */
#include "support/pulse_server.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace talvora::test {

namespace fs = std::filesystem;

namespace {

// Anonymous authentication lets clients connect without a cookie. The remap turns micfeed's
// monitor into the source "mic", so sound played into micfeed is what recorders on the default
// source hear.
const char* kScript = R"(load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speakers
load-module module-null-sink sink_name=micfeed
load-module module-remap-source master=micfeed.monitor source_name=mic
set-default-sink speakers
set-default-source mic
)";

}  // namespace

PulseServer::PulseServer() {
  std::string pattern = (fs::temp_directory_path() / "talvora-pulse-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the real directory name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  fs::create_directories(directory_ + "/runtime");
  fs::permissions(directory_ + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(directory_ + "/default.pa") << kScript;
  std::ofstream(directory_ + "/client.conf") << "autospawn = no\n";
  // The last argument 1 overwrites any existing value, for the whole process and the children it
  // starts later.
  setenv("PULSE_SERVER", ("unix:" + directory_ + "/runtime/pulse/native").c_str(), 1);
  setenv("PULSE_CLIENTCONFIG", (directory_ + "/client.conf").c_str(), 1);
  start();
}

PulseServer::~PulseServer() {
  stop();
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

void PulseServer::start() {
  // Stopping first makes start() a restart when a daemon is already running.
  stop();
  const std::string pid_file = directory_ + "/runtime/pulse/pid";
  std::error_code ignored;
  fs::remove(pid_file, ignored);  // a stale one would make the daemon refuse to start
  SpawnOptions options;
  options.env = {{"XDG_RUNTIME_DIR", directory_ + "/runtime"},
                 {"HOME", directory_},
                 {"XDG_CONFIG_HOME", directory_ + "/config"}};
  options.output_file = directory_ + "/daemon.log";
  // The launcher returns once the daemon it forked is ready.
  auto launcher =
      ScopedProcess::spawn({"pulseaudio", "-n", "-F", directory_ + "/default.pa", "--daemonize=yes",
                            "--exit-idle-time=-1", "--use-pid-file=yes",
                            "--resample-method=speex-float-5", "--log-target=stderr"},
                           options);
  if (launcher.wait() != 0) throw std::runtime_error("pulseaudio did not start, see daemon.log");
  std::ifstream pid_in(pid_file);
  pid_t pid = -1;
  if (!(pid_in >> pid) || pid <= 0) throw std::runtime_error("pulseaudio wrote no pid file");
  // The launcher has exited by now, so the daemon is taken over by PID to be stopped later.
  daemon_ = ScopedProcess::adopt(pid);
  if (pactl({"info"}).exit_code != 0) throw std::runtime_error("pulseaudio does not answer");
}

void PulseServer::stop() {
  helpers_.clear();
  daemon_.stop();
}

void PulseServer::kill() {
  helpers_.clear();
  // Signal 9 is SIGKILL.
  daemon_.stop(9);
}

bool PulseServer::running() { return daemon_.running(); }

CommandResult PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

std::vector<std::string> PulseServer::list(const std::string& what) const {
  std::vector<std::string> lines;
  // The output is split on newlines, and empty lines are dropped.
  std::istringstream in(pactl({"list", "short", what}).output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

ScopedProcess PulseServer::play(const std::string& sink, const std::string& wav_file) const {
  return ScopedProcess::spawn({"paplay", "-d", sink, wav_file});
}

void PulseServer::keep_warm(const std::string& source) {
  // parec writes to /dev/null; the process lives in helpers_ until the next stop() or kill().
  helpers_.push_back(
      ScopedProcess::spawn({"parec", "-d", source, "--latency-msec=50", "--raw", "/dev/null"}));
}

}  // namespace talvora::test
